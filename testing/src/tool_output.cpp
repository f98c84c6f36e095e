/*
 * Helpers for command-line tools that parse flag pairs, print whole lines and follow a growing
 * list from a background thread.
 */
#include "testsupport/tool_output.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

namespace testsupport {

bool ParseFlags(int argc, char** argv, const std::vector<Flag>& flags) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    const auto flag =
        std::find_if(flags.begin(), flags.end(), [&name](const Flag& f) { return f.name == name; });
    // Setters run as the pairs are read, so flags before a bad one have already taken effect.
    if (flag == flags.end() || i + 1 >= argc || !flag->set(argv[i + 1])) return false;
  }
  return true;
}

void PrintLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // endl flushes, so a reader on a pipe gets the line at once.
  std::cout << line << std::endl;
}

ItemPrinter::ItemPrinter(std::string prefix, WaitFn waitFor, ItemsFn items) {
  thread_ = std::thread(
      [this, prefix = std::move(prefix), waitFor = std::move(waitFor), items = std::move(items)] {
        std::size_t shown = 0;
        while (!done_.load()) {
          // Waits for one item more than shown; the 100 ms limit bounds how long the destructor
          // waits for done_ to be noticed.
          if (!waitFor(shown + 1, std::chrono::milliseconds(100))) continue;
          const auto all = items();
          for (; shown < all.size(); ++shown) PrintLine(prefix + " " + all[shown]);
        }
      });
}

ItemPrinter::~ItemPrinter() {
  done_ = true;
  thread_.join();
}

}  // namespace testsupport
