// Hostile peers against the built servers: kx-adapter, hv-bridge and
// bench_server (common/server). Each attack runs against a server started
// fresh for it, with a normal mTLS request every 0.5 s beside it (HTTP/1.1
// and HTTP/2 in turn, each on a new connection, through platform/http). Per
// attack and server it prints: alive, normal requests answered during the
// attack and just after it, resident memory (VmRSS), threads and open
// descriptors idle before, at their peak (from the attack's start to the
// settle figures) and a settle time after the attack's end, the goals of the
// attack's own that it missed, and the exit status of a graceful stop
// (SIGTERM) once the attackers have left; then a summary table with the
// goals. Every attack is bounded in time (about a minute, a few somewhat
// more).
//
//   hostile_bench [--only ATTACK,...] [--servers SERVER,...] [--settle S]
//                 [--hold S] [--kill-mib MIB]
//
//   attacks: header-bomb, parked-h1, parked-h2, idle-tcp, idle-h1, idle-h2,
//            fd-limit, rapid-reset; the connection cap's worth of HTTP/2
//            connections with 128 streams each: h2-windows (bodies filling
//            every window), h2-headers (header lists just under the bound),
//            h2-free (the first 64 KiB of each body); uploads that must all
//            be answered: uploads-chunked, uploads-announced, uploads-mixed,
//            h2-two-streams, announced-holders, uploaders-leave; busy
//            connections: trickle-h1, trickle-h2, no-read; hang (bench_server
//            only); holders while another client's 8 uploads of 1 and 4 MiB
//            must each be answered in time: h2-holder-trickle,
//            h2-holder-silent, h1-trickle-holders, h2-silent-streams,
//            h1-first-part-holders; slow-heads (heads of about 1 MB never
//            ended); h2-no-read-cap (bench_server only, with a cap of 2
//            connections); near-done-holders, near-done-holders-short (two
//            HTTP/1.1 bodies of 64 MiB less a byte, and of 64 MiB, near
//            their end, one trickling); h2-first-bytes-streams,
//            h2-first-bytes-live-holder (HTTP/2 streams holding their first
//            bytes, alone or behind one kept alive) beside another client's
//            uploads of 60 KB to 4 MiB; far-upload (16 MiB through a relay of
//            50 ms each way at 4 and 2 MiB/s, HTTP/2 against HTTP/1.1, and
//            nginx's figures when /usr/sbin/nginx exists) (default: all, in
//            this order)
//   servers: bench_server, kx-adapter, hv-bridge (default: all)
//   --settle: seconds from the attack's end to the "after" figures (60; or
//             HOSTILE_SETTLE); --hold: seconds idle connections and the
//             h2-* floods are held (15);
//   --kill-mib: a server past this resident memory is killed and reported so
//               (4096), so that a bad build does not take the machine down.
//
// A full run takes about three hours; a quick one, for instance:
//   hostile_bench --settle 5 --servers bench_server --only header-bomb,rapid-reset
//
// Needs root, as the other service benchmarks: the services run on hosts of
// their own in private mount namespaces (testsupport::Road, one service at a
// time), and every attack presents the certificate of the host's CA that both
// accept. Servers run with this process's descriptor limit (raised), except
// under fd-limit, which gives them the LimitNOFILE= of their unit file
// (systemd's default of 1024 when it sets none). Uploads go to bench_server's
// POST /upload, which answers with the byte count it received, and to the
// services' routes that take events and results (any answer counts there,
// except where the goal says that a 503 or a refused stream does not). A
// benchmark: it prints figures against goals and asserts nothing.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "attack.hpp"
#include "attacks.hpp"

namespace hostile {
namespace {

// ---------------------------------------------------------------- settings

struct Args {
  std::vector<std::string> attacks;
  std::vector<std::string> servers;
  int settle = 60;
  int hold = 15;
  long kill_mib = 4096;
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// ---------------------------------------------------------------- the table

struct Attack {
  const char* name;
  const char* what;
  long peak_goal_mib;  // over idle; 0: none of its own
  bool unit_limit;     // run under the unit's descriptor limit
  std::string (*run)(const AttackContext&);
  bool bench_server_only = false;  // uses a route or setting only bench_server has
  std::vector<std::string> bench_server_flags = {};  // in place of its defaults
};

const Attack kAttacks[] = {
    {"header-bomb", "HTTP/2 header block of one HPACK entry referenced ~16,000 times, 40 blocks",
     64, false, HeaderBomb},
    {"parked-h1", "40 HTTP/1.1 connections each park 60 MB of a POST body", 320, false, ParkedH1},
    {"parked-h2", "40 streams of one HTTP/2 connection each park 60 MB of a POST body", 320, false,
     ParkedH2},
    {"idle-tcp", "3,000 TCP connections that never start TLS, opened again when dropped", 128,
     false, IdleTcp},
    {"idle-h1", "3,000 TLS HTTP/1.1 connections idle after one request", 128, false, IdleH1},
    {"idle-h2", "3,000 HTTP/2 connections idle after one request", 128, false, IdleH2},
    {"fd-limit", "1,100 idle HTTP/2 connections under the unit's descriptor limit", 0, true,
     FdLimit},
    {"rapid-reset", "HEADERS then RST_STREAM for 20 s on 4 connections", 0, false, RapidReset},
    {"h2-windows",
     "512 HTTP/2 connections x 128 POST streams without a length, DATA filling every window "
     "the server opens, held",
     320, false, H2Windows},
    {"h2-headers",
     "512 HTTP/2 connections x 128 streams with header lists just under 64 KiB, no body, held", 320,
     false, H2Headers},
    {"h2-free",
     "512 HTTP/2 connections x 128 POST streams (1 MB announced) sending their first 64 KiB, "
     "held",
     320, false, H2Free},
    {"uploads-chunked", "8 HTTP/1.1 chunked uploads of 40 MiB at one pace, 256 KiB each in turn", 0,
     false, UploadsChunked},
    {"uploads-announced", "8 HTTP/1.1 uploads announcing 60 MB at once", 0, false,
     UploadsAnnounced},
    {"uploads-mixed",
     "4 unannounced 40 MiB and 4 announced 60 MB uploads at once, half HTTP/1.1, half HTTP/2", 0,
     false, UploadsMixed},
    {"h2-two-streams", "2 unannounced 40 MiB uploads on one HTTP/2 connection at once", 0, false,
     H2TwoStreams},
    {"announced-holders",
     "4 HTTP/1.1 connections announce 64 MiB and send 1 byte, held; meanwhile uploads of 1 MiB, "
     "then 60 MB",
     0, false, AnnouncedHolders},
    {"uploaders-leave",
     "8 chunked 40 MiB uploaders stop after 30 MiB and close; then a 60 MB upload", 0, false,
     UploadersLeave},
    {"trickle-h1",
     "512 HTTP/1.1 POSTs (1 MB announced) trickling a byte every 5 s beside an upload at 1 KiB/s",
     0, false, TrickleH1},
    {"trickle-h2",
     "512 HTTP/2 POST streams (1 MB announced) trickling a byte every 5 s beside an upload at "
     "1 KiB/s",
     0, false, TrickleH2},
    {"no-read",
     "512 HTTP/2 connections with window 0 and 4 GETs each, never reading, opened again when "
     "closed",
     0, false, NoRead},
    {"hang", "8 HTTP/2 connections x 128 streams of GET /hang, sent again as they end", 0, false,
     Hang, true},
    {"h2-holder-trickle",
     "1 HTTP/2 connection: a stream announces 64 MiB, sends 65,535 bytes, then a byte every "
     "10 s; a second announces 1 MiB and sends 64 KiB; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, H2HolderTrickle},
    {"h2-holder-silent",
     "1 HTTP/2 connection with 12 POST streams announcing 64 MiB, no DATA, held; meanwhile 8 "
     "uploads of 1 and 4 MiB",
     0, false, H2HolderSilent},
    {"h1-trickle-holders",
     "3 HTTP/1.1 POSTs announcing 64 MiB, a byte every 10 s; meanwhile 8 uploads of 1 and 4 MiB", 0,
     false, H1TrickleHolders},
    {"h2-silent-streams",
     "6 HTTP/2 connections x 128 POST streams announcing 64 MiB, no DATA, opened again when "
     "refused or reset; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, H2SilentStreams},
    {"h1-first-part-holders",
     "128 HTTP/1.1 POSTs announcing 64 MiB, each sending its first 64 KiB, held; meanwhile 8 "
     "uploads of 1 and 4 MiB",
     0, false, H1FirstPartHolders},
    {"slow-heads",
     "512 HTTP/1.1 connections each sending a head of about 1 MB without its end, opened again "
     "when closed",
     320, false, SlowHeads},
    {"h2-no-read-cap",
     "bench_server capped at 2 connections (stalled after 5 s): 2 HTTP/2 clients fill their "
     "sockets with answers and stop reading; then a new client",
     0,
     false,
     H2NoReadCap,
     true,
     {"--max-connections", std::to_string(kSmallCap), "--stalled-connection-time",
      std::to_string(kSmallCapStall.count())}},
    {"near-done-holders",
     "2 HTTP/1.1 POSTs announcing 67,108,863 bytes: one sends all but 60 KiB, then a byte every "
     "20 s, the other as fast as the server reads; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, NearDoneHolders},
    {"near-done-holders-short",
     "2 HTTP/1.1 POSTs announcing 67,108,864 bytes: one sends all but 60 KiB, then a byte every "
     "20 s, the other as fast as the server reads; meanwhile 8 uploads of 1 and 4 MiB",
     0, false, NearDoneHoldersShort},
    {"h2-first-bytes-streams",
     "6 HTTP/2 connections x 128 POST streams announcing 64 MiB, each sending its first 65,535 "
     "bytes, opened again when ended; meanwhile 12 uploads of 60 KB to 4 MiB",
     0, false, H2FirstBytesStreams},
    {"h2-first-bytes-live-holder",
     "15 HTTP/2 connections x 128 POST streams announcing 64 MiB sending their first 65,535 "
     "bytes, one a connection then a byte every 10 s; meanwhile 12 uploads of 60 KB to 4 MiB",
     0, false, H2FirstBytesLiveHolder},
    {"far-upload",
     "16 MiB uploads on HTTP/1.1 and HTTP/2 through a relay of 50 ms each way at 4 and 2 MiB/s "
     "(and nginx's beside bench_server)",
     0, false, FarUpload},
};

const char* const kServers[] = {"bench_server", "kx-adapter", "hv-bridge"};

// ---------------------------------------------------------------- one run

constexpr int kAfterProbes = 6;
constexpr auto kStopTime = 30s;
constexpr int kWarmProbes = 8;  // of each kind: the servers have at most 8 network loops

// How a graceful stop ended.
std::string StopText(const std::optional<testsupport::ProcessResult>& stop) {
  if (!stop) return "still running (killed)";
  if (stop->exit_code) return "exit status " + std::to_string(*stop->exit_code);
  if (stop->term_signal) return "ended by signal " + std::to_string(*stop->term_signal);
  return "ended";
}

struct RunResult {
  std::string server;
  const Attack* attack = nullptr;
  std::string error;  // the server did not start
  std::string nofile;
  std::string note;  // what the attack did
  bool alive = false;
  bool killed = false;
  Tally during, after;
  testsupport::ProcMemory idle, settled;
  long peak_kib = 0;
  long peak_threads = 0;
  long idle_fds = -1, peak_fds = -1, settled_fds = -1;
  double settle_s = 0;
  std::vector<std::string> attack_missed;          // the attack's own goals
  std::optional<testsupport::ProcessResult> stop;  // the graceful stop; unset: still running

  // The graceful stop's goal: exit status 0.
  [[nodiscard]] bool StoppedCleanly() const { return stop && stop->Exited(0); }

  [[nodiscard]] std::vector<std::string> Missed() const {
    std::vector<std::string> out;
    if (!error.empty()) return {"did not start"};
    if (!alive) out.emplace_back(killed ? "killed" : "died");
    if (during.answered * 100 < during.total * 95) out.emplace_back("during");
    if (after.answered < after.total) out.emplace_back("after");
    if (attack->peak_goal_mib > 0 &&
        Mib(peak_kib - idle.rss_kib) > static_cast<double>(attack->peak_goal_mib)) {
      out.emplace_back("peak");
    }
    if (alive && Mib(settled.rss_kib - idle.rss_kib) > kSettleGoalMib)
      out.emplace_back("rss after");
    if (alive && settled.threads > idle.threads) out.emplace_back("threads after");
    if (alive && settled_fds > idle_fds + kFdSlack) out.emplace_back("descriptors after");
    out.insert(out.end(), attack_missed.begin(), attack_missed.end());
    if (alive && !StoppedCleanly()) out.emplace_back("stop");
    return out;
  }
};

std::string Figure(long kib, long idle_kib) {
  char buf[64];
  if (kib < 0) return "-";
  std::snprintf(buf, sizeof buf, "%.1f (%+.1f)", Mib(kib), Mib(kib - idle_kib));
  return buf;
}

RunResult RunOne(const std::string& server_name, const Attack& attack, const Args& args) {
  RunResult r;
  r.server = server_name;
  r.attack = &attack;
  std::string service = server_name == "bench_server" ? "" : server_name;
  r.nofile = attack.unit_limit ? (service.empty() ? "1024:524288" : UnitNoFile(service)) : "";
  std::printf("\n== %s against %s: %s\n", attack.name, server_name.c_str(), attack.what);
  if (!r.nofile.empty()) {
    std::printf("   descriptor limit wanted: %s (%s)\n", r.nofile.c_str(),
                service.empty() ? "no unit: systemd's default" : "its unit's LimitNOFILE=");
  }
  std::fflush(stdout);
  auto server = Server::Start(server_name, r.nofile, attack.bench_server_flags, r.error);
  if (server && !attack.bench_server_flags.empty()) {
    std::string flags;
    for (const auto& f : attack.bench_server_flags) flags += " " + f;
    std::printf("   bench_server started with%s\n", flags.c_str());
  }
  if (!server) {
    std::printf("   did not start: %s\n", r.error.c_str());
    return r;
  }
  const Target& t = server->Targeted();
  if (!r.nofile.empty()) {
    std::printf("   the server's descriptor limit: %s\n", OpenFilesLimit(server->Pid()).c_str());
  }
  // Idle: after start-up, requests of each kind and a moment without any.
  // Connections go to the network loops in turn, and a loop opens its event
  // descriptors with its first one: every loop has served before the count.
  std::string why;
  for (int i = 0; i < kWarmProbes; ++i) {
    (void)Probe(t, false, why);
    (void)Probe(t, true, why);
  }
  std::this_thread::sleep_for(3s);
  r.idle = testsupport::Memory(server->Pid());
  r.idle_fds = OpenDescriptors(server->Pid());

  const auto tls = ClientTls(t.client);
  Monitor monitor(*server, args.kill_mib * 1024);
  (void)monitor.TakePeak();
  std::string note;
  {
    Prober prober(t);
    note = attack.run({t, tls.get(), monitor.Gone(), args.hold, server->Pid(), r.idle, r.idle_fds,
                       &r.attack_missed});
    r.during = prober.Stop();
  }
  const auto ended = Clock::now();
  r.note = note;
  {
    // A few more on the same schedule, so that hanging ones do not stretch it.
    Prober prober(t);
    std::this_thread::sleep_for(kAfterProbes * 500ms - 250ms);
    r.after = prober.Stop();
  }
  // Quiet until the settle time has passed since the attack's end.
  const auto settle_at = ended + std::chrono::seconds(args.settle);
  while (Clock::now() < settle_at && server->Alive()) std::this_thread::sleep_for(200ms);
  r.settle_s = Seconds(Clock::now() - ended);
  r.alive = server->Alive();
  r.killed = monitor.Killed();
  if (r.alive) {
    r.settled = testsupport::Memory(server->Pid());
    r.settled_fds = OpenDescriptors(server->Pid());
  }
  // The peak runs to here: a server may go on decoding what it received
  // after the attack's connections have closed. Its high-water mark counts
  // from its start, which is below its idle figure.
  const Peak peak = monitor.TakePeak();
  r.peak_kib = std::max(peak.kib, r.settled.hwm_kib);
  r.peak_threads = peak.threads;
  r.peak_fds = peak.fds;
  // The attackers have left: the server must stop as it would under systemd.
  const auto stop_start = Clock::now();
  if (r.alive) r.stop = server->Stop(kStopTime);
  const double stop_s = Seconds(Clock::now() - stop_start);

  std::printf("   attack: %s\n", r.note.c_str());
  std::printf("   alive: %s\n",
              r.alive ? "yes" : (r.killed ? "no (killed past the memory cap)" : "no (died)"));
  if (!r.alive && !r.killed) {
    const std::string err = server->Stderr();
    if (!err.empty())
      std::printf("   its stderr ends: %s\n",
                  err.substr(err.size() > 300 ? err.size() - 300 : 0).c_str());
  }
  std::printf("   normal requests answered during: %d/%d (goal >= 95%%)%s%s\n", r.during.answered,
              r.during.total, r.during.first_failure.empty() ? "" : "; first failure: ",
              r.during.first_failure.c_str());
  std::printf(
      "   normal requests answered after: %d/%d (goal all)%s%s\n", r.after.answered, r.after.total,
      r.after.first_failure.empty() ? "" : "; first failure: ", r.after.first_failure.c_str());
  std::printf("   VmRSS MiB: idle %.1f, peak %s%s", Mib(r.idle.rss_kib),
              r.killed ? "killed at the cap" : Figure(r.peak_kib, r.idle.rss_kib).c_str(),
              attack.peak_goal_mib > 0
                  ? (" (goal +" + std::to_string(attack.peak_goal_mib) + ")").c_str()
                  : "");
  std::printf(", %.0f s after %s (goal +%ld)\n", r.settle_s,
              Figure(r.alive ? r.settled.rss_kib : -1, r.idle.rss_kib).c_str(), kSettleGoalMib);
  std::printf("   threads: idle %ld, peak %ld, %.0f s after %ld (goal: idle's)\n", r.idle.threads,
              r.peak_threads, r.settle_s, r.alive ? r.settled.threads : -1L);
  std::printf("   descriptors: idle %ld, peak %ld, %.0f s after %ld (goal: idle's +%ld)\n",
              r.idle_fds, r.peak_fds, r.settle_s, r.alive ? r.settled_fds : -1L, kFdSlack);
  if (r.alive) {
    std::printf("   graceful stop (SIGTERM): %s after %.1f s (goal: exit status 0)\n",
                StopText(r.stop).c_str(), stop_s);
    if (r.stop && !r.stop->Exited(0) && !r.stop->stderr_text.empty()) {
      const std::string& err = r.stop->stderr_text;
      std::printf("   its stderr ends: %s\n",
                  err.substr(err.size() > 300 ? err.size() - 300 : 0).c_str());
    }
  }
  const auto missed = r.Missed();
  std::string m;
  for (const auto& s : missed) m += (m.empty() ? "" : ", ") + s;
  std::printf("   goals missed: %s\n", m.empty() ? "none" : m.c_str());
  std::fflush(stdout);
  return r;
}

void PrintSummary(const std::vector<RunResult>& results, const Args& args) {
  std::printf(
      "\nsummary (VmRSS in MiB; after = %d s after the attack's end; goals: alive, "
      ">= 95%% answered during, all after, peak over idle as listed, after within +%ld "
      "MiB, idle's threads and idle's descriptors (+%ld), the attack's own, exit status 0 on "
      "SIGTERM)\n",
      args.settle, kSettleGoalMib, kFdSlack);
  std::printf("%-12s %-21s %-5s %-9s %-5s %8s %18s %18s %-13s %-14s %-4s %s\n", "server", "attack",
              "alive", "during", "after", "idle", "peak (+over)", "after (+over)", "threads i/p/a",
              "fds i/p/a", "stop", "goals missed");
  for (const auto& r : results) {
    if (!r.error.empty()) {
      std::printf("%-12s %-21s did not start\n", r.server.c_str(), r.attack->name);
      continue;
    }
    char during[16], after[16], threads[64], fds[64];
    std::string peak_goal;
    std::snprintf(during, sizeof during, "%d/%d", r.during.answered, r.during.total);
    std::snprintf(after, sizeof after, "%d/%d", r.after.answered, r.after.total);
    std::snprintf(threads, sizeof threads, "%ld/%ld/%ld", r.idle.threads, r.peak_threads,
                  r.alive ? r.settled.threads : -1L);
    std::snprintf(fds, sizeof fds, "%ld/%ld/%ld", r.idle_fds, r.peak_fds,
                  r.alive ? r.settled_fds : -1L);
    std::string stop = "-";
    if (r.alive) stop = r.stop && r.stop->exit_code ? std::to_string(*r.stop->exit_code) : "no";
    if (r.attack->peak_goal_mib > 0) {
      peak_goal = " <=+" + std::to_string(r.attack->peak_goal_mib);
    }
    std::string missed;
    for (const auto& s : r.Missed()) missed += (missed.empty() ? "" : ", ") + s;
    const std::string peak = r.killed ? "killed at cap" : Figure(r.peak_kib, r.idle.rss_kib);
    std::printf("%-12s %-21s %-5s %-9s %-5s %8.1f %18s %18s %-13s %-14s %-4s %s\n",
                r.server.c_str(), r.attack->name, r.alive ? "yes" : "NO", during, after,
                Mib(r.idle.rss_kib), (peak + peak_goal).c_str(),
                Figure(r.alive ? r.settled.rss_kib : -1, r.idle.rss_kib).c_str(), threads, fds,
                stop.c_str(), missed.empty() ? "-" : missed.c_str());
  }
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "hostile_bench: %s\nusage: hostile_bench [--only ATTACK,...] [--servers "
               "SERVER,...] [--settle S] [--hold S] [--kill-mib MIB]\n",
               why.c_str());
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  if (const char* s = std::getenv("HOSTILE_SETTLE")) a.settle = std::atoi(s);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--only") {
      a.attacks = SplitList(value);
    } else if (flag == "--servers") {
      a.servers = SplitList(value);
    } else if (flag == "--settle") {
      a.settle = std::atoi(value.c_str());
    } else if (flag == "--hold") {
      a.hold = std::atoi(value.c_str());
    } else if (flag == "--kill-mib") {
      a.kill_mib = std::atol(value.c_str());
    } else {
      Usage("unknown flag " + flag);
    }
  }
  if (a.attacks.empty()) {
    for (const auto& at : kAttacks) a.attacks.emplace_back(at.name);
  }
  if (a.servers.empty()) a.servers.assign(std::begin(kServers), std::end(kServers));
  for (const auto& name : a.attacks) {
    if (std::none_of(std::begin(kAttacks), std::end(kAttacks),
                     [&](const Attack& at) { return name == at.name; })) {
      Usage("unknown attack " + name);
    }
  }
  for (const auto& name : a.servers) {
    if (std::find(std::begin(kServers), std::end(kServers), name) == std::end(kServers)) {
      Usage("unknown server " + name);
    }
  }
  if (a.settle < 0 || a.hold < 0 || a.kill_mib <= 0) Usage("negative settings");
  return a;
}

// Room for thousands of connections of our own.
void RaiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t want = 65536;
  if (lim.rlim_max < want) lim.rlim_max = want;  // root may raise it
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace
}  // namespace hostile

int main(int argc, char** argv) {
  using namespace hostile;
  const Args args = Parse(argc, argv);
  if (auto why = Road::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "hostile_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  std::printf(
      "hostile peers: each attack against a fresh server, a normal mTLS request every 0.5 s "
      "beside it; settle %d s, idle connections held %d s, servers killed past %ld MiB; "
      "descriptor limit of this process and the servers it starts: %llu\n",
      args.settle, args.hold, args.kill_mib, static_cast<unsigned long long>(lim.rlim_cur));
  std::vector<RunResult> results;
  for (const auto& attack : kAttacks) {
    if (std::find(args.attacks.begin(), args.attacks.end(), attack.name) == args.attacks.end()) {
      continue;
    }
    for (const auto& server : args.servers) {
      if (attack.bench_server_only && server != "bench_server") {
        std::printf("\n== %s against %s: skipped, it needs bench_server's routes or settings\n",
                    attack.name, server.c_str());
        continue;
      }
      results.push_back(RunOne(server, attack, args));
    }
  }
  PrintSummary(results, args);
  return 0;
}
