/*
 * Runs each environment override function over a table of cases and checks three results: the
 * field afterwards, the returned status where there is one, and the entries added to the override
 * list. That list is shared by the whole process and keeps growing, so a test notes its size
 * before the call and compares only the entries behind that mark. Variables come from a map
 * wrapped by FakeEnv, under the single name "V" in the tables. The last test runs the combined
 * function to pin down the order of the steps and where they stop.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/config.hpp"
#include "test_helpers.hpp"

namespace common::config {
namespace {

using testing::FakeEnv;

// Overrides recorded since the given list size.
std::vector<EnvOverride> RecordedSince(std::size_t before) {
  // Both iterators below must belong to one list, so the result is held in a local rather than
  // fetched twice.
  auto all = GetEnvOverrides();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

// An absent value means the variable is not set at all, while "" means it is set but empty. Each
// recorded entry holds the variable name, the old text and the new text.
struct StringCase {
  const char* name;
  std::optional<std::string> value;
  std::string initial;
  std::string want;
  std::vector<EnvOverride> recorded;
};

TEST(OverrideStringTest, Cases) {
  // Values are trimmed before use, and one with nothing left keeps the field. The comparison comes
  // after trimming too: " same " becomes "same", equals the field and adds no entry.
  const std::vector<StringCase> cases = {
      {"unset", std::nullopt, "file", "file", {}},
      {"empty", "", "file", "file", {}},
      {"blank", "  \t ", "file", "file", {}},
      {"trimmed", "  /new/path \n", "/old", "/new/path", {{"V", "/old", "/new/path"}}},
      {"from empty", "x", "", "x", {{"V", "", "x"}}},
      {"equal is applied, not recorded", " same ", "same", "same", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    // Leaving "V" out of the map makes the lookup return nullopt, which differs from finding an
    // empty string.
    if (c.value) vars["V"] = *c.value;
    std::string field = c.initial;
    // The size has to be read before the call, or the new entry would fall outside the compared
    // range.
    const auto before = GetEnvOverrides().size();
    OverrideString(field, "V", FakeEnv(vars));
    EXPECT_EQ(field, c.want);
    EXPECT_EQ(RecordedSince(before), c.recorded);
  }
}

struct IntCase {
  const char* name;
  std::optional<std::string> value;
  int initial;
  int want;
  std::vector<EnvOverride> recorded;
};

TEST(OverrideIntTest, Cases) {
  // Text that is not wholly a number, does not fit, or is not above zero leaves the field at 7
  // without an error. An entry keeps the trimmed text, not the parsed number: "+0100" sets the
  // field to 100 but is recorded as "+0100".
  const std::vector<IntCase> cases = {
      {"unset", std::nullopt, 7, 7, {}},
      {"empty", "", 7, 7, {}},
      {"not a number", "abc", 7, 7, {}},
      {"trailing text", "12x", 7, 7, {}},
      {"decimal point", "1.5", 7, 7, {}},
      {"zero", "0", 7, 7, {}},
      {"negative", "-3", 7, 7, {}},
      {"double sign", "+-3", 7, 7, {}},
      {"too large", "99999999999999999999", 7, 7, {}},
      {"value", " 8443 ", 0, 8443, {{"V", "0", "8443"}}},
      {"plus sign kept in text", "+0100", 5, 100, {{"V", "5", "+0100"}}},
      {"equal is not recorded", "42", 42, 42, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["V"] = *c.value;
    int field = c.initial;
    const auto before = GetEnvOverrides().size();
    OverrideInt(field, "V", FakeEnv(vars));
    EXPECT_EQ(field, c.want);
    EXPECT_EQ(RecordedSince(before), c.recorded);
  }
}

// An empty error means the call must succeed. Version 0 stands for unset, 0x0303 for TLS 1.2 and
// 0x0304 for TLS 1.3.
struct TLSCase {
  const char* name;
  std::optional<std::string> value;
  TLSVersion initial;
  TLSVersion want;
  std::vector<EnvOverride> recorded;
  std::string error;
};

TEST(OverrideTLSVersionTest, Cases) {
  // Unlike strings and numbers, a variable that is set but empty is an error here. An unset field
  // is recorded with "1.2" as its old text, so moving from 0 to 0x0303 gives an entry whose old
  // and new texts are equal. Errors quote the trimmed value: " 1.1 " appears as "1.1".
  const std::vector<TLSCase> cases = {
      {"unset", std::nullopt, 0x0304, 0x0304, {}, ""},
      {"unset version to 1.2 is recorded", "1.2", 0, 0x0303, {{"V", "1.2", "1.2"}}, ""},
      {"1.2 to 1.3", " 1.3 ", 0x0303, 0x0304, {{"V", "1.2", "1.3"}}, ""},
      {"1.3 to 1.2", "1.2", 0x0304, 0x0303, {{"V", "1.3", "1.2"}}, ""},
      {"equal", "1.3", 0x0304, 0x0304, {}, ""},
      {"empty is an error", "", 0x0303, 0x0303, {}, R"(unsupported V "": must be "1.2" or "1.3")"},
      {"other version", " 1.1 ", 0, 0, {}, R"(unsupported V "1.1": must be "1.2" or "1.3")"},
      {"go-style name",
       "VersionTLS13",
       0,
       0,
       {},
       R"(unsupported V "VersionTLS13": must be "1.2" or "1.3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["V"] = *c.value;
    TLSVersion field = c.initial;
    const auto before = GetEnvOverrides().size();
    const Status s = OverrideTLSVersion(field, "V", FakeEnv(vars));
    testing::ExpectError(s, c.error);
    // Checked after failures as well, because a rejected value must leave the field as it was.
    EXPECT_EQ(field, c.want);
    EXPECT_EQ(RecordedSince(before), c.recorded);
  }
}

struct CipherCase {
  const char* name;
  std::optional<std::string> value;
  CipherSuiteList initial;
  CipherSuiteList want;
  std::vector<EnvOverride> recorded;
  std::string error;
};

TEST(OverrideCipherSuitesTest, Cases) {
  // The old text is built from the names of the current ids joined by commas, so 0x0005, which has
  // no name here, drops out of it. The new text is the variable's value trimmed only at its ends,
  // with inner blanks and empty pieces kept. One unknown name rejects the whole list: the valid
  // first name in that case is not applied either.
  const std::vector<CipherCase> cases = {
      {"unset", std::nullopt, {0x1301}, {0x1301}, {}, ""},
      {"empty", "  ", {0x1301}, {0x1301}, {}, ""},
      {"only commas and blanks", " , ,, ", {0x1301}, {0x1301}, {}, ""},
      {"blanks and an empty piece",
       " TLS_AES_128_GCM_SHA256 , , TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 ",
       {},
       {0x1301, 0xc02f},
       {{"V", "", "TLS_AES_128_GCM_SHA256 , , TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}},
       ""},
      {"equal list is recorded",
       "TLS_AES_128_GCM_SHA256",
       {0x1301},
       {0x1301},
       {{"V", "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"}},
       ""},
      {"duplicates kept, unknown old ids left out of the old value",
       "TLS_AES_256_GCM_SHA384,TLS_AES_256_GCM_SHA384",
       {0x1301, 0x0005, 0xcca8},
       {0x1302, 0x1302},
       {{"V", "TLS_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
         "TLS_AES_256_GCM_SHA384,TLS_AES_256_GCM_SHA384"}},
       ""},
      {"unknown name",
       "TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_GCM_SHA256 ",
       {0x1302},
       {0x1302},
       {},
       R"(unsupported cipher suite "TLS_RSA_WITH_AES_128_GCM_SHA256" in V)"},
      {"names are case sensitive",
       "tls_aes_128_gcm_sha256",
       {},
       {},
       {},
       R"(unsupported cipher suite "tls_aes_128_gcm_sha256" in V)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.value) vars["V"] = *c.value;
    CipherSuiteList field = c.initial;
    const auto before = GetEnvOverrides().size();
    const Status s = OverrideCipherSuites(field, "V", FakeEnv(vars));
    testing::ExpectError(s, c.error);
    EXPECT_EQ(field, c.want);
    EXPECT_EQ(RecordedSince(before), c.recorded);
  }
}

// The bad TLS version sits between good values, so the test shows both what was applied before it
// and what was skipped after it.
TEST(ApplyCommonEnvOverridesTest, AppliesInOrderAndStopsAtBadTLSVersion) {
  CommonConfig c;
  const auto before = GetEnvOverrides().size();
  const Status s =
      ApplyCommonEnvOverrides(c, "P",
                              FakeEnv({{"P_LOG_LEVEL", "debug"},
                                       {"P_DATA_DIR", "/d"},
                                       {"P_SERVER_PORT", "9"},
                                       {"P_TLS_MIN_VERSION", "1.0"},
                                       {"P_CIPHER_SUITES", "TLS_AES_128_GCM_SHA256"}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), R"(unsupported P_TLS_MIN_VERSION "1.0": must be "1.2" or "1.3")");
  // The suite name given is valid, so an empty list shows that the function returned before
  // reaching it.
  EXPECT_TRUE(c.CipherSuites.empty());
  // Port comes before log level, although the map sorts P_LOG_LEVEL ahead of P_SERVER_PORT. The
  // order is therefore that of the function's own steps. Entries made before the failure stay in
  // the list.
  const std::vector<EnvOverride> want = {
      {"P_DATA_DIR", "", "/d"}, {"P_SERVER_PORT", "0", "9"}, {"P_LOG_LEVEL", "", "debug"}};
  EXPECT_EQ(RecordedSince(before), want);
}

}  // namespace
}  // namespace common::config
