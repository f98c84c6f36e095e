#include "testsupport/tool_output.hpp"

#include <iostream>
#include <mutex>
#include <utility>

namespace testsupport {

void PrintLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cout << line << std::endl;
}

ItemPrinter::ItemPrinter(std::string prefix, WaitFn waitFor, ItemsFn items) {
  thread_ = std::thread(
      [this, prefix = std::move(prefix), waitFor = std::move(waitFor), items = std::move(items)] {
        std::size_t shown = 0;
        while (!done_.load()) {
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
