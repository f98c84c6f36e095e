#include <gtest/gtest.h>

#include "kxcli/access_tool.hpp"
#include "kxcli/code_tool.hpp"
#include "testsupport/temp_dir.hpp"

namespace kxcli {
namespace {

// The system-wide directory is a layout value, so the tool can be run in
// process against files in a temporary directory.
TEST(AccessLayout, ReadsSystemFileFromLayout) {
  testsupport::TempDir dir;
  auto token = dir.Write("token", "abcd.efgh.ijkl\n", 0600);
  dir.Write("etc/corvane-access.conf", "{\"TOKEN-FILE\": \"" + token.string() + "\"}");
  auto user = dir.Write("user.conf", "{}");
  access::Layout layout;
  layout.system_config_dir = (dir / "etc").string();
  ::testing::internal::CaptureStdout();
  int code = access::Execute({"show", "-c", user.string()}, "1", layout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "abcd.efgh.ijkl\n");
}

}  // namespace
}  // namespace kxcli

namespace kxcli {
namespace {

TEST(HelpFilter, ValueNamesAndAlignment) {
  EXPECT_EQ(code::EnhanceFlagUsages("      --cacert Path         Path to CA (default \"/x\")\n"
                                    "  -k, --use-cn              Switch --a=<B> stays\n"),
            "      --cacert=<path>         Path to CA (default \"/x\")\n"
            // The lower-casing runs from the flag's "--" to the first "=<...>".
            "  -k, --use-cn                switch --a=<b> stays\n");
  // Without any value flag the listing is left as it is.
  const std::string plain = "      --all       Deploy all\n  -w, --wait      Wait\n";
  EXPECT_EQ(code::EnhanceFlagUsages(plain), plain);
  // Only a value name followed by at least three blanks counts.
  EXPECT_EQ(code::EnhanceFlagUsages("  --x y  z\n"), "  --x y  z\n");
}

}  // namespace
}  // namespace kxcli
