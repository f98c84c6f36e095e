#pragma once

// Command line and standard output of the fake services' programs
// (fake-cloud, fake-platform, fake-systemd): "--name value" flags, whole lines
// from any thread, and a thread that prints what a fake records as it arrives.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One "--name value" flag: set takes the value and says whether it is valid.
struct Flag {
  std::string name;
  std::function<bool(const std::string&)> set;
};

// A setter that keeps the value as it stands.
template <class T>
std::function<bool(const std::string&)> Store(T& target) {
  return [&target](const std::string& value) {
    target = T(value);
    return true;
  };
}

// Reads the arguments as "--name value" pairs. False (the program then prints
// its usage) on a name not listed, a name without a value or a value refused.
[[nodiscard]] bool ParseFlags(int argc, char** argv, const std::vector<Flag>& flags);

// Writes line and a line feed to standard output and flushes; lines of
// several threads never mix.
void PrintLine(std::string_view line);

// Prints "<prefix> <item>" for every new item until it is destroyed.
// waitFor(n, timeout) is true once at least n items exist; items() lists
// them all, oldest first.
class ItemPrinter {
 public:
  using WaitFn = std::function<bool(std::size_t, std::chrono::milliseconds)>;
  using ItemsFn = std::function<std::vector<std::string>()>;

  ItemPrinter(std::string prefix, WaitFn waitFor, ItemsFn items);
  ~ItemPrinter();
  ItemPrinter(const ItemPrinter&) = delete;
  ItemPrinter& operator=(const ItemPrinter&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace testsupport
