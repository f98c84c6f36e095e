// The body budget as a model: many random mixes of peers, honest and not,
// driven through it on a fake clock, with no sockets. Each mix checks that
// every honest body finishes within a stated bound, that what is held never
// passes the budget plus the connections' own parts, and that every
// reservation gives back exactly what it held. A failing mix prints its
// seed and its peers; CORVANE_MODEL_SEED replays one seed,
// CORVANE_MODEL_MIXES sets how many run.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../src/body_budget.hpp"

namespace common::server::detail {
namespace {

using namespace std::chrono_literals;
using Clock = BodyBudget::Clock;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The server's defaults.
constexpr std::uint64_t kServerBytes = 192 * kMiB;
constexpr std::uint64_t kConnectionBytes = 64 * kMiB;
constexpr std::uint64_t kMaxBody = 64 * kMiB;
constexpr auto kStall = 30s;
constexpr auto kTick = 100ms;
// What an honest body keeps up once it may send.
constexpr double kHonestRate = 1.0 * kMiB;
// A peer whose client gives up on a refused stream tries again after this.
constexpr auto kRetry = 1s;
// A head that never ends is dropped by the header time limit.
constexpr auto kHeaderTime = 5s;

enum class Kind {
  kHonest,     // sends at its pace (at least kHonestRate) whenever it may
  kSilent,     // sends nothing of its body
  kTrickle,    // a byte now and then
  kFirstPart,  // sends its first bytes, then nothing
  kSlowsDown,  // sends fast, then trickles
  kSlowHead,   // a large head that never ends
};

const char* Name(Kind k) {
  switch (k) {
    case Kind::kHonest:
      return "honest";
    case Kind::kSilent:
      return "silent";
    case Kind::kTrickle:
      return "trickle";
    case Kind::kFirstPart:
      return "first-part";
    case Kind::kSlowsDown:
      return "slows-down";
    case Kind::kSlowHead:
      return "slow-head";
  }
  return "?";
}

// One request, as its connection drives the budget for it.
struct Body {
  int id = 0;
  int conn = 0;
  Kind kind = Kind::kHonest;
  bool announced = true;
  bool h2 = false;         // first bytes taken as they come, refused when no room
  std::uint64_t size = 0;  // what the peer will send
  double rate = 0;         // bytes a second while it may send
  Clock::duration start{};
  Clock::duration leave = Clock::duration::max();  // the client goes away
  Clock::duration serve{};                         // the handler's time
  std::uint64_t slow_after = 0;                    // kSlowsDown: then a byte a second
  int after = -1;  // an honest client sends this body once that one is done

  // Model state.
  std::optional<BodyBudget::Reservation> held;
  std::uint64_t head = 0;
  std::uint64_t first = 0;      // of the body, taken as small holdings
  std::uint64_t first_got = 0;  // of those, taken so far
  std::uint64_t received = 0;
  double carry = 0;
  bool waiting = false;
  bool stalled = false;  // asked to yield
  bool started = false;
  bool complete = false;
  bool done = false;
  std::string outcome;
  Clock::duration begun{};  // when the client sent it
  Clock::duration bound{};  // by when it must be done, once begun
  Clock::duration finished{};
  Clock::duration retry_at{};
  Clock::duration done_at{};  // handler ends
  int stall_calls = 0;

  [[nodiscard]] std::uint64_t Most() const { return announced ? size : kMaxBody; }
};

struct Mix {
  std::uint32_t seed = 0;
  std::vector<Body> bodies;
  int connections = 0;

  std::string Describe() const {
    std::ostringstream out;
    out << "seed " << seed << ", " << connections << " connections:\n";
    for (const auto& b : bodies) {
      out << "  #" << b.id << " conn " << b.conn << " " << Name(b.kind)
          << (b.announced ? " announced " : " unannounced ") << (b.h2 ? "h2 " : "h1 ") << b.size
          << " B at " << b.rate << " B/s from " << std::chrono::duration<double>(b.start).count()
          << " s";
      if (b.leave != Clock::duration::max()) {
        out << ", leaves at " << std::chrono::duration<double>(b.leave).count() << " s";
      }
      out << ": " << b.outcome << "\n";
    }
    return out.str();
  }
};

Mix MakeMix(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const auto chance = [&](double p) { return uniform(0, 1) < p; };
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  Mix mix;
  mix.seed = seed;
  int next_conn = 0;
  const auto add = [&](Kind kind, int conn, double at) {
    Body b;
    b.id = static_cast<int>(mix.bodies.size());
    b.conn = conn;
    b.kind = kind;
    b.h2 = chance(0.5);
    b.announced = chance(0.6);
    b.start = seconds(at);
    b.serve = seconds(uniform(0, 0.5));
    switch (kind) {
      case Kind::kHonest:
        b.size = chance(0.3)   ? static_cast<std::uint64_t>(uniform(0, 64 * 1024))
                 : chance(0.8) ? static_cast<std::uint64_t>(uniform(64 * 1024, 8 * kMiB))
                               : static_cast<std::uint64_t>(uniform(8 * kMiB, kMaxBody));
        b.rate = uniform(kHonestRate, 20 * kHonestRate);
        break;
      case Kind::kTrickle:
        b.size = kMaxBody;
        b.rate = chance(0.5) ? 0.1 : uniform(10, 300);
        break;
      case Kind::kSlowsDown:
        b.size = kMaxBody;
        b.rate = uniform(kHonestRate, 20 * kHonestRate);
        b.slow_after = static_cast<std::uint64_t>(uniform(0, 0.9) * static_cast<double>(b.size));
        break;
      case Kind::kSlowHead:
        b.announced = true;
        b.size = 0;
        b.head = static_cast<std::uint64_t>(uniform(16 * 1024, kMiB));
        break;
      default:
        b.size = chance(0.7) ? kMaxBody : static_cast<std::uint64_t>(uniform(0, kMaxBody));
        b.rate = uniform(kHonestRate, 20 * kHonestRate);
        break;
    }
    if (kind != Kind::kSlowHead) b.head = static_cast<std::uint64_t>(uniform(100, 2000));
    if (chance(0.1)) b.leave = b.start + seconds(uniform(0, 60));
    mix.bodies.push_back(std::move(b));
  };
  // Attackers: many connections, or one with many streams, or a mix.
  const int shape = static_cast<int>(uniform(0, 4));
  const int attackers = shape == 0 ? 0 : static_cast<int>(uniform(1, shape == 3 ? 500 : 150));
  const int streams = shape == 2 ? static_cast<int>(uniform(2, 128)) : 1;
  for (int i = 0; i < attackers; ++i) {
    const int conn = next_conn++;
    const Kind kind = std::array{Kind::kSilent, Kind::kTrickle, Kind::kFirstPart, Kind::kSlowsDown,
                                 Kind::kSlowHead}[static_cast<std::size_t>(uniform(0, 5))];
    for (int s = 0; s < streams; ++s) add(kind, conn, uniform(0, 20));
  }
  // Holders: one body sends past its first bytes and then trickles, and
  // more bodies wait behind it on the same connection.
  const int holders = shape == 0 ? 0 : static_cast<int>(uniform(0, 4));
  for (int i = 0; i < holders; ++i) {
    const int conn = next_conn++;
    add(Kind::kSlowsDown, conn, uniform(0, 5));
    mix.bodies.back().slow_after = static_cast<std::uint64_t>(uniform(64 * 1024, kMiB));
    const int behind = static_cast<int>(uniform(1, 12));
    for (int s = 0; s < behind; ++s) add(Kind::kSlowsDown, conn, uniform(5, 10));
  }
  // Honest clients, some with several bodies on one connection, one after
  // the other.
  const int honest = static_cast<int>(uniform(1, 30));
  for (int i = 0; i < honest; ++i) {
    const int conn = next_conn++;
    const int n = chance(0.2) ? static_cast<int>(uniform(2, 5)) : 1;
    for (int s = 0; s < n; ++s) {
      add(Kind::kHonest, conn, uniform(0, 60));
      if (s > 0) mix.bodies.back().after = mix.bodies.back().id - 1;
    }
  }
  mix.connections = next_conn;
  return mix;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

class Model {
 public:
  explicit Model(Mix& mix) : mix_(mix) {
    budget_.SetLimits(kServerBytes, kConnectionBytes, kGuaranteedBytes, kStall);
    budget_.SetClock([this] { return Clock::time_point(now_); });
    for (int c = 0; c < mix.connections; ++c) {
      accounts_.push_back(budget_.OpenAccount([this, c] { woken_.push_back(c); }));
    }
  }

  // Runs until every honest body is done or past its bound; the failures
  // found, empty when none.
  std::vector<std::string> Run() {
    auto next_sweep = Clock::duration::zero();
    while (!PastBounds()) {
      for (auto& b : mix_.bodies) Step(b);
      if (trace_ >= 0 && static_cast<std::size_t>(trace_) < mix_.bodies.size()) {
        const auto& t = mix_.bodies[static_cast<std::size_t>(trace_)];
        std::printf("%.1f s: received %llu pool %llu waiting %d reserved %llu\n",
                    std::chrono::duration<double>(now_).count(),
                    static_cast<unsigned long long>(t.received),
                    static_cast<unsigned long long>(t.held ? t.held->Pool() : 0), t.waiting,
                    static_cast<unsigned long long>(budget_.Reserved()));
        for (const auto& o : mix_.bodies) {
          if (!o.held || o.held->Pool() < kMiB) continue;
          std::printf("    #%d %s pool %llu received %llu of %llu waiting %d complete %d\n", o.id,
                      Name(o.kind), static_cast<unsigned long long>(o.held->Pool()),
                      static_cast<unsigned long long>(o.received),
                      static_cast<unsigned long long>(o.size), o.waiting, o.complete);
        }
      }
      if (now_ >= next_sweep) {
        budget_.Sweep(Clock::time_point(now_));
        next_sweep = now_ + budget_.SweepInterval();
      }
      woken_.clear();
      CheckHeld();
      if (std::all_of(mix_.bodies.begin(), mix_.bodies.end(),
                      [](const Body& b) { return b.done || b.kind != Kind::kHonest; })) {
        break;
      }
      now_ += kTick;
    }
    CheckLiveness();
    // The attackers leave too.
    for (auto& b : mix_.bodies) Release(b, b.done ? b.outcome : "still there at the end");
    if (budget_.Reserved() != 0)
      Fail("bytes still reserved at the end: " + std::to_string(budget_.Reserved()));
    for (std::size_t c = 0; c < accounts_.size(); ++c) {
      if (accounts_[c]->Guaranteed() != 0) {
        Fail("connection " + std::to_string(c) + " still holds its own part");
      }
    }
    return failures_;
  }

 private:
  void Fail(std::string what) {
    failures_.push_back("at " + std::to_string(std::chrono::duration<double>(now_).count()) +
                        " s: " + std::move(what));
  }

  void Release(Body& b, std::string outcome) {
    if (!b.held) return;
    b.held.reset();
    b.done = true;
    b.finished = now_;
    b.outcome = std::move(outcome);
  }

  std::uint64_t Total() const {
    std::uint64_t t = budget_.Reserved();
    for (const auto& a : accounts_) t += a->Guaranteed();
    return t;
  }

  // What the budget counts is what the live reservations hold: each gave
  // back exactly its own bytes, once.
  void CheckHeld() {
    std::uint64_t held = 0;
    for (const auto& b : mix_.bodies) held += b.held ? b.held->Bytes() : 0;
    if (held != Total()) {
      Fail("the budget counts " + std::to_string(Total()) + " bytes, the requests hold " +
           std::to_string(held));
    }
    if (budget_.Reserved() > kServerBytes) {
      Fail("reserved " + std::to_string(budget_.Reserved()) + " past the budget");
    }
    for (std::size_t c = 0; c < accounts_.size(); ++c) {
      if (accounts_[c]->Guaranteed() > kGuaranteedBytes) {
        Fail("connection " + std::to_string(c) + " past its own part");
      }
    }
  }

  // What the peer may send of its body now: what is covered, less what came.
  std::uint64_t Room(const Body& b) const {
    const std::uint64_t covered = b.first_got + b.held->Pool();
    return covered > b.received ? covered - b.received : 0;
  }

  void Step(Body& b) {
    if (b.done) return;
    if (!b.started) {
      if (now_ < b.start || now_ < b.retry_at) return;
      if (b.after >= 0 && !mix_.bodies[static_cast<std::size_t>(b.after)].done) return;
      if (b.begun == Clock::duration{}) {
        b.begun = now_;
        b.bound = Bound(b);
      }
      Begin(b);
      if (b.done || !b.started) return;
    }
    if (b.held && b.stalled) return Release(b, "ended (408)");
    if (now_ >= b.leave) return Release(b, "left");
    if (b.kind == Kind::kSlowHead) {
      if (now_ - b.start >= kHeaderTime) Release(b, "head timed out");
      return;
    }
    if (b.complete) {
      if (now_ >= b.done_at) Release(b, "served");
      return;
    }
    Send(b);
  }

  void Begin(Body& b) {
    b.held.emplace(accounts_[static_cast<std::size_t>(b.conn)]);
    b.held->OnStall([&b] {
      ++b.stall_calls;
      b.stalled = true;
    });
    if (!b.held->Take(b.head)) {
      b.held.reset();
      if (b.kind == Kind::kHonest) {
        b.retry_at = now_ + kRetry;  // 503: the client tries again
        return;
      }
      b.done = true;
      b.outcome = "head refused";
      return;
    }
    b.started = true;
    b.first = std::min(b.Most(), kFirstBodyBytes);
    // Over HTTP/1.1 the first bytes are taken at once, or come from the
    // pool with the rest.
    if (!b.h2) {
      if (b.held->Take(b.first)) {
        b.first_got = b.first;
      } else {
        b.first = 0;
      }
    }
  }

  // How many bytes the peer would send this tick.
  std::uint64_t Wants(Body& b) {
    const std::uint64_t left = b.size - b.received;
    switch (b.kind) {
      case Kind::kSilent:
        return 0;
      case Kind::kFirstPart:
        return b.received >= kFirstBodyBytes ? 0 : std::min(left, kFirstBodyBytes - b.received);
      case Kind::kSlowsDown:
        if (b.received >= b.slow_after) b.rate = 1;
        break;
      default:
        break;
    }
    b.carry += b.rate * std::chrono::duration<double>(kTick).count();
    const auto n = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(b.carry));
    b.carry -= static_cast<double>(n);
    return n;
  }

  void Send(Body& b) {
    std::uint64_t want = Wants(b);
    while (want > 0 && !b.stalled) {
      // HTTP/2's first bytes arrive within the stream's window and are
      // taken as they come.
      if (b.h2 && b.first_got < b.first) {
        const auto n = std::min(want, b.first - b.first_got);
        if (!b.held->Take(n)) {
          Release(b, "refused");
          if (b.kind == Kind::kHonest) {
            b.done = false;
            b.started = false;
            b.received = b.first_got = 0;
            b.retry_at = now_ + kRetry;
          }
          return;
        }
        b.first_got += n;
        Arrive(b, n);
        want -= n;
        continue;
      }
      if (!AskAhead(b)) return;
      const auto n = std::min(want, Room(b));
      Arrive(b, n);
      want -= n;
    }
    if (b.size == 0 && !b.complete) Finish(b);
    // The server asks for the next step once what it covers has come, as it
    // reads on, whether or not the peer sends more.
    if (!b.complete && !b.stalled && (!b.h2 || b.first_got == b.first)) AskAhead(b);
  }

  // Covers a step past what arrived once nothing is left of what is
  // covered; false while the body waits for it.
  bool AskAhead(Body& b) {
    if (Room(b) > 0 || b.Most() <= b.first) return true;
    const std::uint64_t beyond = b.received - b.first_got;
    const std::uint64_t target = (beyond / kGrantStep + 1) * kGrantStep;
    b.waiting = !b.held->Ask(target, b.Most() - b.first);
    return !b.waiting;
  }

  void Arrive(Body& b, std::uint64_t n) {
    b.received += n;
    b.held->Received(n);
    if (b.received > b.first_got + b.held->Pool()) {
      Fail("body " + std::to_string(b.id) + " received past what it holds");
    }
    if (b.received == b.size) Finish(b);
  }

  void Finish(Body& b) {
    if (b.complete) return;
    b.complete = true;
    b.held->Complete();
    b.held->Trim(b.received - b.first_got);
    b.done_at = now_ + b.serve;
    b.finished = now_;
  }

  // An honest body finishes within twice the stall time and what the
  // honest bodies before it need at their least pace, plus a little. A body
  // that sends fast before it slows down is honest until then, and then
  // takes up to a stall time to be found out.
  Clock::duration Bound(const Body& b) const {
    if (b.kind != Kind::kHonest || b.leave != Clock::duration::max()) return {};
    const auto begun = b.begun != Clock::duration{} ? b.begun : now_;
    double ahead = 0;
    int yielders = 0;
    for (const auto& o : mix_.bodies) {
      if ((o.begun != Clock::duration{} ? o.begun : o.start) > begun) continue;
      if (o.kind == Kind::kHonest) ahead += static_cast<double>(o.size);
      if (o.kind == Kind::kSlowsDown) {
        ahead += static_cast<double>(o.slow_after);
        ++yielders;
      }
    }
    return begun + (2 + yielders) * kStall +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(ahead / kHonestRate)) +
           5s;
  }

  // Every honest body is done, or one is past its bound.
  bool PastBounds() const {
    bool waiting = false;
    for (const auto& b : mix_.bodies) {
      if (b.kind != Kind::kHonest || b.leave != Clock::duration::max() || b.done) continue;
      if (b.begun != Clock::duration{} && now_ > b.bound) return true;
      waiting = true;
    }
    return !waiting;
  }

  void CheckLiveness() {
    for (const auto& b : mix_.bodies) {
      if (b.stall_calls > 1) Fail("body " + std::to_string(b.id) + " asked to yield twice");
      if (b.kind != Kind::kHonest || b.leave != Clock::duration::max()) continue;
      const auto bound = b.bound;
      if (!b.complete) {
        Fail("honest body " + std::to_string(b.id) + " never finished (" + b.outcome + ")");
      } else if (b.finished > bound) {
        Fail("honest body " + std::to_string(b.id) + " finished at " +
             std::to_string(std::chrono::duration<double>(b.finished).count()) +
             " s, past its bound of " +
             std::to_string(std::chrono::duration<double>(bound).count()) + " s");
      }
    }
  }

  Mix& mix_;
  BodyBudget budget_;
  Clock::duration now_{};
  std::vector<std::shared_ptr<BodyBudget::Account>> accounts_;
  std::vector<int> woken_;
  std::vector<std::string> failures_;
  // CORVANE_MODEL_TRACE: a body whose course is printed tick by tick.
  int trace_ = EnvInt("CORVANE_MODEL_TRACE", -1);
};

TEST(BodyBudgetModelTest, RandomMixesKeepTheirBoundsAndEveryHonestBodyFinishes) {
  const int replay = EnvInt("CORVANE_MODEL_SEED", -1);
  const int mixes = replay >= 0 ? 1 : EnvInt("CORVANE_MODEL_MIXES", 100);
  int failed = 0;
  for (int i = 0; i < mixes && failed < 3; ++i) {
    const auto seed = static_cast<std::uint32_t>(replay >= 0 ? replay : 1000 + i);
    Mix mix = MakeMix(seed);
    const auto failures = Model(mix).Run();
    if (failures.empty()) continue;
    ++failed;
    std::ostringstream out;
    for (const auto& f : failures) out << f << "\n";
    ADD_FAILURE() << "mix with seed " << seed << " (CORVANE_MODEL_SEED=" << seed
                  << " replays it):\n"
                  << out.str() << mix.Describe();
  }
}

}  // namespace
}  // namespace common::server::detail
