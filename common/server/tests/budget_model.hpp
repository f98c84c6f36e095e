#pragma once

// The body budget as the server's sessions drive it, on a fake clock and
// without sockets. Peers on links of their own delay and rate open HTTP/1.1
// connections (one request after the other, held back by what the server
// reads) and HTTP/2 ones (concurrent streams, held back by the windows the
// server advertised, seen one delay late). The server's side takes their
// heads, header lists and bodies through the real BodyBudget and BodyIntake,
// as the sessions do, and sweeps every SweepInterval(). Every tick checks
// that the budget counts what the requests hold and nothing passes its
// bound; honest uploads are held to a time bound (see Bound()).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "body_budget.hpp"
#include "body_intake.hpp"

namespace common::server::detail::model {

using Clock = BodyBudget::Clock;
using Duration = Clock::duration;

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr Duration kTick = std::chrono::milliseconds(100);

// What the server runs with by default.
struct Limits {
  std::uint64_t server_bytes = 0;
  std::uint64_t connection_bytes = 0;
  std::uint64_t max_body = 0;  // the largest body, within LargestClaim()
  Duration stall{};
  Duration header_time{};
  int max_connections = 0;
};
[[nodiscard]] Limits ServerDefaults();

// As the sessions count and read.
inline constexpr std::uint64_t kStreamBytes = 4096;
inline constexpr std::size_t kMaxStreams = 128;
inline constexpr std::uint64_t kHeaderListLimit = 64 * kKiB;
inline constexpr std::uint64_t kHeadLimit = kMiB;
inline constexpr std::uint64_t kReadPiece = 16 * kKiB;
inline constexpr std::uint64_t kFrameBytes = 16 * kKiB;
// What an HTTP/1.1 head may be expected to hold while it is read.
inline constexpr std::uint64_t kHeadExpect = kMiB;
// What an HTTP/1.1 peer may push past what the server read: the kernels'
// buffers, besides what its link holds in flight.
inline constexpr std::uint64_t kKernelBuffers = 256 * kKiB;
// The pace at which bodies begun earlier are taken to go through: the
// least the server lets one keep up under pressure, as one that keeps it
// up holds the pool's order while it lasts.
inline constexpr double kHonestPace = kYieldPace;
// A client tries a refused request again after this.
inline constexpr Duration kRetry = std::chrono::seconds(1);
// Slack in an honest upload's bound.
inline constexpr Duration kSlack = std::chrono::seconds(5);
inline constexpr int kBoundRoundTrips = 10;

enum class Proto { kHttp1, kHttp2 };

struct Link {
  Duration delay{};  // one way
  double rate = 1.0 * kMiB;
};

// A request as its peer sees it.
enum class Seen {
  kOpen,
  kServed,
  kRefused,  // 503 on HTTP/1.1 (the connection ends), REFUSED_STREAM on HTTP/2
  kEnded,    // 408: told to yield
  kClosed,   // the connection ended under it
};
const char* Name(Seen s);

struct Spec {
  std::uint64_t head = 400;             // HTTP/1.1 head bytes, or HTTP/2 header list bytes
  std::optional<std::uint64_t> length;  // announced; none: up to the largest body
  Duration serve{};                     // the handler's time
  bool whole_head = true;               // HTTP/1.1: the head goes out at once
  int upload = -1;                      // the upload it carries, if followed
};

// An upload as its client sees it, across the requests that carry it.
struct Upload {
  std::string who;
  bool honest = false;
  Proto proto = Proto::kHttp1;
  Link link;
  std::uint64_t size = 0;
  bool announced = true;
  // Honest bytes its client sends over the same link, this one's included.
  std::uint64_t client_bytes = 0;
  // Requests opened before it began, and what the server took in of the
  // attackers' among them: bytes it cannot tell from honest ones.
  int ahead_requests = 0;
  std::uint64_t attacker_bytes = 0;
  bool begun = false;
  Duration begun_at{};
  Duration bound{};
  bool complete = false;  // the server has all of it
  Duration finished{};
  bool failed = false;  // told to yield, or past its bound
  int attempts = 0;
  int request = -1;  // the last request that carried it
  std::string outcome;
};

class World;

class Peer {
 public:
  virtual ~Peer() = default;
  // Once a tick, before the server takes in what arrived.
  virtual void Act(World& world) = 0;
};

class World {
 public:
  explicit World(Limits limits = ServerDefaults());
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  [[nodiscard]] const Limits& limits() const { return limits_; }
  [[nodiscard]] Duration Now() const { return now_; }

  // The peers' side. Ids are indices; -1 when the peer may not: the
  // connection cap, MAX_CONCURRENT_STREAMS, an HTTP/1.1 request under way.
  int Connect(Proto proto, Link link, std::string who);
  int Open(int conn, Spec spec);
  std::uint64_t SendHead(int req, std::uint64_t n);
  // Up to `n` body bytes within the window or the buffers and the link;
  // `last`: they end the body, if all go.
  std::uint64_t Send(int req, std::uint64_t n, bool last = false);
  void Reset(int req);
  void Close(int conn);
  [[nodiscard]] Seen State(int req) const;
  [[nodiscard]] bool Connected(int conn) const;
  [[nodiscard]] std::uint64_t Sent(int req) const;
  [[nodiscard]] std::uint64_t HeadSent(int req) const;
  [[nodiscard]] std::size_t OpenStreams(int conn) const;
  [[nodiscard]] int OpenConnections() const;
  [[nodiscard]] int Connections() const { return static_cast<int>(conns_.size()); }
  [[nodiscard]] int Requests() const { return static_cast<int>(reqs_.size()); }

  // Uploads the model follows; honest ones are held to their bound once a
  // request carrying them opens.
  int Follow(Upload u);
  [[nodiscard]] Upload& upload(int id) { return uploads_[static_cast<std::size_t>(id)]; }
  [[nodiscard]] const Upload& upload_at(int id) const {
    return uploads_[static_cast<std::size_t>(id)];
  }
  [[nodiscard]] const std::vector<Upload>& uploads() const { return uploads_; }
  // By when an honest upload begun now must be complete: two stall times,
  // its client's honest bytes at its link's rate and a few round trips, the
  // honest bytes begun before it at kHonestPace, and kSlack (its `bound`).
  [[nodiscard]] Duration Bound(const Upload& u) const;
  // The same, and the attackers' body bytes that the server took in from
  // requests opened before it, at kHonestPace: the server cannot tell them
  // from honest ones. Attackers add nothing else, however many within the
  // connection cap and whatever they do.
  [[nodiscard]] Duration Due(const Upload& u) const;

  void AddPeer(std::unique_ptr<Peer> peer);
  // `peer` acts again whenever news from the server reaches `conn`, at
  // that moment rather than at the next tick.
  void React(int conn, Peer* peer) { Conn(conn).reactor = peer; }
  // One tick: handlers end, the budget is swept when due, the peers act,
  // then what travels the links arrives at its own time within the tick
  // and is taken in; everything is checked at the end.
  void Tick();
  // Ticks until every honest upload is complete or one is past its bound,
  // or for `most` at the longest (then, with `must_finish`, an honest
  // upload not complete fails); then everyone leaves and the budget must be
  // empty.
  void Run(Duration most, bool must_finish = true);
  [[nodiscard]] bool HonestDone() const;
  void Finish();

  [[nodiscard]] const std::vector<std::string>& Failures() const { return failures_; }
  [[nodiscard]] std::string Describe() const;
  [[nodiscard]] std::uint64_t Reserved() const { return budget_.Reserved(); }
  [[nodiscard]] std::uint64_t Yielded() const { return budget_.Yielded(); }
  // A line per second about one upload, for CORVANE_MODEL_TRACE.
  void Trace(int upload) { trace_ = upload; }

 private:
  enum class Kind { kHeaders, kHead, kData, kReset, kClose, kWindow, kRead, kDone, kGone };
  struct Item {
    Kind kind;
    Duration at{};
    int req = -1;
    std::uint64_t n = 0;
    bool end = false;
    Seen seen = Seen::kOpen;
  };
  enum class Phase { kNone, kHead, kBody, kServing, kGone };
  struct Request {
    int id = 0;
    int conn = 0;
    Spec spec;
    std::uint64_t most = 0;
    bool honest = false;
    // The peer's side.
    Seen seen = Seen::kOpen;
    std::uint64_t head_sent = 0;
    std::uint64_t sent = 0;
    bool end_sent = false;
    std::uint64_t window = 0;  // HTTP/2: as last seen
    // The server's side.
    Phase phase = Phase::kNone;
    std::unique_ptr<BodyBudget::Reservation> own;  // HTTP/2
    BodyIntake intake;
    std::uint64_t head_got = 0;
    std::uint64_t buffered = 0;  // HTTP/1.1: arrived, not read
    bool end_arrived = false;
    bool waiting = false;
    std::uint64_t advertised = 0;
    Duration head_since{};
    Duration serve_until{};
    int stall_calls = 0;
  };
  struct Connection {
    int id = 0;
    Proto proto = Proto::kHttp1;
    Link link;
    std::string who;
    bool peer_open = true;
    bool server_open = true;
    std::shared_ptr<BodyBudget::Account> account;
    std::unique_ptr<BodyBudget::Reservation> held;  // HTTP/1.1
    double credit = 0;                              // bytes the link may carry now
    Duration credit_at{};
    Peer* reactor = nullptr;
    std::deque<Item> to_server;
    std::deque<Item> to_peer;
    int peer_current = -1;    // HTTP/1.1
    int server_current = -1;  // HTTP/1.1
    std::uint64_t sent_bytes = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t read_told = 0;
    std::uint64_t read_seen = 0;
    std::vector<int> reqs;     // every request the peer opened on it
    std::vector<int> streams;  // HTTP/2, open on the server
    std::size_t peer_streams = 0;
  };

  Request& Req(int id) { return *reqs_[static_cast<std::size_t>(id)]; }
  const Request& Req(int id) const { return *reqs_[static_cast<std::size_t>(id)]; }
  Connection& Conn(int id) { return *conns_[static_cast<std::size_t>(id)]; }
  const Connection& Conn(int id) const { return *conns_[static_cast<std::size_t>(id)]; }
  BodyBudget::Reservation& Held(Request& r);
  void ToServer(Connection& c, Item item);
  void ToPeer(Connection& c, Item item);
  void Fail(std::string what);

  // The server's side.
  void Arrive(Connection& c, const Item& item);
  void HeadBytes(Request& r, std::uint64_t n);
  void StartBody(Request& r);
  void Pump(Connection& c);
  void NoteRead(Connection& c);
  void OpenStream(Request& r);
  void StreamData(Request& r, std::uint64_t n, bool end);
  void AskStream(Request& r);
  void Advertise(Request& r);
  void Complete(Request& r);
  void Took(const Request& r, std::uint64_t n);
  void Respond(Request& r, Seen seen);
  void EndStream(Request& r, Seen seen);
  void CloseServer(Connection& c, Seen seen);
  void Wakes();
  void Stalls();
  void Served();
  void HeadTimes();
  // The peers' side.
  void Deliver(Connection& c, const Item& item);
  std::uint64_t Credit(Connection& c);
  void Check();
  void CheckBounds();
  void TraceLine();

  Limits limits_;
  BodyBudget budget_;
  Duration now_{};
  Duration next_sweep_{};
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<int> active_;  // connections with either side or a message still there
  // Messages in flight, by when they arrive: a connection and a direction,
  // whose queue holds the message itself.
  struct Event {
    Duration at{};
    std::uint64_t seq = 0;
    int conn = 0;
    bool to_server = false;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  std::uint64_t event_seq_ = 0;
  std::vector<std::unique_ptr<Request>> reqs_;
  std::vector<Upload> uploads_;
  std::vector<int> honest_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<BodyBudget::Account>> accounts_;
  std::vector<int> woken_;
  std::vector<int> stalled_;  // request ids told to yield
  std::vector<int> serving_;
  std::vector<std::string> failures_;
  int trace_ = -1;
  Duration traced_{};
};

// Random mixes for the tests: honest clients on far and near links beside
// attackers of every kind within the connection cap.
struct Mix {
  std::uint32_t seed = 0;
  std::vector<std::string> attackers;  // what each attacker peer does
};
// Builds the mix of `seed` into `world`.
Mix BuildMix(World& world, std::uint32_t seed);

// Honest clients, for the mixes and for the fuzz target's fixed peers.
struct HonestUpload {
  std::uint64_t size = 0;
  bool announced = true;
  Duration start{};
  Duration serve{};
};
// HTTP/1.1: the uploads one after the other on one connection; HTTP/2:
// each on its own stream from its start.
void AddHonestClient(World& world, Proto proto, Link link, std::vector<HonestUpload> uploads,
                     std::string who);

}  // namespace common::server::detail::model
