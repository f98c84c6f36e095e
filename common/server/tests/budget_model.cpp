// The body budget model: the server's side as the sessions drive the budget,
// the peers' side as links that deliver late, honest clients and attackers.

#include "budget_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <utility>

#include "common/server/server.hpp"

namespace common::server::detail::model {
namespace {

using namespace std::chrono_literals;

// The budget takes a zero time point for "not yet": the fake clock starts
// well past it.
const Clock::time_point kEpoch = Clock::time_point(std::chrono::hours(1));

Duration Seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

double Secs(Duration d) { return std::chrono::duration<double>(d).count(); }

std::string Num(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Bytes(std::uint64_t n) {
  if (n >= kMiB) return Num(static_cast<double>(n) / static_cast<double>(kMiB), 2) + " MiB";
  if (n >= kKiB) return Num(static_cast<double>(n) / static_cast<double>(kKiB), 1) + " KiB";
  return std::to_string(n) + " B";
}

std::string LinkText(Proto proto, const Link& link) {
  return std::string(proto == Proto::kHttp1 ? "h1" : "h2") + " " + Num(Secs(link.delay) * 1000, 0) +
         " ms " + Num(link.rate / static_cast<double>(kMiB), 1) + " MiB/s";
}

}  // namespace

Limits ServerDefaults() {
  Limits l;
  l.server_bytes = static_cast<std::uint64_t>(kDefaultServerBodyBudget);
  l.connection_bytes = static_cast<std::uint64_t>(kDefaultConnectionBodyBudget);
  l.max_body = static_cast<std::uint64_t>(kDefaultMaxBodyBytes);
  l.stall = kDefaultBodyStallTimeout;
  l.header_time = kDefaultReadHeaderTimeout;
  l.max_connections = kDefaultMaxConnections;
  return l;
}

// The switch has no default, so a compiler can warn when a new state lacks a name; the last return
// only serves a value outside the enum.
const char* Name(Seen s) {
  switch (s) {
    case Seen::kOpen:
      return "open";
    case Seen::kServed:
      return "served";
    case Seen::kRefused:
      return "refused";
    case Seen::kEnded:
      return "ended (408)";
    case Seen::kClosed:
      return "closed";
  }
  return "?";
}

World::World(Limits limits) : limits_(limits) {
  budget_.SetLimits(limits_.server_bytes, limits_.connection_bytes, kGuaranteedBytes,
                    limits_.stall);
  // The budget reads the simulated time through this call, so the world has to stay at its address
  // while the budget lives. Sweep is handed the same kEpoch + now_, which keeps both on one time
  // line.
  budget_.SetClock([this] { return kEpoch + now_; });
  // As the server caps its largest body.
  limits_.max_body = std::min(limits_.max_body, budget_.LargestClaim());
}

// The reservations go first: giving them back may wake accounts, whose
// callbacks note it here.
World::~World() {
  reqs_.clear();
  conns_.clear();
}

// A failure is recorded and the current tick goes on. Run looks at the list before its next tick,
// stops there, and still makes everyone leave and checks what is left.
void World::Fail(std::string what) {
  failures_.push_back("at " + Num(Secs(now_)) + " s: " + std::move(what));
}

// HTTP/1.1 requests share their connection's reservation, HTTP/2 requests have their own. Neither
// is tested for null here, so this is for requests whose reservation still stands: CloseServer and
// EndStream reset them.
BodyBudget::Reservation& World::Held(Request& r) {
  Connection& c = Conn(r.conn);
  return c.proto == Proto::kHttp1 ? *c.held : *r.own;
}

// One event is pushed for one queued item, and the event names just the connection and the
// direction. Tick then takes the front of that queue, which is the right item because a
// connection's delay is constant and time does not run back, so arrivals keep the order of
// sending.
void World::ToServer(Connection& c, Item item) {
  item.at = now_ + c.link.delay;
  c.to_server.push_back(item);
  events_.push({item.at, event_seq_++, c.id, true});
}

void World::ToPeer(Connection& c, Item item) {
  item.at = now_ + c.link.delay;
  c.to_peer.push_back(item);
  events_.push({item.at, event_seq_++, c.id, false});
}

// The link carries its rate, with at most a tick's worth saved up.
std::uint64_t World::Credit(Connection& c) {
  // The floor of two bytes lets a very slow link still gather a whole byte. At half a byte a tick,
  // two ticks add up to one byte that can be sent; a cap of one tick's worth would hold the credit
  // at half a byte for good.
  const double most = std::max(c.link.rate * Secs(kTick), 2.0);
  c.credit = std::min(most, c.credit + c.link.rate * Secs(now_ - c.credit_at));
  c.credit_at = now_;
  return c.credit > 0 ? static_cast<std::uint64_t>(c.credit) : 0;
}

int World::OpenConnections() const {
  int n = 0;
  for (const int id : active_) {
    const Connection& c = Conn(id);
    // A connection takes a place until both sides have closed it, so one whose close is still on
    // its way counts against the limit in Connect.
    n += c.peer_open || c.server_open ? 1 : 0;
  }
  return n;
}

int World::Connect(Proto proto, Link link, std::string who) {
  if (OpenConnections() >= limits_.max_connections) return -1;
  auto c = std::make_unique<Connection>();
  const int id = static_cast<int>(conns_.size());
  c->id = id;
  c->proto = proto;
  c->link = link;
  c->who = std::move(who);
  // The callback only notes the connection. It can run in the middle of another reservation's
  // release, so the reading and window updates that follow a wake are left to Wakes, once that
  // work is done.
  c->account = budget_.OpenAccount([this, id] { woken_.push_back(id); });
  if (proto == Proto::kHttp1) {
    // One reservation for the connection's requests, one after the other.
    c->held = std::make_unique<BodyBudget::Reservation>(c->account);
    // This reservation outlives a single request, so the request told to yield is looked up when
    // the call comes. Between requests server_current is -1, and a call then is a failure of the
    // budget, as is a second call for the same request.
    c->held->OnStall([this, id] {
      const int r = Conn(id).server_current;
      if (r < 0)
        return Fail("connection " + std::to_string(id) + " told to yield between requests");
      if (++Req(r).stall_calls > 1) Fail("request " + std::to_string(r) + " told to yield twice");
      stalled_.push_back(r);
    });
  }
  conns_.push_back(std::move(c));
  active_.push_back(id);
  return id;
}

int World::Open(int conn, Spec spec) {
  Connection& c = Conn(conn);
  if (!c.peer_open) return -1;
  // HTTP/1.1 has one request at a time, until the peer has heard its answer. HTTP/2 is limited by
  // the streams the peer believes open, which can differ from the server's list while messages are
  // on the link.
  if (c.proto == Proto::kHttp1 ? c.peer_current >= 0 : c.peer_streams >= kMaxStreams) return -1;
  auto owned = std::make_unique<Request>();
  Request& r = *owned;
  r.id = static_cast<int>(reqs_.size());
  r.conn = conn;
  // At least one byte, because the server starts on an HTTP/1.1 request when head bytes arrive,
  // and SendHead sends nothing for an empty head.
  spec.head = std::clamp<std::uint64_t>(spec.head, 1,
                                        c.proto == Proto::kHttp1 ? kHeadLimit : kHeaderListLimit);
  // A length past the largest body would be refused at once.
  if (spec.length) spec.length = std::min(*spec.length, limits_.max_body);
  // Without an announced length the server has to expect the largest body, so this is the exact
  // size for one kind of request and a ceiling for the other.
  r.most = spec.length ? *spec.length : limits_.max_body;
  r.window = kFirstWindow;
  r.spec = spec;
  reqs_.push_back(std::move(owned));
  c.reqs.push_back(r.id);
  if (spec.upload >= 0) {
    Upload& u = upload(spec.upload);
    ++u.attempts;
    u.request = r.id;
    r.honest = u.honest;
    // Only the first attempt sets these, so a retry after a refusal does not win more time.
    // begun_at has to be set before Bound, which reads it, and the request's number marks which
    // requests were opened earlier, for Took.
    if (!u.begun) {
      u.begun = true;
      u.begun_at = now_;
      u.ahead_requests = r.id;
      u.bound = Bound(u);
    }
  }
  if (c.proto == Proto::kHttp1) {
    c.peer_current = r.id;
    if (spec.whole_head) SendHead(r.id, spec.head);
  } else {
    ++c.peer_streams;
    // An empty body ends with its HEADERS, so no data item follows and Send does nothing for the
    // request.
    r.end_sent = r.most == 0;
    ToServer(c, {Kind::kHeaders, {}, r.id, 0, r.end_sent});
  }
  return r.id;
}

std::uint64_t World::SendHead(int req, std::uint64_t n) {
  Request& r = Req(req);
  Connection& c = Conn(r.conn);
  if (c.proto != Proto::kHttp1 || !c.peer_open || r.seen != Seen::kOpen || c.peer_current != req) {
    return 0;
  }
  n = std::min(n, r.spec.head - r.head_sent);
  if (n == 0) return 0;
  r.head_sent += n;
  c.sent_bytes += n;
  ToServer(c, {Kind::kHead, {}, req, n, false});
  // With no body to come, the last head byte is the end of the request, and Send then returns 0
  // for it.
  if (r.head_sent == r.spec.head && r.most == 0) r.end_sent = true;
  return n;
}

std::uint64_t World::Send(int req, std::uint64_t n, bool last) {
  Request& r = Req(req);
  Connection& c = Conn(r.conn);
  if (!c.peer_open || r.seen != Seen::kOpen || r.end_sent) return 0;
  std::uint64_t room = r.most - r.sent;
  if (c.proto == Proto::kHttp1) {
    if (c.peer_current != req || r.head_sent < r.spec.head) return 0;
    // The kernels' buffers and what the link holds, past what the peer
    // last heard was read.
    const double pipe = static_cast<double>(kKernelBuffers) + c.link.rate * Secs(2 * c.link.delay) -
                        static_cast<double>(c.sent_bytes - c.read_seen);
    room = std::min(room, pipe > 0 ? static_cast<std::uint64_t>(pipe) : 0);
  } else {
    // The window is a total for the whole body, not an increment. The comparison keeps the
    // unsigned subtraction from wrapping round when nothing is left.
    room = std::min(room, r.window > r.sent ? r.window - r.sent : 0);
  }
  room = std::min(room, Credit(c));
  const std::uint64_t k = std::min(n, room);
  // The end goes out only with the final byte. If a caller asks for 10000 bytes as the last and
  // 4000 fit, 4000 go without the end and the caller comes back for 6000. An announced body ends
  // by itself at its length, and an empty unannounced one ends with an item of no bytes.
  const bool end = (last && k == n) || (r.spec.length && r.sent + k == r.most);
  if (k == 0 && !end) return 0;
  r.sent += k;
  // Only whole bytes are taken off, so the fraction of a byte that Credit rounded away stays for
  // the next call.
  c.credit -= static_cast<double>(k);
  if (c.proto == Proto::kHttp1) c.sent_bytes += k;
  r.end_sent = end;
  ToServer(c, {Kind::kData, {}, req, k, end});
  return k;
}

void World::Reset(int req) {
  Request& r = Req(req);
  Connection& c = Conn(r.conn);
  // HTTP/1.1 has no way to give up one request and keep the connection, so the whole connection
  // goes.
  if (c.proto == Proto::kHttp1) return Close(r.conn);
  if (!c.peer_open || r.seen != Seen::kOpen) return;
  r.seen = Seen::kClosed;
  // The peer may open another stream at once, before the server has heard of the reset. The state
  // set above makes Deliver skip an answer that crosses it, so the stream is not counted off
  // twice.
  --c.peer_streams;
  ToServer(c, {Kind::kReset, {}, req, 0, false});
}

void World::Close(int conn) {
  Connection& c = Conn(conn);
  if (!c.peer_open) return;
  c.peer_open = false;
  for (const int id : c.reqs) {
    // Requests that already have an outcome keep it. What was sent before the close still reaches
    // the server ahead of it, since the close queues behind it.
    if (Req(id).seen == Seen::kOpen) Req(id).seen = Seen::kClosed;
  }
  c.peer_current = -1;
  c.peer_streams = 0;
  ToServer(c, {Kind::kClose, {}, -1, 0, false});
}

Seen World::State(int req) const { return Req(req).seen; }
bool World::Connected(int conn) const { return Conn(conn).peer_open; }
std::uint64_t World::Sent(int req) const { return Req(req).sent; }
// An HTTP/2 header list goes out whole with its HEADERS.
std::uint64_t World::HeadSent(int req) const {
  const Request& r = Req(req);
  return Conn(r.conn).proto == Proto::kHttp2 ? r.spec.head : r.head_sent;
}
std::size_t World::OpenStreams(int conn) const { return Conn(conn).peer_streams; }

int World::Follow(Upload u) {
  uploads_.push_back(std::move(u));
  const int id = static_cast<int>(uploads_.size()) - 1;
  if (uploads_.back().honest) honest_.push_back(id);
  return id;
}

// The bound is a time on the run's clock. It adds up two stall times, the time for the client's
// link to carry its uploads, a number of round trips, and the honest bytes ahead at kHonestPace. A
// client with 20 MiB in all on a 10 MiB/s link gets 2 s for the second part.
Duration World::Bound(const Upload& u) const {
  double ahead = 0;
  for (const int id : honest_) {
    const Upload& o = upload_at(id);
    // Open calls this as the upload begins, so of two uploads begun at the same moment the later
    // one counts the earlier, not the other way round. Uploads ahead that are already complete
    // count too, which makes the bound looser, not tighter.
    if (&o != &u && o.begun && o.begun_at <= u.begun_at) ahead += static_cast<double>(o.size);
  }
  const Duration trips = kBoundRoundTrips * 2 * u.link.delay;
  return u.begun_at + 2 * limits_.stall +
         Seconds(static_cast<double>(u.client_bytes) / u.link.rate) + trips +
         Seconds(ahead / kHonestPace) + kSlack;
}

// The bound set at the start moves out as Took charges bytes to the upload, so it has to be
// computed anew at each check. It has a meaning only once the upload has begun.
Duration World::Due(const Upload& u) const {
  return u.bound + Seconds(static_cast<double>(u.attacker_bytes) / kHonestPace);
}

void World::Took(const Request& r, std::uint64_t n) {
  if (r.honest) return;
  for (const int id : honest_) {
    Upload& u = upload(id);
    // Request numbers follow the order of opening. If an upload first opened as request 12, bytes
    // received for a request 7 that is not honest lengthen its time, and those for request 15 do
    // not: what comes later must not delay it.
    if (u.begun && !u.complete && !u.failed && r.id < u.ahead_requests) u.attacker_bytes += n;
  }
}

void World::AddPeer(std::unique_ptr<Peer> peer) { peers_.push_back(std::move(peer)); }

// The server's side.

void World::Arrive(Connection& c, const Item& item) {
  if (!c.server_open) return;
  Request& r = Req(item.req < 0 ? 0 : item.req);
  switch (item.kind) {
    case Kind::kHeaders:
      return OpenStream(r);
    case Kind::kHead:
      return HeadBytes(r, item.n);
    case Kind::kData:
      if (c.proto == Proto::kHttp2) return StreamData(r, item.n, item.end);
      // Data can still arrive for a request the server has finished with, or while another one is
      // current; it is dropped before it touches the buffer.
      if (c.server_current != r.id || r.phase != Phase::kBody) return;
      r.buffered += item.n;
      r.end_arrived = r.end_arrived || item.end;
      return Pump(c);
    case Kind::kReset:
      // The server may have ended the stream while the reset was on its way, and then there is
      // nothing left to give back. Seen::kOpen stands for "tell the peer nothing", here and in
      // CloseServer.
      if (r.phase != Phase::kGone) EndStream(r, Seen::kOpen);
      return;
    case Kind::kClose:
      return CloseServer(c, Seen::kOpen);
    default:
      return;
  }
}

void World::NoteRead(Connection& c) {
  if (c.read_bytes == c.read_told) return;
  c.read_told = c.read_bytes;
  // The message carries the running total rather than a difference, so Deliver can keep the larger
  // of two values and Send can subtract it from the total sent.
  ToPeer(c, {Kind::kRead, {}, -1, c.read_bytes, false});
}

// HTTP/1.1: a head counts as it arrives, expected to hold up to kHeadExpect
// until it is whole.
void World::HeadBytes(Request& r, std::uint64_t n) {
  Connection& c = Conn(r.conn);
  // The bytes have left the kernel's buffer whatever the budget answers, so they count as read
  // before the reservation is asked.
  c.read_bytes += n;
  NoteRead(c);
  if (r.phase == Phase::kNone) {
    r.phase = Phase::kHead;
    r.head_since = now_;
    c.server_current = r.id;
    c.held->Expect(kHeadExpect);
  }
  if (r.phase != Phase::kHead) return;
  // CloseServer destroys the reservation that c.held points to, so nothing below may run after a
  // refusal.
  if (!c.held->Take(n)) return CloseServer(c, Seen::kRefused);  // 503
  c.held->Received(n);
  r.head_got += n;
  if (r.head_got == r.spec.head) StartBody(r);
}

void World::StartBody(Request& r) {
  Connection& c = Conn(r.conn);
  // The head stays counted in the same reservation as the body, so the expected total covers both:
  // a head of 600 bytes and an announced body of 1000 make 1600.
  c.held->Expect(r.head_got + r.most);
  r.phase = Phase::kBody;
  r.intake.Start(*c.held, r.most, true);
  // No data item comes for an empty body, so the end is marked here and the call to Pump completes
  // the request at once. The phase must already be kBody, which Pump's loop tests.
  if (r.most == 0) r.end_arrived = true;
  Pump(c);
}

// HTTP/1.1 reads pieces of at most 16 KiB within the room it has, asking
// ahead before each read, and for a whole piece, waiting, once none is left.
void World::Pump(Connection& c) {
  if (c.server_current < 0) return;
  Request& r = Req(c.server_current);
  while (r.phase == Phase::kBody && !r.waiting) {
    // The end may arrive while bytes before it still sit in the buffer for lack of room. The
    // request is complete only once those have been read too.
    if (r.end_arrived && r.buffered == 0) {
      Complete(r);
      break;
    }
    // The body has reached its largest size but its end may still be on the link. Its arrival
    // calls Pump again, which then completes the request.
    if (r.intake.Received() >= r.most) break;
    const std::uint64_t n = std::min(kReadPiece, r.intake.Room());
    if (n == 0 || !r.intake.Ask(n)) {
      // A refused ask leaves the request waiting until Wakes clears the flag. If the room is
      // granted instead, the loop starts over, because the size of the next piece depends on the
      // new room.
      if (!r.intake.Ask(kReadPiece)) {
        r.waiting = true;
        break;
      }
      continue;
    }
    // This test comes after the asking, so room is sought before the bytes are there and the next
    // ones can be read without a wait.
    if (r.buffered == 0) break;
    const std::uint64_t k = std::min(n, r.buffered);
    if (!r.intake.Arrive(k)) {
      Fail("request " + std::to_string(r.id) + ": HTTP/1.1 bytes refused within their room");
      break;
    }
    r.buffered -= k;
    c.read_bytes += k;
    Took(r, k);
  }
  // One note covers what the whole loop read, rather than one message for every piece.
  NoteRead(c);
}

// HTTP/2: the stream's state and header list count at HEADERS; its first
// bytes as they come, within the window the peer has from the start.
void World::OpenStream(Request& r) {
  Connection& c = Conn(r.conn);
  if (r.phase != Phase::kNone) return;
  r.own = std::make_unique<BodyBudget::Reservation>(c.account);
  const int id = r.id;
  r.own->OnStall([this, id] {
    if (++Req(id).stall_calls > 1) Fail("request " + std::to_string(id) + " told to yield twice");
    stalled_.push_back(id);
  });
  // The stream joins the list before its first bytes are taken, since a refusal goes through
  // EndStream, which removes it from there. Wakes passes over it meanwhile, because its phase is
  // not yet kBody.
  c.streams.push_back(id);
  r.phase = Phase::kHead;
  // If the header list does not fit after the stream's state did, EndStream drops the reservation,
  // and the part already taken goes back with it.
  if (!r.own->Take(kStreamBytes) || !r.own->Take(r.spec.head)) {
    return EndStream(r, Seen::kRefused);
  }
  r.own->Expect(r.most);
  r.intake.Start(*r.own, r.most, false);
  r.phase = Phase::kBody;
  // The first window is noted but not sent: the peer's side starts from kFirstWindow without a
  // message. Advertise sends only what goes beyond this value.
  r.advertised = r.intake.Window();
  if (r.most == 0) Complete(r);
}

void World::StreamData(Request& r, std::uint64_t n, bool end) {
  if (r.phase != Phase::kBody) return;  // refused or ended: dropped
  std::uint64_t left = n;
  // The loop runs at least once so that an item of no bytes can still end the body. An item of two
  // and a half frames makes three calls to Arrive, and the end counts only with the last.
  do {
    const std::uint64_t f = std::min(left, kFrameBytes);
    left -= f;
    if (f > 0) {
      // This checks the model itself as well as the budget: Send keeps within the window the peer
      // has heard of, so bytes past the server's window mean that the two sides disagree.
      if (r.intake.Received() + f > r.intake.Window()) {
        Fail("request " + std::to_string(r.id) + " received past its window (" +
             std::to_string(r.intake.Received() + f) + " of " + std::to_string(r.intake.Window()) +
             ")");
      }
      if (!r.intake.Arrive(f)) return EndStream(r, Seen::kRefused);
      Took(r, f);
    }
    if (end && left == 0) return Complete(r);
    AskStream(r);
  } while (left > 0);
}

void World::AskStream(Request& r) {
  // A stream asks for more only after its first body bytes, so one that opens and stays silent
  // does not compete for the pool. One that already waits must not ask again before Wakes has
  // dealt with it.
  if (r.waiting || r.intake.Received() == 0) return;
  if (r.intake.Ask(1)) {
    Advertise(r);
  } else {
    r.waiting = true;
  }
}

void World::Advertise(Request& r) {
  const std::uint64_t w = r.intake.Window();
  // A window given cannot be taken back, so only growth is told. If 64 KiB were advertised and the
  // window is now 128 KiB, the peer hears 128 KiB, and having sent 40 KiB it may send 88 KiB more.
  if (w <= r.advertised) return;
  r.advertised = w;
  ToPeer(Conn(r.conn), {Kind::kWindow, {}, r.id, w, false});
}

// The reservation is kept while the request is being served and goes back in Served. For the
// honest bound the upload is done here, when its whole body is in, and a retry after a lost answer
// does not change that time.
void World::Complete(Request& r) {
  r.intake.End();
  r.phase = Phase::kServing;
  r.waiting = false;
  r.serve_until = now_ + r.spec.serve;
  serving_.push_back(r.id);
  if (r.spec.upload >= 0) {
    Upload& u = upload(r.spec.upload);
    if (!u.complete) {
      u.complete = true;
      u.finished = now_;
    }
  }
}

void World::Respond(Request& r, Seen seen) {
  ToPeer(Conn(r.conn), {Kind::kDone, {}, r.id, 0, false, seen});
}

// HTTP/2: the stream goes, told why unless its peer reset it.
void World::EndStream(Request& r, Seen seen) {
  Connection& c = Conn(r.conn);
  r.own.reset();
  r.phase = Phase::kGone;
  r.waiting = false;
  // This changes the list of streams, so a loop over c.streams must not call EndStream. The loop
  // in Wakes calls only Advertise and AskStream, which leave the list alone.
  std::erase(c.streams, r.id);
  if (seen != Seen::kOpen) Respond(r, seen);
}

void World::CloseServer(Connection& c, Seen seen) {
  if (!c.server_open) return;
  c.server_open = false;
  if (c.proto == Proto::kHttp1) {
    if (c.server_current >= 0) Req(c.server_current).phase = Phase::kGone;
    c.server_current = -1;
    c.held.reset();
  } else {
    // The reservations are dropped in place and the list is cleared afterwards; EndStream would
    // erase from the list under the loop and queue an answer for every stream.
    for (const int id : c.streams) {
      Req(id).own.reset();
      Req(id).phase = Phase::kGone;
    }
    c.streams.clear();
  }
  // With the reservations gone, the account's own part has to be back at zero, so the check must
  // follow the resets above.
  if (c.account->Guaranteed() != 0) {
    Fail("connection " + std::to_string(c.id) + " keeps " +
         std::to_string(c.account->Guaranteed()) + " bytes of its own part once closed");
  }
  if (seen != Seen::kOpen) ToPeer(c, {Kind::kGone, {}, -1, 0, false, seen});
}

void World::Wakes() {
  // Work done here can give bytes back and wake further accounts, so the list is drained until it
  // stays empty. The entry is taken off first, so the same connection can be noted again
  // meanwhile.
  while (!woken_.empty()) {
    const int id = woken_.back();
    woken_.pop_back();
    Connection& c = Conn(id);
    if (!c.server_open) continue;
    if (c.proto == Proto::kHttp1) {
      if (c.server_current < 0) continue;
      Request& r = Req(c.server_current);
      // A wake concerns the account, not one reservation, so a request goes on only if its own
      // reservation no longer waits. The flag is cleared before Pump, whose loop would otherwise
      // stop at once.
      if (r.phase != Phase::kBody || !r.waiting || c.held->Waiting()) continue;
      r.waiting = false;
      r.intake.Granted();
      Pump(c);
    } else {
      // The callback does not say which stream was granted room, so the open ones are tried in
      // turn. A stream first tells its peer the new window and then asks ahead, which may set it
      // waiting again.
      for (const int s : c.streams) {
        Request& r = Req(s);
        if (r.phase != Phase::kBody || !r.waiting || r.own->Waiting()) continue;
        r.waiting = false;
        r.intake.Granted();
        Advertise(r);
        AskStream(r);
      }
    }
  }
}

// Told to yield: HTTP/1.1 answers 408 and closes, HTTP/2 answers 408 on
// the stream and resets it.
void World::Stalls() {
  // The list is taken out whole, so calls that arrive while connections are closing go to a fresh
  // list instead of the one being walked.
  const auto stalled = std::exchange(stalled_, {});
  for (const int id : stalled) {
    Request& r = Req(id);
    // Requests that completed or went away since the call are left alone. A request being served
    // has its whole body and is no longer holding up anyone by sending slowly.
    if (r.phase != Phase::kHead && r.phase != Phase::kBody) continue;
    if (r.spec.upload >= 0 && upload(r.spec.upload).honest) {
      Upload& u = upload(r.spec.upload);
      u.failed = true;
      u.outcome = "told to yield";
      Fail("honest upload #" + std::to_string(r.spec.upload) + " (" + u.who +
           ") told to yield with " + std::to_string(r.intake.Received()) + " of " +
           std::to_string(u.size) + " bytes received");
    }
    Connection& c = Conn(r.conn);
    if (c.proto == Proto::kHttp1) {
      CloseServer(c, Seen::kEnded);
    } else {
      EndStream(r, Seen::kEnded);
    }
  }
}

void World::Served() {
  // Nothing in this predicate may add to serving_ while it is being erased from. That holds
  // because a release only notes wakes; the reads that could complete another request run in
  // Wakes, after this returns.
  std::erase_if(serving_, [this](int id) {
    Request& r = Req(id);
    if (r.phase != Phase::kServing) return true;
    if (now_ < r.serve_until) return false;
    Connection& c = Conn(r.conn);
    if (c.proto == Proto::kHttp1) {
      // The connection keeps its reservation object for the next request and gives back only the
      // bytes. The peer may open that request when the answer reaches it, one delay later.
      c.held->Release();
      c.server_current = -1;
      r.phase = Phase::kGone;
      Respond(r, Seen::kServed);
    } else {
      EndStream(r, Seen::kServed);
    }
    return true;
  });
}

void World::HeadTimes() {
  for (const int id : active_) {
    Connection& c = Conn(id);
    if (!c.server_open || c.proto != Proto::kHttp1 || c.server_current < 0) continue;
    const Request& r = Req(c.server_current);
    // The time runs from the first head byte, so a connection that has sent nothing is not timed
    // here. Bytes that trickle in do not restart it.
    if (r.phase == Phase::kHead && now_ - r.head_since >= limits_.header_time) {
      CloseServer(c, Seen::kClosed);
    }
  }
}

// The peers' side: what the server sent them, one delay late.
void World::Deliver(Connection& c, const Item& item) {
  if (!c.peer_open) return;
  switch (item.kind) {
    case Kind::kWindow:
      // Windows and read totals only grow on the peer's side, so a repeated or smaller value
      // cannot take back what the peer was already told.
      Req(item.req).window = std::max(Req(item.req).window, item.n);
      break;
    case Kind::kRead:
      c.read_seen = std::max(c.read_seen, item.n);
      break;
    case Kind::kDone: {
      Request& r = Req(item.req);
      // A peer that reset the stream has already counted it off, so an answer that was on its way
      // must change nothing.
      if (r.seen != Seen::kOpen) break;
      r.seen = item.seen;
      if (c.proto == Proto::kHttp1) {
        c.peer_current = -1;
      } else {
        --c.peer_streams;
      }
      break;
    }
    case Kind::kGone:
      for (const int id : c.reqs) {
        if (Req(id).seen == Seen::kOpen) Req(id).seen = item.seen;
      }
      c.peer_open = false;
      c.peer_current = -1;
      c.peer_streams = 0;
      break;
    default:
      break;
  }
}

// The budget's own count is compared with a sum over the reservations. If the requests hold 100
// bytes and 40 of them come from their connections' own parts, Reserved() has to be 60.
void World::Check() {
  std::uint64_t held = 0;
  std::uint64_t own = 0;
  // Connections closed on both sides hold nothing, as Finish checks.
  for (const int id : active_) {
    const Connection& c = Conn(id);
    std::uint64_t pool = 0;
    if (c.held) {
      held += c.held->Bytes();
      pool += c.held->Pool();
    }
    for (const int s : c.streams) {
      held += Req(s).own->Bytes();
      pool += Req(s).own->Pool();
    }
    const std::uint64_t g = c.account->Guaranteed();
    own += g;
    if (g > kGuaranteedBytes) {
      Fail("connection " + std::to_string(id) + " holds " + std::to_string(g) +
           " bytes of its own part");
    }
    if (pool > limits_.connection_bytes) {
      Fail("connection " + std::to_string(id) + " holds " + std::to_string(pool) +
           " bytes of the pool, past its share");
    }
  }
  const std::uint64_t reserved = budget_.Reserved();
  if (held != reserved + own) {
    Fail("the budget counts " + std::to_string(reserved + own) + " bytes, the requests hold " +
         std::to_string(held));
  }
  if (reserved > limits_.server_bytes) {
    Fail("reserved " + std::to_string(reserved) + " bytes, past the budget");
  }
}

void World::CheckBounds() {
  for (const int id : honest_) {
    Upload& u = upload(id);
    // An upload exactly at its bound is still in time. Marking it failed below keeps it from being
    // reported again and lets HonestDone count it as settled.
    if (!u.begun || u.complete || u.failed || now_ <= Due(u)) continue;
    u.failed = true;
    u.outcome = "past its bound";
    Fail("honest upload #" + std::to_string(id) + " (" + u.who + ", " + Bytes(u.size) +
         ") not complete by its bound of " + Num(Secs(Due(u))) + " s (begun at " +
         Num(Secs(u.begun_at)) + " s)");
  }
}

bool World::HonestDone() const {
  // With no honest upload this is true at once, so Run then goes straight to Finish without a
  // tick.
  return std::all_of(honest_.begin(), honest_.end(), [this](int id) {
    const Upload& u = upload_at(id);
    return u.complete || u.failed;
  });
}

void World::TraceLine() {
  if (trace_ < 0 || static_cast<std::size_t>(trace_) >= uploads_.size()) return;
  // At most one line for each simulated second, however short the tick.
  if (now_ - traced_ < std::chrono::seconds(1)) return;
  traced_ = now_;
  const Upload& u = upload(trace_);
  std::string line = Num(Secs(now_)) + " s: upload #" + std::to_string(trace_);
  if (u.request >= 0) {
    const Request& r = Req(u.request);
    line += " request " + std::to_string(r.id) + " sent " + Bytes(r.sent) + " window " +
            Bytes(r.window) + " " + Name(r.seen);
    if (r.phase == Phase::kBody) {
      line += " received " + Bytes(r.intake.Received()) + " room " + Bytes(r.intake.Room()) +
              " step " + Bytes(r.intake.Step()) + (r.waiting ? " waiting" : "");
    }
  }
  line +=
      ", reserved " + Bytes(budget_.Reserved()) + ", yielded " + std::to_string(budget_.Yielded());
  std::printf("%s\n", line.c_str());
  // Every ten seconds, who holds the pool or waits for it.
  if (static_cast<long>(Secs(now_)) % 10 != 0) return;
  for (const int id : active_) {
    const Connection& c = Conn(id);
    const auto show = [&](const Request& r, const BodyBudget::Reservation& h) {
      if (r.phase != Phase::kBody && r.phase != Phase::kServing) return;
      if (h.Pool() == 0 && !h.Waiting()) return;
      std::printf("    req %d conn %d %s: pool %s received %s of %s%s%s\n", r.id, c.id,
                  c.who.c_str(), Bytes(h.Pool()).c_str(), Bytes(r.intake.Received()).c_str(),
                  Bytes(r.most).c_str(), h.Waiting() ? " waiting" : "",
                  r.phase == Phase::kServing ? " complete" : "");
    };
    if (c.held && c.server_current >= 0) show(Req(c.server_current), *c.held);
    for (const int s : c.streams) show(Req(s), *Req(s).own);
  }
}

// A tick first does the server's timed work, then lets the peers act, then delivers what arrives
// before its end. Bytes given back in one step are offered to those who wait before the next step
// looks at them, hence the repeated calls to Wakes.
void World::Tick() {
  const Duration end = now_ + kTick;
  Served();
  Wakes();
  HeadTimes();
  Wakes();
  if (now_ >= next_sweep_) {
    budget_.Sweep(kEpoch + now_);
    next_sweep_ = now_ + std::chrono::duration_cast<Duration>(budget_.SweepInterval());
    // Sweep is where slow reservations are told to yield, and the callbacks only collect them.
    // They are ended straight after it, and the bytes that come back are handed on in the same
    // tick.
    Stalls();
    Wakes();
  }
  for (const auto& peer : peers_) peer->Act(*this);
  // The queue is looked at afresh after each event, so an answer over a link without delay is
  // still delivered in this tick. An event exactly at the end belongs to the next one.
  while (!events_.empty() && events_.top().at < end) {
    const Event ev = events_.top();
    events_.pop();
    now_ = std::max(now_, ev.at);
    Connection& c = Conn(ev.conn);
    if (ev.to_server) {
      const Item item = c.to_server.front();
      c.to_server.pop_front();
      Arrive(c, item);
      Wakes();
    } else {
      const Item item = c.to_peer.front();
      c.to_peer.pop_front();
      // Read before Deliver, which may close the connection, so that the peer also gets to react
      // to the message that closed it. A peer that had already left is not called.
      const bool open = c.peer_open;
      Deliver(c, item);
      if (open && c.reactor != nullptr) c.reactor->Act(*this);
    }
  }
  now_ = end;
  Check();
  CheckBounds();
  TraceLine();
  // A connection stays on the list while anything is on its link, so that its last messages are
  // delivered before the checks stop looking at it. The removal waits until the loops over the
  // list are done.
  std::erase_if(active_, [this](int id) {
    const Connection& c = Conn(id);
    return !c.peer_open && !c.server_open && c.to_peer.empty() && c.to_server.empty();
  });
}

void World::Run(Duration most, bool must_finish) {
  while (!HonestDone() && now_ < most && failures_.empty()) Tick();
  for (const int id : honest_) {
    Upload& u = upload(id);
    // A caller that passes false for must_finish accepts uploads cut off by the time limit; bounds
    // that were missed during the run still fail it.
    if (u.complete || u.failed || !must_finish) continue;
    u.failed = true;
    u.outcome = u.begun ? "not complete when the run ended" : "never begun";
    Fail("honest upload #" + std::to_string(id) + " (" + u.who + "): " + u.outcome);
  }
  Finish();
}

// Everyone leaves: every byte must come back, once.
void World::Finish() {
  // Connections the server has already closed are passed over, since CloseServer does nothing the
  // second time. The wakes this causes are drained before the budget's count is read.
  for (auto& c : conns_) CloseServer(*c, Seen::kOpen);
  Wakes();
  if (budget_.Reserved() != 0) {
    Fail(std::to_string(budget_.Reserved()) + " bytes still reserved once everyone left");
  }
  for (const auto& c : conns_) {
    if (c->account->Guaranteed() != 0) {
      Fail("connection " + std::to_string(c->id) + " still holds its own part");
    }
  }
}

std::string World::Describe() const {
  std::ostringstream out;
  out << conns_.size() << " connections, " << reqs_.size() << " requests, " << budget_.Yielded()
      << " told to yield, " << Num(Secs(now_)) << " s run\n";
  for (std::size_t i = 0; i < uploads_.size(); ++i) {
    const Upload& u = uploads_[i];
    out << "  #" << i << " " << u.who << (u.honest ? " honest " : " ") << LinkText(u.proto, u.link)
        << ", " << Bytes(u.size) << (u.announced ? " announced" : " unannounced");
    if (u.begun) {
      out << ", begun " << Num(Secs(u.begun_at)) << " s";
      if (u.honest) {
        out << ", bound " << Num(Secs(Due(u))) << " s (" << Bytes(u.attacker_bytes)
            << " from attackers ahead)";
      }
    }
    if (u.complete) out << ", complete at " << Num(Secs(u.finished)) << " s";
    out << ", " << u.attempts << " requests";
    if (!u.outcome.empty()) out << ": " << u.outcome;
    out << "\n";
  }
  return out.str();
}

// Honest clients.

namespace {

// One client with one connection at a time, on which it sends its uploads and retries those
// refused or cut off. Act runs once a tick and again when a message reaches the connection, so it
// must be able to run several times at the same moment.
class HonestClient final : public Peer {
 public:
  struct Item {
    int upload = -1;
    HonestUpload plan;
    int req = -1;
    Duration retry_at{};
    bool done = false;
  };

  HonestClient(Proto proto, Link link, std::string who, std::vector<Item> items)
      : proto_(proto), link_(link), who_(std::move(who)), items_(std::move(items)) {}

  void Act(World& w) override {
    const Duration now = w.Now();
    for (auto& it : items_) {
      if (it.done || it.req < 0) continue;
      switch (w.State(it.req)) {
        case Seen::kOpen:
          break;
        case Seen::kServed:
        // An upload told to yield is not tried again, for the run has already recorded it as
        // failed. Refused and closed ones go back to waiting and open a new request later, under
        // their first bound.
        case Seen::kEnded:
          it.done = true;
          break;
        case Seen::kRefused:
        case Seen::kClosed:
          it.req = -1;
          it.retry_at = now + kRetry;
          break;
      }
    }
    if (std::all_of(items_.begin(), items_.end(), [](const Item& it) { return it.done; })) return;
    // The loop above has by now cleared the requests of a lost connection, as their states are no
    // longer open, so what follows opens them anew on the next one.
    if (conn_ < 0 || !w.Connected(conn_)) {
      if (now < reconnect_at_) return;
      conn_ = w.Connect(proto_, link_, who_);
      if (conn_ < 0) {
        reconnect_at_ = now + kRetry;
        return;
      }
      // The reaction belongs to a single connection, so it has to be set again after every
      // reconnect.
      w.React(conn_, this);
    }
    if (proto_ == Proto::kHttp1) {
      // HTTP/1.1 takes the uploads in the order given, and one that waits for its start or a retry
      // holds back those behind it. The search finds something because the client returned earlier
      // if everything was done.
      auto cur =
          std::find_if(items_.begin(), items_.end(), [](const Item& it) { return !it.done; });
      if (cur->req < 0) {
        if (now < cur->plan.start || now < cur->retry_at) return;
        cur->req = w.Open(conn_, SpecOf(*cur));
      }
      if (cur->req >= 0) w.Send(cur->req, cur->plan.size - w.Sent(cur->req), true);
      return;
    }
    for (auto& it : items_) {
      if (it.done || it.req >= 0 || now < it.plan.start || now < it.retry_at) continue;
      // At the limit of streams Open returns -1, which leaves the upload unopened, and the next
      // call tries again.
      it.req = w.Open(conn_, SpecOf(it));
    }
    // The link is shared among the streams, in turns.
    const std::size_t n = items_.size();
    for (std::size_t k = 0; k < n; ++k) {
      // The first stream served can use up the link's credit, so the starting place moves on with
      // each call. With three uploads and turn_ at 1 the order is 1, 2, 0.
      Item& it = items_[(turn_ + k) % n];
      if (it.done || it.req < 0 || w.State(it.req) != Seen::kOpen) continue;
      w.Send(it.req, it.plan.size - w.Sent(it.req), true);
    }
    ++turn_;
  }

 private:
  Spec SpecOf(const Item& it) const {
    Spec s;
    s.head = proto_ == Proto::kHttp1 ? 600 : 300;
    if (it.plan.announced) s.length = it.plan.size;
    s.serve = it.plan.serve;
    s.upload = it.upload;
    return s;
  }

  Proto proto_;
  Link link_;
  std::string who_;
  std::vector<Item> items_;
  int conn_ = -1;
  Duration reconnect_at_{};
  std::size_t turn_ = 0;
};

}  // namespace

void AddHonestClient(World& world, Proto proto, Link link, std::vector<HonestUpload> uploads,
                     std::string who) {
  // The total is needed before the first upload is followed, because uploads on one link delay one
  // another. With 2 MiB and 6 MiB at 4 MiB/s, both get 2 s of link time in their bounds.
  std::uint64_t total = 0;
  for (const auto& u : uploads) total += u.size;
  std::vector<HonestClient::Item> items;
  for (const auto& plan : uploads) {
    Upload u;
    u.who = who;
    u.honest = true;
    u.proto = proto;
    u.link = link;
    u.size = plan.size;
    u.announced = plan.announced;
    u.client_bytes = total;
    HonestClient::Item it;
    it.upload = world.Follow(std::move(u));
    it.plan = plan;
    items.push_back(it);
  }
  world.AddPeer(std::make_unique<HonestClient>(proto, link, std::move(who), std::move(items)));
}

// Attackers.

namespace {

// One request an attacker keeps going: at its link's pace up to `fast`
// bytes, then a byte every `every` (never when zero), up to `size`.
struct Lane {
  Spec spec;
  std::uint64_t size = 0;
  std::uint64_t fast = 0;
  Duration every{};
  std::uint64_t head_rate = 0;  // HTTP/1.1 head bytes a tick, for a slow head
  int req = -1;
  int opened = 0;
  Duration next{};
};

// A peer that keeps its lanes going by plan instead of finishing as soon as it can. It does not
// register for reactions, so Act runs once a tick, which is what makes head_rate a number of bytes
// a tick.
class Attacker : public Peer {
 public:
  Attacker(Proto proto, Link link, std::string who, std::vector<Lane> lanes, Duration start,
           bool again)
      : proto_(proto),
        link_(link),
        who_(std::move(who)),
        lanes_(std::move(lanes)),
        start_(start),
        again_(again) {}

  // Leaves at `at`, and comes back after `back` if it comes again.
  void LeaveAt(Duration at, Duration back) {
    leave_at_ = at;
    back_ = back;
  }
  // Starts only once `ready` says so.
  void After(std::function<bool(const World&)> ready) { ready_ = std::move(ready); }

  // Whether lane `i` has sent its fast part.
  [[nodiscard]] bool Past(const World& w, std::size_t i) const {
    const Lane& l = lanes_[i];
    return l.req >= 0 && w.Sent(l.req) >= l.fast;
  }

  void Act(World& w) override {
    const Duration now = w.Now();
    if (now < start_ || gone_) return;
    if (ready_ && !ready_(w)) return;
    // The condition needs to hold just once. After that it is dropped, and this peer carries on
    // whatever becomes of the one it waited for.
    ready_ = nullptr;
    if (conn_ >= 0 && w.Connected(conn_) && leave_at_ && now >= *leave_at_) {
      w.Close(conn_);
      leave_at_ = now + back_;
      if (!again_) gone_ = true;
      return;
    }
    if (conn_ < 0 || !w.Connected(conn_)) {
      // A peer that does not come again is done once its connection is lost. One that never got a
      // connection still has conn_ at -1 and keeps trying.
      if (conn_ >= 0 && !again_) {
        gone_ = true;
        return;
      }
      if (now < reconnect_at_) return;
      conn_ = w.Connect(proto_, link_, who_);
      if (conn_ < 0) {
        reconnect_at_ = now + kRetry;
        return;
      }
      for (auto& l : lanes_) l.req = -1;
    }
    for (auto& l : lanes_) {
      if (l.req >= 0 && w.State(l.req) != Seen::kOpen) {
        if (!again_) continue;
        l.req = -1;
      }
      if (l.req < 0) {
        // The count tells a lane that has had its request from one that could not open it yet:
        // without coming again, the first is over and the second may still try.
        if (l.opened > 0 && !again_) continue;
        l.req = w.Open(conn_, l.spec);
        if (l.req < 0) continue;
        ++l.opened;
        l.next = now;
      }
      Drive(w, l, now);
    }
  }

 private:
  static void Drive(World& w, Lane& l, Duration now) {
    // HeadSent reports the head as Open clamped it, so a lane's own head size must lie within the
    // limits there, or this branch would never end. Lanes that send their head whole pass it on
    // their first drive.
    if (w.HeadSent(l.req) < l.spec.head) {
      w.SendHead(l.req, l.head_rate);
      return;
    }
    const std::uint64_t sent = w.Sent(l.req);
    if (sent < l.fast) {
      // Called on every tick until the fast part is out, as the link, the window or the buffers
      // may take only some of it. It ends the body only when the fast part is the whole of it.
      w.Send(l.req, l.fast - sent, l.fast == l.size);
      l.next = now + l.every;
      return;
    }
    if (l.every > Duration::zero() && now >= l.next && sent < l.size) {
      w.Send(l.req, 1, sent + 1 == l.size);
      l.next = now + l.every;
    }
  }

  Proto proto_;
  Link link_;
  std::string who_;
  std::vector<Lane> lanes_;
  Duration start_;
  bool again_;
  std::optional<Duration> leave_at_;
  Duration back_{};
  std::function<bool(const World&)> ready_;
  int conn_ = -1;
  Duration reconnect_at_{};
  bool gone_ = false;
};

// One generator feeds all choices, so a mix depends on the order of the draws: a draw added in the
// middle changes everything after it for the same seed. The library's distributions may also give
// other values on another standard library.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : gen_(seed) {}
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  // Evenly over the orders of magnitude.
  double LogUniform(double lo, double hi) { return std::exp(Uniform(std::log(lo), std::log(hi))); }
  bool Chance(double p) { return Uniform(0, 1) < p; }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  std::uint64_t Size(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(gen_);
  }
  Duration Time(double lo, double hi) { return Seconds(Uniform(lo, hi)); }

 private:
  std::mt19937 gen_;
};

// BuildMix makes these from integers, so the order matters: 0 to 5, kSilent to kLeave, are the
// kinds it uses in large numbers of one kind. A kind added or moved here also concerns kAttacks
// and those ranges.
enum class Attack {
  kSilent,
  kTrickle,
  kFirstPart,
  kSlowsDown,
  kSlowHead,
  kLeave,
  kNearDone,
  kStreamFlood,
  kLiveHolder,
};
constexpr int kAttacks = 9;
// What the attackers of one mix send at full pace in all.
constexpr std::uint64_t kAttackersPaced = 512 * kMiB;

const char* Name(Attack a) {
  switch (a) {
    case Attack::kSilent:
      return "silent";
    case Attack::kTrickle:
      return "trickle";
    case Attack::kFirstPart:
      return "first-part";
    case Attack::kSlowsDown:
      return "slows-down";
    case Attack::kSlowHead:
      return "slow-head";
    case Attack::kLeave:
      return "leave";
    case Attack::kNearDone:
      return "near-done";
    case Attack::kStreamFlood:
      return "stream-flood";
    case Attack::kLiveHolder:
      return "live-holder";
  }
  return "?";
}

// Adds one attacker of `kind`; the connections it uses at once. Its fast
// parts come out of `paced`: attackers that pour gigabytes at full pace
// only make the honest bounds long, not the budget's work harder.
int AddAttacker(World& world, Rng& rng, Attack kind, Mix& mix, std::uint64_t& paced) {
  const std::uint64_t max_body = world.limits().max_body;
  // Takes what it can from the shared allowance: with 200 MiB left, a wish for 300 MiB gets 200
  // MiB and the next gets nothing. A fast part may therefore be zero.
  const auto fast_part = [&paced](std::uint64_t want) {
    const std::uint64_t got = std::min(want, paced);
    paced -= got;
    return got;
  };
  const bool again = rng.Chance(0.5);
  Proto proto = rng.Chance(0.5) ? Proto::kHttp1 : Proto::kHttp2;
  // Drawn on a logarithmic scale, about half the links are slower than 10 MiB/s, the middle
  // between 1 and 100 in orders of magnitude.
  Link link{rng.Time(0, 0.1), rng.LogUniform(1.0 * kMiB, 100.0 * kMiB)};
  const Duration start = rng.Time(0, 20);
  const auto body = [&](std::uint64_t size, bool announce) {
    Lane l;
    l.spec.head = rng.Size(100, 2000);
    if (announce) l.spec.length = size;
    l.spec.serve = rng.Time(0, 0.5);
    l.size = size;
    return l;
  };
  const std::uint64_t size = rng.Chance(0.7) ? max_body : rng.Size(0, max_body);
  Lane l = body(size, rng.Chance(0.6));
  std::ostringstream what;
  int conns = 1;
  std::vector<Lane> lanes;
  std::unique_ptr<Attacker> second;
  switch (kind) {
    case Attack::kSilent:
      break;
    case Attack::kTrickle:
      l.every = rng.Chance(0.5) ? 10s : rng.Time(0.003, 0.1);
      what << " a byte every " << Num(Secs(l.every), 3) << " s";
      break;
    case Attack::kFirstPart:
      // `every` stays zero, so nothing follows the first part, and a larger body stays open
      // without another byte.
      l.fast = std::min(l.size, kFirstBodyBytes);
      break;
    case Attack::kSlowsDown:
      l.fast = fast_part(rng.Size(0, l.size * 9 / 10));
      l.every = 1s;
      what << " fast to " << Bytes(l.fast);
      break;
    case Attack::kSlowHead:
      proto = Proto::kHttp1;
      l.spec.head = rng.Size(16 * kKiB, kHeadLimit);
      l.spec.whole_head = false;
      // A head of 16384 bytes over 60 ticks goes at 273 bytes a tick, over 6000 ticks at 2. The
      // lower limit of one keeps the division from giving zero, with which the head would never
      // move.
      l.head_rate = std::max<std::uint64_t>(1, l.spec.head / rng.Size(60, 6000));
      what << " head of " << Bytes(l.spec.head);
      break;
    case Attack::kLeave:
      l.fast = fast_part(l.size);
      break;
    case Attack::kNearDone: {
      // The last 60 KiB are kept out of the allowance and sent a byte at a time. A draw of 10 MiB
      // gives a fast part of 10 MiB less 60 KiB; with the allowance used up, the body is just the
      // 60 KiB and has no fast part.
      l = body(60 * kKiB + fast_part(rng.Size(4 * kMiB, max_body) - 60 * kKiB), true);
      l.fast = l.size - 60 * kKiB;
      l.every = 20s;
      what << " fast to " << Bytes(l.fast) << " of " << Bytes(l.size)
           << ", then a fast body on another connection";
      Lane fast = body(fast_part(rng.Size(kMiB, max_body)), rng.Chance(0.5));
      fast.fast = fast.size;
      conns = 2;
      second = std::make_unique<Attacker>(
          rng.Chance(0.5) ? Proto::kHttp1 : Proto::kHttp2,
          Link{rng.Time(0, 0.1), rng.LogUniform(1.0 * kMiB, 100.0 * kMiB)}, "near-done's second",
          std::vector<Lane>{fast}, start, false);
      break;
    }
    case Attack::kStreamFlood:
    case Attack::kLiveHolder: {
      proto = Proto::kHttp2;
      lanes.clear();
      for (std::size_t s = 0; s < kMaxStreams; ++s) {
        // The size is above the first part, so these streams have bytes left to send after it, and
        // with `every` at zero they never send them.
        Lane f = body(rng.Chance(0.7) ? max_body : rng.Size(kFirstBodyBytes + 1, max_body),
                      rng.Chance(0.6));
        f.fast = kFirstBodyBytes;
        lanes.push_back(f);
      }
      if (kind == Attack::kLiveHolder) {
        lanes[0] = body(max_body, true);
        lanes[0].fast = kFirstBodyBytes + fast_part(rng.Size(0, max_body - 2 * kMiB));
        lanes[0].every = 10s;
        what << " fast to " << Bytes(lanes[0].fast) << ", then a byte every 10 s";
      }
      what << ", " << kMaxStreams << " streams";
      break;
    }
  }
  if (lanes.empty()) lanes.push_back(l);
  // The two kinds that fill a connection with streams always come again, so a stream that the
  // server ends is replaced and the pressure lasts for the whole run.
  const bool reopen = again || kind == Attack::kStreamFlood || kind == Attack::kLiveHolder;
  auto a = std::make_unique<Attacker>(proto, link, Name(kind), std::move(lanes), start, reopen);
  if (kind == Attack::kLeave) {
    a->LeaveAt(start + rng.Time(0, 60), rng.Time(0, 5));
    what << " leaves";
  }
  std::ostringstream line;
  line << Name(kind) << " " << LinkText(proto, link) << " from " << Num(Secs(start)) << " s, "
       << Bytes(l.size) << (l.spec.length ? " announced" : " unannounced") << what.str()
       << (reopen ? ", comes again" : "");
  mix.attackers.push_back(line.str());
  if (second) {
    // The plain pointer stays good because the world takes over the object itself, which does not
    // move when its owner does. The holder is also added first, so within a tick it acts before
    // the one that watches it.
    const Attacker* holder = a.get();
    second->After([holder](const World& w) { return holder->Past(w, 0); });
  }
  world.AddPeer(std::move(a));
  if (second) world.AddPeer(std::move(second));
  return conns;
}

HonestUpload HonestPlan(Rng& rng, std::uint64_t max_body, double from) {
  HonestUpload u;
  // 30% of the uploads are at most 64 KiB, 56% (0.7 * 0.8) reach up to 8 MiB, and the other 14% go
  // up to the largest body, which therefore has to be at least 8 MiB for the draw to be valid.
  u.size = rng.Chance(0.3)   ? rng.Size(0, 64 * kKiB)
           : rng.Chance(0.8) ? rng.Size(64 * kKiB, 8 * kMiB)
                             : rng.Size(8 * kMiB, max_body);
  u.announced = rng.Chance(0.6);
  u.start = rng.Time(from, 60);
  u.serve = rng.Time(0, 0.5);
  return u;
}

}  // namespace

Mix BuildMix(World& world, std::uint32_t seed) {
  Rng rng(seed);
  Mix mix;
  mix.seed = seed;
  const std::uint64_t max_body = world.limits().max_body;
  // Honest clients first: they hold their connections before the
  // attackers fill the rest.
  const int honest = rng.Int(1, 16);
  for (int i = 0; i < honest; ++i) {
    const Proto proto = rng.Chance(0.5) ? Proto::kHttp1 : Proto::kHttp2;
    const Link link{rng.Time(0, 0.1), rng.LogUniform(1.0 * kMiB, 100.0 * kMiB)};
    std::vector<HonestUpload> uploads;
    const int n = rng.Chance(0.3) ? rng.Int(2, 4) : 1;
    for (int k = 0; k < n; ++k) uploads.push_back(HonestPlan(rng, max_body, 0));
    AddHonestClient(world, proto, link, std::move(uploads), "client " + std::to_string(i));
  }
  // Room left for the attackers, with a margin for connections on their
  // way out.
  int room = world.limits().max_connections - 2 * honest - 16;
  std::uint64_t paced = kAttackersPaced;
  const auto add = [&](Attack kind) {
    // One addition can use two connections, so it stops while two would no longer fit and the
    // count cannot fall below zero.
    if (room < 2) return;
    room -= AddAttacker(world, rng, kind, mix, paced);
  };
  // Shape 0 has no branch below: the honest clients then run by themselves.
  const int shape = rng.Int(0, 3);
  if (shape == 1) {
    // Many connections of one old kind.
    const auto kind = static_cast<Attack>(rng.Int(0, 5));
    const int n = rng.Int(1, room);
    for (int i = 0; i < n; ++i) add(kind);
  } else if (shape == 2) {
    for (int k = 0; k < kAttacks; ++k) {
      const auto kind = static_cast<Attack>(k);
      const bool streams = kind == Attack::kStreamFlood || kind == Attack::kLiveHolder;
      // The kinds that open a full set of streams on one connection come in small numbers, as one
      // of them already makes kMaxStreams requests.
      const int n = rng.Int(0, streams ? 4 : 40);
      for (int i = 0; i < n; ++i) add(kind);
    }
  } else if (shape == 3) {
    for (int i = rng.Int(0, 8); i > 0; --i) add(Attack::kNearDone);
    for (int i = rng.Int(0, 12); i > 0; --i) add(Attack::kStreamFlood);
    for (int i = rng.Int(0, 8); i > 0; --i) add(Attack::kLiveHolder);
  }
  return mix;
}

}  // namespace common::server::detail::model
