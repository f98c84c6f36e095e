// Uploads that must all be answered.

#include "attack.hpp"
#include "attacks.hpp"

namespace hostile {

constexpr int kUploaders = 8;
constexpr std::size_t kChunkedSize = 40 * kMiB;
constexpr std::size_t kAnnouncedSize = 60'000'000;

// Eight chunked uploads of 40 MiB, 256 KiB of each in turn.
std::string UploadsChunked(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, true, kChunkedSize)));
  up.Run(Clock::now() + kUploadTime);
  return UploadGoal(c, up.Results());
}

// Eight uploads that announce 60 MB each, at once.
std::string UploadsAnnounced(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, false, kAnnouncedSize)));
  up.Run(Clock::now() + kUploadTime);
  return UploadGoal(c, up.Results());
}

// Four unannounced 40 MiB and four announced 60 MB uploads, half of each on
// HTTP/1.1 and half on HTTP/2: the two unannounced HTTP/2 ones share a
// connection, the announced ones have one each.
std::string UploadsMixed(const AttackContext& c) {
  return UploadGoal(
      c,
      RunUploads(c,
                 {NewUpload(false, true, kChunkedSize), NewUpload(false, true, kChunkedSize),
                  NewUpload(false, false, kAnnouncedSize), NewUpload(false, false, kAnnouncedSize)},
                 {{NewUpload(true, true, kChunkedSize), NewUpload(true, true, kChunkedSize)},
                  {NewUpload(true, false, kAnnouncedSize)},
                  {NewUpload(true, false, kAnnouncedSize)}},
                 Clock::now() + kUploadTime));
}

// Two unannounced 40 MiB bodies on one HTTP/2 connection at once.
std::string H2TwoStreams(const AttackContext& c) {
  std::vector<Upload> uploads(2, NewUpload(true, true, kChunkedSize));
  H2Uploads(c, uploads, Clock::now() + kUploadTime);
  return UploadGoal(c, uploads);
}

constexpr int kHolders = 4;
constexpr auto kHolding = 50s;

// An upload of one body on its own connection; true when answered as the
// goal counts it.
bool HonestUpload(const AttackContext& c, std::size_t size, Upload& out) {
  H1Uploads up(c, {NewUpload(false, false, size)});
  up.Run(Clock::now() + kHonestTime);
  out = up.Results().front();
  return Answered(out, c.target);
}

// Four connections announce the largest body and send one byte of it; an
// honest client uploads 1 MiB, then 60 MB, while they hold.
std::string AnnouncedHolders(const AttackContext& c) {
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> holders;
  for (int i = 0; i < kHolders; ++i) holders.push_back(std::make_unique<Conn>());
  std::atomic<int> holding{0};
  Parallel(kHolders, kHolders, [&](int i) {
    Conn& h = *holders[static_cast<std::size_t>(i)];
    const auto deadline = Clock::now() + kConnectTime;
    if (h.Tls(c.target.port, c.tls, "http/1.1", deadline) &&
        h.Send(UploadHead(c.target, kHeld) + "u", deadline)) {
      ++holding;
    }
  });
  Upload small, large;
  if (!HonestUpload(c, kMiB, small)) c.Miss("1 MiB upload not answered within 45 s");
  if (!HonestUpload(c, kAnnouncedSize, large)) c.Miss("60 MB upload not answered within 45 s");
  // The holders stay at least as long as the honest client.
  Hold(c, start + kHolding - Clock::now());
  int open = 0;
  std::map<int, int> answers;
  for (auto& h : holders) {
    std::string in;
    const int got = h->Recv(in, 0ms);
    open += got >= 0 && !h->PeerClosed() ? 1 : 0;
    if (!in.empty()) ++answers[in.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(in.c_str() + 9) : 0];
  }
  std::string statuses;
  for (const auto& [s, n] : answers) {
    statuses += " " + std::to_string(s) + "x" + std::to_string(n);
  }
  char out[300];
  std::snprintf(out, sizeof out,
                "%d holders announced 64 MiB and sent 1 byte (%d connected); after %.0f s %d "
                "still open, their answers:%s",
                kHolders, holding.load(), Seconds(Clock::now() - start), open,
                statuses.empty() ? " none" : statuses.c_str());
  return out + ("\n     " + Describe(small)) + ("\n     " + Describe(large));
}

constexpr std::size_t kLeaveAt = 30 * kMiB;
constexpr auto kLeaveStall = 3s;  // the server has stopped reading them
constexpr auto kLeaveSend = 30s;
constexpr auto kGiveBack = 45s;

// Eight chunked uploaders send up to 30 MiB of their 40 as far as the
// server reads, then close; the server must give back what they held and
// then take a 60 MB upload.
std::string UploadersLeave(const AttackContext& c) {
  H1Uploads up(c, std::vector<Upload>(kUploaders, NewUpload(false, true, kChunkedSize, kLeaveAt)));
  const auto start = Clock::now();
  up.Run(start + kLeaveSend, kLeaveStall);
  const double send_s = Seconds(Clock::now() - start);
  std::size_t total = 0, least = kChunkedSize, most = 0;
  for (const auto& u : up.Results()) {
    total += u.sent;
    least = std::min(least, u.sent);
    most = std::max(most, u.sent);
  }
  const long fds_held = OpenDescriptors(c.pid);
  const long rss_held = testsupport::StatusField(c.pid, "VmRSS");
  up.Close();
  const auto closed = Clock::now();
  double fds_back = -1, rss_back = -1;
  long fds = -1, rss = -1;
  while (Clock::now() - closed < kGiveBack && !c.gone && (fds_back < 0 || rss_back < 0)) {
    fds = OpenDescriptors(c.pid);
    rss = testsupport::StatusField(c.pid, "VmRSS");
    if (fds_back < 0 && fds >= 0 && fds <= c.idle_fds + kFdSlack) {
      fds_back = Seconds(Clock::now() - closed);
    }
    if (rss_back < 0 && rss >= 0 && Mib(rss - c.idle.rss_kib) <= kSettleGoalMib) {
      rss_back = Seconds(Clock::now() - closed);
    }
    std::this_thread::sleep_for(100ms);
  }
  if (fds_back < 0) c.Miss("descriptors not back within 45 s of the close");
  if (rss_back < 0) c.Miss("VmRSS not back within 45 s of the close");
  Upload after;
  if (!HonestUpload(c, kAnnouncedSize, after)) c.Miss("60 MB upload after the close");
  const auto back = [](double s, long figure, const char* unit) {
    char b[80];
    if (s >= 0) {
      std::snprintf(b, sizeof b, "back in %.1f s", s);
    } else {
      std::snprintf(b, sizeof b, "still %ld%s after 45 s", figure, unit);
    }
    return std::string(b);
  };
  const double mib = static_cast<double>(kMiB);
  char out[500];
  std::snprintf(
      out, sizeof out,
      "%d chunked uploaders sent %.1f MiB in %.1f s (each %.1f to %.1f MiB of %.0f), then "
      "closed; descriptors %ld at the close (idle %ld), %s; VmRSS %+.1f MiB over idle at the "
      "close, %s",
      kUploaders, static_cast<double>(total) / mib, send_s, static_cast<double>(least) / mib,
      static_cast<double>(most) / mib, static_cast<double>(kLeaveAt) / mib, fds_held, c.idle_fds,
      back(fds_back, fds, "").c_str(), Mib(rss_held - c.idle.rss_kib),
      back(rss_back, rss < 0 ? -1 : static_cast<long>(Mib(rss - c.idle.rss_kib)), " MiB over")
          .c_str());
  return out + ("\n     then " + Describe(after));
}

}  // namespace hostile
