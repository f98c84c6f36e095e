#include "openssl_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "platform/http/client.hpp"

// Runs in a binary that links the HTTP core and nothing else of TLS, as the
// client tools do.
namespace platform::http {
namespace {

bool IsLoaded(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(OpenSslLibrary, LibraryThatIsMissingOrNotOpenSslIsAnError) {
  struct Case {
    std::string crypto;
    std::string ssl;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"libno-such-crypto.so.3", kLibSslName, "cannot load libno-such-crypto.so.3: "},
      {kLibCryptoName, "libno-such-ssl.so.3", "cannot load libno-such-ssl.so.3: "},
      {"libz.so.1", kLibSslName, "libz.so.1 lacks "},
      {kLibCryptoName, "libz.so.1", "libz.so.1 lacks SSL_"},
  };
  for (const auto& c : cases) {
    auto lib = OpenOpenSslLibrary(c.crypto, c.ssl);
    ASSERT_FALSE(lib) << c.crypto << " " << c.ssl;
    EXPECT_EQ(lib.error().Text().rfind(c.expected_prefix, 0), 0u) << lib.error().Text();
  }
}

// A start that sends nothing must not pay for loading OpenSSL; the first
// client loads it, and libcurl's TLS then runs on that same instance.
TEST(OpenSslLibraryDeathTest, LoadedOnlyWhenFirstNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  EXPECT_EXIT(
      {
        if (IsLoaded(kLibSslName) || IsLoaded(kLibCryptoName)) {
          std::cerr << "loaded at start";
          std::exit(1);
        }
        auto client = Client::New({});
        if (!client || !IsLoaded(kLibSslName) || !IsLoaded(kLibCryptoName)) {
          std::cerr << "not loaded by the client";
          std::exit(1);
        }
        Request request;
        request.url = "https://127.0.0.1:1/";
        auto response = client->Do(common::Context::Background(), request);
        if (response || response.error().As<TransferError>() == nullptr) {
          std::cerr << "not a transfer error: "
                    << (response ? "response" : response.error().Text());
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::http
