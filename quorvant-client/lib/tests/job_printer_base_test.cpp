/*
 * Checks what the two base printers write and when they flush, using a stream that notes its
 * length at each flush. The default printer passes text through, while the JSON one drops it so
 * that stray messages cannot break the document.
 */
#include "quorvant_client/job_printer_base.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flush_counting_stream.hpp"
#include "quorvant_client/json_job_printer_base.hpp"

namespace DeployerClient {
namespace {

using testing::FlushCountingStream;

TEST(DefaultJobPrinterBaseTest, PrintWritesTheTextAloneWithoutFlushing) {
  FlushCountingStream out;
  DefaultJobPrinterBase printer(out);
  printer.print("abc");
  printer.print(std::string("def"));
  EXPECT_EQ(out.str(), "abcdef");
  EXPECT_EQ(out.flushes(), 0u);
  printer.flush();
  // One entry of 6 shows that neither print flushed and the explicit flush covered both texts.
  EXPECT_EQ(out.flushPoints(), std::vector<std::size_t>{6});
}

TEST(DefaultJobPrinterBaseTest, PrintlnEndsTheLineAndFlushesEachTime) {
  FlushCountingStream out;
  DefaultJobPrinterBase printer(out);
  const Color off(false);
  printer.println("one");
  printer.println(std::string());
  printer.println(off.red("two"));
  EXPECT_EQ(out.str(), "one\n\ntwo\n");
  EXPECT_EQ(out.flushPoints(), (std::vector<std::size_t>{4, 5, 9}));
}

TEST(DefaultJobPrinterBaseTest, ColouredTextCarriesItsSequenceOnlyWithAColour) {
  FlushCountingStream out;
  DefaultJobPrinterBase printer(out);
  printer.print(Color(false).green("plain"));
  printer.print(Color(true).red("boom"));
  printer.println(Color(true).yellow(""));
  // Even empty text gets its colour and reset sequences when colour is on.
  EXPECT_EQ(out.str(), "plain\033[0;31mboom\033[0m\033[0;33m\033[0m\n");
}

TEST(JsonJobPrinterBaseTest, SwallowsEveryText) {
  FlushCountingStream out;
  JsonJobPrinterBase printer(out);
  const Color on(true);
  printer.print("a");
  printer.print(std::string("b"));
  printer.print(on.red("c"));
  printer.println("d");
  printer.println(std::string("e"));
  printer.println(on.green("f"));
  printer.flush();
  EXPECT_EQ(out.str(), "");
  // Not even an explicit flush reaches the stream.
  EXPECT_EQ(out.flushes(), 0u);
}

}  // namespace
}  // namespace DeployerClient
