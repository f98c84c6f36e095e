/*
 * Checks bundle reading from end to end: most tests alter a complete JSON document, compress it
 * into a temporary file and run Extract on it, then compare the fields or the error text. The NUL
 * test calls Decode and Validate directly, because it needs the decoded headers of a bundle that
 * Validate refuses. The expected messages are spelled out, so a change of wording in the code
 * under test shows up here.
 */
#include "bridgecli/bundle/bundle.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bridgecli/testing/bundle_file.hpp"
#include "testsupport/temp_dir.hpp"

namespace bridgecli::bundle {
namespace {

using nlohmann::json;

using testing::Gzip;

// Returned by value, so a test can change its document without touching that of another case.
json Complete() { return testing::CompleteBundle(); }

class BundleTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"bundle-test"};
  // Every call uses the name bundle.gz, so a path should be extracted before the next bundle is
  // written.
  std::string WriteRaw(const std::string& bytes) { return dir.Write("bundle.gz", bytes).string(); }
  std::string WriteJson(const json& doc) { return WriteRaw(Gzip(doc.dump())); }
  // Success gives "<ok>", which matches no expected message, so a case that wrongly passes fails
  // with a readable difference.
  std::string ErrorOf(const std::string& path) {
    auto b = Extract(path);
    return b ? std::string("<ok>") : b.error().Text();
  }
};

TEST_F(BundleTest, ReadsEveryField) {
  auto doc = Complete();
  // Unknown keys, at the top and inside urls, must be ignored, and the padded client-id must come
  // back with its blanks.
  doc["extra"] = 1;
  doc["urls"]["other"] = "x";
  doc["client-id"] = "  padded  ";
  auto b = Extract(WriteJson(doc));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->ClientID, "  padded  ");
  EXPECT_EQ(b->BridgeID, "bridge-1");
  EXPECT_EQ(b->KxID, "kx-1");
  EXPECT_EQ(b->RegistrationToken, "tok");
  EXPECT_EQ(b->KxURL, "https://kx.example.com:8140");
  EXPECT_EQ(b->Urls.RegistrationURL, "https://cloud/register");
  EXPECT_EQ(b->Urls.SSEURL, "https://cloud/sse");
  EXPECT_EQ(b->Urls.ResponseURL, "https://cloud/submit");
  ASSERT_TRUE(b->Headers);
  EXPECT_EQ(b->Headers->at("X-Tenant"), "t1");
}

// Absent, null and empty values must all give the same message. The case that drops both client-id
// and headers pins the order: the string fields are tested before the headers, so client-id is
// named.
TEST_F(BundleTest, MissingFieldsInFixedOrder) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"client-id", [](json& d) { d.erase("client-id"); }, "client-id"},
      {"client-id and headers",
       [](json& d) {
         d.erase("client-id");
         d.erase("headers");
       },
       "client-id"},
      {"bridge-id empty", [](json& d) { d["bridge-id"] = ""; }, "bridge-id"},
      {"kx-id null", [](json& d) { d["kx-id"] = nullptr; }, "kx-id"},
      {"kx-url", [](json& d) { d.erase("kx-url"); }, "kx-url"},
      {"cloud-certs", [](json& d) { d.erase("cloud-certs"); }, "cloud-certs"},
      {"urls missing", [](json& d) { d.erase("urls"); }, "urls.registration_url"},
      {"sse_url", [](json& d) { d["urls"].erase("sse_url"); }, "urls.sse_url"},
      {"response_url", [](json& d) { d["urls"]["response_url"] = ""; }, "urls.response_url"},
      {"headers missing", [](json& d) { d.erase("headers"); }, "headers"},
      {"headers null", [](json& d) { d["headers"] = nullptr; }, "headers"},
  };
  for (const auto& c : cases) {
    auto doc = Complete();
    c.change(doc);
    EXPECT_EQ(ErrorOf(WriteJson(doc)), "bundle missing required field: " + c.message) << c.name;
  }
}

// The token may be missing, and an empty headers object counts as present; only an absent or null
// one is refused.
TEST_F(BundleTest, OptionalTokenAndEmptyHeaders) {
  auto doc = Complete();
  doc.erase("registration-token");
  doc["headers"] = json::object();
  auto b = Extract(WriteJson(doc));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->RegistrationToken, "");
  ASSERT_TRUE(b->Headers);
  EXPECT_TRUE(b->Headers->empty());
}

// Expected texts are prefixes, since for some cases, such as the syntax error, the rest comes from
// a library.
TEST_F(BundleTest, FormatErrors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string prefix;
  };
  auto doc = Complete();
  auto wrong_type = Complete();
  wrong_type["client-id"] = 12;
  auto wrong_urls = Complete();
  wrong_urls["urls"] = "x";
  auto wrong_header = Complete();
  wrong_header["headers"]["X-Num"] = 5;
  // Half of this stream still has an intact gzip header, so the truncated case gets past the
  // header check and fails while inflating, under the JSON prefix.
  const std::string gz = Gzip(doc.dump());
  const std::vector<Case> cases = {
      {"empty file", "", "bundle is not a valid gzip file: EOF"},
      {"plain JSON", doc.dump(), "bundle is not a valid gzip file: "},
      {"number for string", Gzip(wrong_type.dump()),
       "failed to parse bundle JSON: field client-id: expected a string, found a number"},
      {"string for urls", Gzip(wrong_urls.dump()),
       "failed to parse bundle JSON: field urls: expected an object, found a string"},
      {"number as header value", Gzip(wrong_header.dump()),
       "failed to parse bundle JSON: field headers: expected a string for every header, found a "
       "number"},
      {"null document", Gzip("null"),
       "failed to parse bundle JSON: bundle: expected an object, found null"},
      {"array document", Gzip("[1]"),
       "failed to parse bundle JSON: bundle: expected an object, found an array"},
      {"syntax error", Gzip("{\"client-id\":"), "failed to parse bundle JSON: "},
      {"truncated stream", gz.substr(0, gz.size() / 2), "failed to parse bundle JSON: "},
      {"nested too deeply",
       Gzip(R"({"headers":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
       "failed to parse bundle JSON: nesting deeper than 1000 levels"},
      {"byte-order mark", Gzip("\xEF\xBB\xBF" + doc.dump()),
       "failed to parse bundle JSON: text starts with a byte-order mark"},
  };
  for (const auto& c : cases) {
    const std::string err = ErrorOf(WriteRaw(c.bytes));
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.name << ": " << err;
  }
  EXPECT_EQ(ErrorOf((dir / "absent.gz").string()).rfind("cannot open bundle: open ", 0), 0u);
}

TEST_F(BundleTest, SeveralMembersAreReadWhole) {
  const std::string text = Complete().dump();
  const std::size_t half = text.size() / 2;
  // The cut falls inside the JSON object, so the first member alone is not a valid document;
  // reading just that one would fail.
  auto b = Extract(WriteRaw(Gzip(text.substr(0, half)) + Gzip(text.substr(half))));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Urls.ResponseURL, "https://cloud/submit");
}

TEST_F(BundleTest, DecompressionStopsAtTheLimit) {
  // A valid bundle padded with white space: a few kilobytes of gzip that
  // unpack past the limit are refused instead of filling memory.
  const std::string text = Complete().dump();
  // Padded to exactly 4194304 bytes, which must pass because the limit is tested with a
  // greater-than. One more blank makes 4194305 and is refused. The blanks follow the object, so
  // they do not affect decoding.
  const std::string at_limit = text + std::string(kMaxBundleBytes - text.size(), ' ');
  EXPECT_TRUE(Extract(WriteRaw(Gzip(at_limit))));
  const std::string bomb = Gzip(at_limit + " ");
  // Guards the test's own premise that the refused file is small on disk.
  EXPECT_LT(bomb.size(), 16384u);
  EXPECT_EQ(ErrorOf(WriteRaw(bomb)), "failed to parse bundle JSON: gzip: bundle larger than " +
                                         std::to_string(kMaxBundleBytes) +
                                         " bytes once decompressed");
}

TEST_F(BundleTest, AHeaderNameWithNulKeepsItsOwnValue) {
  auto doc = Complete();
  // The explicit length 5 keeps the NUL and the b after it. Were the name looked up as a C string,
  // it would end at the NUL and fetch the value of X-A, giving "second" for both.
  doc["headers"] = json{{std::string("X-A\0b", 5), "first"}, {"X-A", "second"}};
  auto b = Decode(doc.dump());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Headers->at(std::string("X-A\0b", 5)), "first");
  EXPECT_EQ(b->Headers->at("X-A"), "second");
  EXPECT_FALSE(Validate(*b));
}

// The text after the object is not valid JSON, so this fails if the decoder ever insists on
// reaching the end of the input.
TEST_F(BundleTest, OnlyTheFirstValueIsRead) {
  auto b = Extract(WriteRaw(Gzip(Complete().dump() + " {garbage")));
  EXPECT_TRUE(b) << b.error().Text();
}

TEST_F(BundleTest, BadHeadersNameTheHeaderNotTheValue) {
  struct Case {
    std::string name;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"X-Ok", "secret\r\nInjected: 1",
       "bundle has an invalid header: invalid value for header \"X-Ok\""},
      {"Bad Name", "v", "bundle has an invalid header: invalid header name \"Bad Name\""},
      {"X-Nul", std::string("a\0b", 3),
       "bundle has an invalid header: invalid value for header \"X-Nul\""},
  };
  // The whole message is compared, which proves that the word "secret" from the first value does
  // not leak into it.
  for (const auto& c : cases) {
    auto doc = Complete();
    doc["headers"] = json{{c.name, c.value}};
    EXPECT_EQ(ErrorOf(WriteJson(doc)), c.message) << c.name;
  }
}

}  // namespace
}  // namespace bridgecli::bundle
