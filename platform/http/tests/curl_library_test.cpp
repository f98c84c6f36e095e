/*
 * Checks how libcurl enters the process at run time: one shared instance behind Curl(), a readable
 * error when the library cannot be used, and no load before the first transfer. CurlIsLoaded asks
 * the dynamic loader directly, so the tests see the real process state and not what the wrapper
 * reports.
 */
#include "curl_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "platform/http/client.hpp"

namespace platform::http {
namespace {

bool CurlIsLoaded() {
  // RTLD_NOLOAD yields a handle if the library is already resident and loads nothing itself. A
  // successful call still takes a reference, which dlclose gives back.
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(CurlLibrary, OpensOnceForTheWholeProcess) {
  auto first = Curl();
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Curl();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(CurlIsLoaded());
}

TEST(CurlLibrary, LibraryThatIsMissingOrNotCurlIsAnError) {
  struct Case {
    std::string name;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"libno-such-curl.so.4", "cannot load libno-such-curl.so.4: "},
      {"libz.so.1", "libz.so.1 lacks curl_global_init"},
  };
  for (const auto& c : cases) {
    auto lib = OpenCurlLibrary(c.name);
    ASSERT_FALSE(lib) << c.name;
    EXPECT_EQ(lib.error().Text().rfind(c.expected_prefix, 0), 0u) << lib.error().Text();
  }
}

// A start that sends nothing must not pay for loading libcurl and its
// dependencies: neither linking it nor building a client loads it.
TEST(CurlLibraryDeathTest, LoadedOnlyByTheFirstTransfer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, nothing sent yet
  // The empty pattern matches whatever the child prints, so the exit code alone decides. Do's own
  // result is dropped: what counts is that attempting a transfer loaded the library.
  EXPECT_EXIT(
      {
        if (CurlIsLoaded()) {
          std::cerr << "loaded at start";
          std::exit(1);
        }
        auto client = Client::New({});
        if (!client || CurlIsLoaded()) {
          std::cerr << "loaded by the client";
          std::exit(1);
        }
        Request request;
        request.url = "https://127.0.0.1:1/";
        static_cast<void>(client->Do(common::Context::Background(), request));
        std::exit(CurlIsLoaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::http
