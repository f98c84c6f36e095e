// The body budget against an attacker whose moves the input chooses, tick by
// tick, beside a fixed set of honest uploads over both protocols, some on far
// links (common/server/tests/budget_model.hpp: the real budget and intake on
// a fake clock). The attacker connects, opens requests and streams with
// heads and announced lengths of its choosing, sends, pauses, resets,
// leaves and comes back, within the connection cap. Properties: the model's
// invariants every tick (what the budget counts is what the requests hold,
// within every bound, given back exactly once) and every honest upload
// complete by its bound. A failure prints the decoded moves and aborts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "budget_model.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace common::server::detail::model;
using common::server::detail::kFirstBodyBytes;
using namespace std::chrono_literals;

constexpr std::size_t kMaxInput = 4096;
// Model time one input may run, and the requests its attacker may open:
// one run stays within some tens of milliseconds.
constexpr Duration kLongest = 200s;
constexpr int kMaxRequests = 2048;

// 2^(b % 27) bytes: one byte to 64 MiB.
std::uint64_t Size(std::uint8_t b) { return std::uint64_t{1} << (b % 27); }

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The attacker: each tick it reads moves up to the next "tick" move, and
// keeps its standing orders (send fast up to a point, then a byte now and
// then; reopen what ends).
class Moves final : public Peer {
 public:
  Moves(const std::uint8_t* data, std::size_t size, int max_connections)
      : in_(data, size), max_connections_(max_connections) {}

  void Act(World& w) override {
    if (w.Now() >= pause_until_) Read(w);
    for (std::size_t i = 0; i < reqs_.size(); ++i) Keep(w, reqs_[i]);
  }

  [[nodiscard]] std::string Log() const { return log_.str(); }

 private:
  struct Conn {
    int id = -1;
    Proto proto = Proto::kHttp1;
    Link link;
    bool reopen = false;
  };
  struct Req {
    int id = -1;
    std::size_t conn = 0;
    Spec spec;
    std::uint64_t fast = 0;       // sent at the link's pace up to this
    Duration every{};             // then a byte this often (never when zero)
    std::uint64_t head_rate = 0;  // HTTP/1.1 head bytes a tick, when not whole
    Duration next{};
  };

  void Note(const World& w, const std::string& what) {
    log_ << "  " << std::chrono::duration<double>(w.Now()).count() << " s: " << what << "\n";
  }

  Req* PickReq(std::uint8_t b) { return reqs_.empty() ? nullptr : &reqs_[b % reqs_.size()]; }
  Conn* PickConn(std::uint8_t b) { return conns_.empty() ? nullptr : &conns_[b % conns_.size()]; }

  void Read(World& w) {
    while (in_.More()) {
      const std::uint8_t op = in_.Byte() & 15;
      switch (op) {
        case 1: {
          const int ticks = in_.Byte() % 64 + 1;
          pause_until_ = w.Now() + ticks * kTick;
          Note(w, "pause " + std::to_string(ticks) + " ticks");
          return;
        }
        case 2: {
          const std::uint8_t a = in_.Byte();
          const std::uint8_t b = in_.Byte();
          if (static_cast<int>(conns_.size()) >= max_connections_) break;
          Conn c;
          c.proto = (a & 1) != 0 ? Proto::kHttp2 : Proto::kHttp1;
          c.link.delay = std::chrono::milliseconds((a >> 1) % 101);
          c.link.rate = 16.0 * static_cast<double>(std::uint64_t{1} << (b % 24));
          c.id = w.Connect(c.proto, c.link, "attacker");
          Note(w, std::string("connect ") + (c.proto == Proto::kHttp2 ? "h2 " : "h1 ") +
                      std::to_string((a >> 1) % 101) + " ms " + std::to_string(c.link.rate) +
                      " B/s -> " + std::to_string(c.id));
          if (c.id >= 0) conns_.push_back(c);
          break;
        }
        case 3:
        case 10: {
          const std::uint8_t a = in_.Byte();
          const std::uint8_t head = in_.Byte();
          const std::uint8_t length = in_.Byte();
          const std::uint8_t flags = in_.Byte();
          Conn* c = PickConn(a);
          if (c == nullptr) break;
          Req r;
          r.conn = static_cast<std::size_t>(c - conns_.data());
          r.spec.head = Size(head % 21);
          if (length != 0) r.spec.length = Size(length);
          r.spec.whole_head = (flags & 1) == 0;
          r.head_rate = Size(flags >> 1);
          // A flood: as many streams as it may, each sending its first bytes.
          const int n = op == 10 ? static_cast<int>(kMaxStreams) : 1;
          if (op == 10) r.fast = kFirstBodyBytes;
          int opened = 0;
          for (int i = 0; i < n && Open(w, r); ++i) ++opened;
          Note(w, std::string(op == 10 ? "flood " : "open ") + std::to_string(opened) +
                      " on conn " + std::to_string(c->id) + ", head " +
                      std::to_string(r.spec.head) + ", length " +
                      (r.spec.length ? std::to_string(*r.spec.length) : "none") +
                      (r.spec.whole_head ? "" : ", head at " + std::to_string(r.head_rate)));
          break;
        }
        case 4: {
          const std::uint8_t a = in_.Byte();
          const std::uint8_t n = in_.Byte();
          const std::uint8_t last = in_.Byte();
          Req* r = PickReq(a);
          if (r == nullptr) break;
          const auto sent = w.Send(r->id, Size(n), (last & 1) != 0);
          Note(w, "send " + std::to_string(sent) + " of " + std::to_string(Size(n)) +
                      " on request " + std::to_string(r->id));
          break;
        }
        case 5: {
          const std::uint8_t a = in_.Byte();
          const std::uint8_t n = in_.Byte();
          Req* r = PickReq(a);
          if (r == nullptr) break;
          const auto sent = w.SendHead(r->id, Size(n % 21));
          Note(w, "head " + std::to_string(sent) + " on request " + std::to_string(r->id));
          break;
        }
        case 6: {
          Req* r = PickReq(in_.Byte());
          if (r == nullptr) break;
          w.Reset(r->id);
          Note(w, "reset request " + std::to_string(r->id));
          break;
        }
        case 7: {
          Conn* c = PickConn(in_.Byte());
          if (c == nullptr) break;
          w.Close(c->id);
          Note(w, "leave conn " + std::to_string(c->id));
          break;
        }
        case 8: {
          const std::uint8_t a = in_.Byte();
          const std::uint8_t fast = in_.Byte();
          const std::uint8_t less = in_.Byte();
          const std::uint8_t every = in_.Byte();
          Req* r = PickReq(a);
          if (r == nullptr) break;
          const std::uint64_t cut = std::uint64_t{4} * kKiB * less;
          r->fast = Size(fast) > cut ? Size(fast) - cut : 0;
          r->every = every * kTick;
          Note(w, "request " + std::to_string(r->id) + ": fast to " + std::to_string(r->fast) +
                      ", then a byte every " + std::to_string(every) + " ticks");
          break;
        }
        case 9: {
          Conn* c = PickConn(in_.Byte());
          if (c == nullptr) break;
          c->reopen = true;
          Note(w, "conn " + std::to_string(c->id) + " reopens what ends");
          break;
        }
        case 11: {
          Conn* c = PickConn(in_.Byte());
          if (c == nullptr || w.Connected(c->id)) break;
          const int id = w.Connect(c->proto, c->link, "attacker");
          Note(w, "reconnect conn " + std::to_string(c->id) + " -> " + std::to_string(id));
          if (id >= 0) c->id = id;
          break;
        }
        default:
          return;  // the next tick
      }
    }
  }

  bool Open(World& w, Req r) {
    if (requests_ >= kMaxRequests) return false;
    r.id = w.Open(conns_[r.conn].id, r.spec);
    if (r.id < 0) return false;
    ++requests_;
    r.next = w.Now();
    reqs_.push_back(r);
    return true;
  }

  void Keep(World& w, Req& r) {
    const Conn& c = conns_[r.conn];
    if (w.State(r.id) != Seen::kOpen) {
      // Reopened as it ends, on the connection as it is now.
      if (!c.reopen || !w.Connected(c.id) || requests_ >= kMaxRequests) return;
      const int id = w.Open(c.id, r.spec);
      if (id < 0) return;
      ++requests_;
      r.id = id;
      r.next = w.Now();
      return;
    }
    if (w.HeadSent(r.id) < r.spec.head) {
      if (!r.spec.whole_head) w.SendHead(r.id, r.head_rate);
      return;
    }
    const std::uint64_t sent = w.Sent(r.id);
    if (sent < r.fast) {
      w.Send(r.id, r.fast - sent);
      r.next = w.Now() + r.every;
    } else if (r.every > Duration::zero() && w.Now() >= r.next) {
      w.Send(r.id, 1);
      r.next = w.Now() + r.every;
    }
  }

  Reader in_;
  int max_connections_;
  Duration pause_until_{};
  std::vector<Conn> conns_;
  std::vector<Req> reqs_;
  int requests_ = 0;
  std::ostringstream log_;
};

// The honest uploads every input runs beside.
int AddHonest(World& w) {
  const auto ms = [](int n) { return Duration(std::chrono::milliseconds(n)); };
  AddHonestClient(w, Proto::kHttp1, {ms(5), 20.0 * kMiB},
                  {{4 * kMiB, true, 0s, 100ms}, {2 * kMiB, false, 0s, 100ms}}, "near h1");
  AddHonestClient(w, Proto::kHttp2, {ms(80), 10.0 * kMiB},
                  {{16 * kMiB, true, 2s, 100ms}, {kMiB, false, 5s, 100ms}}, "far h2");
  AddHonestClient(w, Proto::kHttp1, {ms(100), 2.0 * kMiB}, {{8 * kMiB, true, 10s, 100ms}},
                  "far h1");
  AddHonestClient(w, Proto::kHttp2, {ms(1), 50.0 * kMiB}, {{12 * kMiB, false, 20s, 100ms}},
                  "near h2");
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  World world;
  const int honest = AddHonest(world);
  // CORVANE_MODEL_TRACE: an honest upload's course, second by second.
  if (const char* trace = std::getenv("CORVANE_MODEL_TRACE")) world.Trace(std::atoi(trace));
  auto moves =
      std::make_unique<Moves>(data, size, world.limits().max_connections - 2 * honest - 16);
  const Moves& attacker = *moves;
  world.AddPeer(std::move(moves));
  world.Run(kLongest, false);
  // BUDGET_MOVES_SHOW: what an input did, for looking into one.
  if (std::getenv("BUDGET_MOVES_SHOW") != nullptr) {
    std::fprintf(stderr, "attacker moves:\n%s%s", attacker.Log().c_str(), world.Describe().c_str());
  }
  if (!world.Failures().empty()) {
    std::fprintf(stderr, "attacker moves:\n%s", attacker.Log().c_str());
    for (const auto& f : world.Failures()) std::fprintf(stderr, "%s\n", f.c_str());
    std::fprintf(stderr, "%s", world.Describe().c_str());
    FUZZ_FAIL("the budget model's invariants or an honest bound failed");
  }
  return 0;
}
