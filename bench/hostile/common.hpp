#pragma once

// What every part of the hostile benchmark shares: the clock and figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testsupport/https_client.hpp"
#include "testsupport/openssl_util.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/proc_stats.hpp"
#include "testsupport/process.hpp"
#include "testsupport/road.hpp"

#include "testsupport/https_client.hpp"
#include "testsupport/openssl_util.hpp"
#include "testsupport/pki.hpp"
#include "testsupport/proc_stats.hpp"
#include "testsupport/process.hpp"
#include "testsupport/road.hpp"
#include "testsupport/temp_dir.hpp"

namespace hostile {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Road;

// After an attack: VmRSS within this of idle's, descriptors within this
// of idle's (a normal request's connection may be open).
constexpr long kSettleGoalMib = 32;
constexpr long kFdSlack = 2;

inline double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }
inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace hostile
