#pragma once

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace DeployerClient::testing {

// Collects the text and remembers how much of it had been written at each
// flush, so tests can tell what a reader of the stream would already see.
class FlushCountingStream : public std::ostream {
 public:
  FlushCountingStream() : std::ostream(&buffer_) {}

  std::string str() const { return buffer_.str(); }
  const std::vector<std::size_t>& flushPoints() const { return buffer_.points; }
  std::size_t flushes() const { return buffer_.points.size(); }
  // Whether everything written so far has been flushed.
  bool flushedAll() const { return !flushPoints().empty() && flushPoints().back() == str().size(); }

 private:
  class Buffer : public std::stringbuf {
   public:
    std::vector<std::size_t> points;

   protected:
    int sync() override {
      points.push_back(str().size());
      return std::stringbuf::sync();
    }
  };

  Buffer buffer_;
};

}  // namespace DeployerClient::testing
