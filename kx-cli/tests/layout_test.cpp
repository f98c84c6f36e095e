#include <gtest/gtest.h>

#include "kxcli/access_tool.hpp"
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
