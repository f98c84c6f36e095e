// HTTPS load on the project's client core: N threads, each with its own
// keep-alive (m)TLS connection, request one URL for a while and report
// requests per second and latency percentiles. With --cancel it instead
// measures how fast an in-flight request ends once its context is cancelled.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "platform/http/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::http::Client;
using platform::http::Request;

// Defaults for both modes. duration and warmup are in seconds and may be fractional; cancel_after
// is in whole milliseconds. rounds and cancel_after matter only with cancel set.
struct Args {
  std::string url;
  std::string ca;
  std::string cert;
  std::string key;
  int connections = 16;
  double duration = 10;
  double warmup = 1;
  bool http2 = false;
  bool cancel = false;
  int rounds = 50;
  std::chrono::milliseconds cancel_after{20};
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "https_load: %s\n"
               "usage: https_load --url URL --ca FILE [--cert FILE --key FILE]\n"
               "                  [--connections N] [--duration S] [--warmup S] [--http2]\n"
               "       https_load --cancel --url URL --ca FILE [--cert FILE --key FILE]\n"
               "                  [--rounds N] [--cancel-after-ms MS]\n",
               why);
  std::exit(2);
}

// Walks argv once, so a repeated flag keeps its last value. Bad input ends the process through
// Usage with status 2 instead of returning.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Captures i by reference and moves it onto the value, so the loop's own ++i then steps past
    // it: with --url at index 1, value() reads index 2 and the loop resumes at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + flag).c_str());
      return argv[++i];
    };
    if (flag == "--url")
      a.url = value();
    else if (flag == "--ca")
      a.ca = value();
    else if (flag == "--cert")
      a.cert = value();
    else if (flag == "--key")
      a.key = value();
    else if (flag == "--connections")
      a.connections = std::atoi(value().c_str());
    else if (flag == "--duration")
      a.duration = std::atof(value().c_str());
    else if (flag == "--warmup")
      a.warmup = std::atof(value().c_str());
    else if (flag == "--http2")
      a.http2 = true;
    else if (flag == "--cancel")
      a.cancel = true;
    else if (flag == "--rounds")
      a.rounds = std::atoi(value().c_str());
    else if (flag == "--cancel-after-ms")
      a.cancel_after = std::chrono::milliseconds(std::atoi(value().c_str()));
    else
      Usage(("unknown flag " + flag).c_str());
  }
  if (a.url.empty() || a.ca.empty()) Usage("--url and --ca are required");
  // atoi and atof give 0 for text that is not a number, so "--connections abc" is caught here too.
  // A warm-up of 0 is accepted.
  if (a.connections <= 0 || a.duration <= 0 || a.rounds <= 0) Usage("counts must be positive");
  return a;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "https_load: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the one client a run shares. Any certificate or setup error is printed and exits with
// status 1, so callers need no error check.
Client MakeClient(const Args& a) {
  platform::http::ClientOptions o;
  o.tls.system_roots = false;
  o.tls.roots = platform::http::ParseCertificates(ReadAll(a.ca));
  if (!a.cert.empty()) {
    auto pair = platform::http::ParseKeyPair(ReadAll(a.cert), ReadAll(a.key));
    if (!pair) {
      std::fprintf(stderr, "https_load: client certificate: %s\n", pair.error().Text().c_str());
      std::exit(1);
    }
    o.tls.client_cert = *pair;
  }
  o.http_version =
      a.http2 ? platform::http::HttpVersion::kHttp2 : platform::http::HttpVersion::kHttp11;
  // One idle slot per worker, so connections can be kept between requests rather than reopened,
  // which would put handshakes into the latencies.
  o.max_idle = static_cast<std::size_t>(a.connections);
  auto client = Client::New(std::move(o));
  if (!client) {
    std::fprintf(stderr, "https_load: %s\n", client.error().Text().c_str());
    std::exit(1);
  }
  return *client;
}

// Picks the value at rank p * (n - 1), rounded down, without a full sort: for 100 samples and p =
// 0.99, 98.01 becomes index 98, the second largest. Reorders v but keeps its contents, so repeated
// calls on one vector are fine. Returns 0 when empty.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Workers send requests back to back through warm-up and measurement; this thread only flips the
// flags and sleeps. Errors alone do not fail the run: the result is 1 only when no sample was
// recorded.
int RunLoad(const Args& a) {
  Client client = MakeClient(a);
  Request req;
  req.url = a.url;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // Sized before any thread starts and never resized, so each worker can append to its own element
  // without a lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(a.connections));
  std::vector<std::thread> threads;
  std::string first_error;
  std::mutex error_mu;
  for (int t = 0; t < a.connections; ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // workers, which are joined below.
    threads.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        auto r = client.Do(common::Context::Background(), req);
        const auto end = Clock::now();
        if (!r || r->status != 200) {
          // Errors count during warm-up as well, and a failed request adds no latency sample.
          errors.fetch_add(1);
          std::lock_guard lock(error_mu);
          if (first_error.empty()) {
            first_error = r ? "status " + std::to_string(r->status) : r.error().Text();
          }
          continue;
        }
        // Checked after the request ends, so one begun in warm-up but finished inside the window
        // counts with its full latency.
        if (measuring.load(std::memory_order_relaxed)) {
          mine.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(a.warmup));
  // Read after warm-up so that connections opened until then are left out of the difference.
  const auto connections_before = client.Stats().connections;
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(a.duration));
  measuring = false;
  // Uses the measured time, since sleep_for may overrun the requested duration.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto connections_during = client.Stats().connections - connections_before;
  stop = true;
  // After the joins, latencies and first_error can be read without locking.
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  const double count = static_cast<double>(all.size());
  std::printf(
      "requests=%zu seconds=%.2f rps=%.0f p50_us=%.0f p99_us=%.0f errors=%ld "
      "connections=%llu new_connections_while_measuring=%llu\n",
      all.size(), seconds, count / seconds, Percentile(all, 0.50), Percentile(all, 0.99),
      errors.load(), static_cast<unsigned long long>(client.Stats().connections),
      static_cast<unsigned long long>(connections_during));
  if (!first_error.empty())
    std::fprintf(stderr, "https_load: first error: %s\n", first_error.c_str());
  return all.empty() ? 1 : 0;
}

// Each round races one request against a thread that cancels its context. Returns 1 if even one
// round ended in some other way.
int RunCancel(const Args& a) {
  Client client = MakeClient(a);
  Request req;
  req.url = a.url;
  std::vector<double> latencies;
  int wrong = 0;
  for (int i = 0; i < a.rounds; ++i) {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    std::atomic<Clock::rep> cancelled_at{0};
    // The time is stored before cancel() runs, so the cost of the call itself is part of the
    // result. The reference to cancelled_at stays valid because the thread is joined within the
    // round.
    std::thread canceller([&cancelled_at, cancel = cancel, after = a.cancel_after] {
      std::this_thread::sleep_for(after);
      cancelled_at = Clock::now().time_since_epoch().count();
      cancel();
    });
    auto r = client.Do(ctx, req);
    // Taken before the join so that waiting for the thread is not measured. The join then
    // guarantees cancelled_at is set.
    const auto returned = Clock::now().time_since_epoch().count();
    canceller.join();
    // A response that arrives before the delay expires also lands here. Only the first such case
    // is printed, but all are counted.
    if (r || !r.error().Is(common::Canceled())) {
      if (wrong++ == 0) {
        std::fprintf(
            stderr, "https_load: not cancelled: %s\n",
            r ? ("status " + std::to_string(r->status)).c_str() : r.error().Text().c_str());
      }
      continue;
    }
    // Turns clock ticks into microseconds; with nanosecond ticks, a difference of 250000 gives
    // 250.
    latencies.push_back(
        std::chrono::duration<double, std::micro>(Clock::duration(returned - cancelled_at.load()))
            .count());
  }
  std::vector<double> sorted = latencies;
  std::printf("cancel_rounds=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f not_cancelled=%d\n",
              latencies.size(), Percentile(sorted, 0.5), Percentile(sorted, 0.99),
              latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()),
              wrong);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  return args.cancel ? RunCancel(args) : RunLoad(args);
}
