/*
 * Checks the decoder alone first, then whole events through ParseEvent. Events are built by
 * encoding a literal envelope, so each test controls the exact bytes that ParseEvent sees after
 * decoding. Failures are compared by message text, which makes the wording part of what these
 * tests hold fixed.
 */
#include "bridge/event/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/fake_cloud.hpp"
#include "testsupport/matchers.hpp"

namespace bridge::event {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Encode(std::string_view text) { return testsupport::Base64Encode(text); }

TEST(DecodeBase64Test, StandardAlphabetWithPaddingAndLineEndsSkipped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"aGVsbG8=", "hello"}, {"aGVs\nbG8=", "hello"}, {"aGVs\r\nbG8=\n", "hello"}, {"aGk=", "hi"},
      {"aA==", "h"},         {"Pz8/", "???"},         {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    ASSERT_THAT(got, testsupport::IsOk()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // In order: padding left out, a blank (only CR and LF are skipped), '=' before the end, '-' from
  // the URL alphabet, three pads, and '_' from the URL alphabet.
  for (std::string_view bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG8-", "a===", "Pz8_"}) {
    auto got = DecodeBase64(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_THAT(got.error().Text(), StartsWith("illegal base64 data at input byte ")) << bad;
  }
}

TEST(ParseEventTest, DecodesTheEnvelope) {
  // The uneven blanks, the 2.50 and the unknown key are there on purpose: parsing and writing the
  // JSON anew could change them, so the byte comparisons below show that the text is kept as
  // received.
  const std::string envelope =
      R"({"destination":"kx","not-after":"2030-01-02T03:04:05.123456+02:00",)"
      R"("operation":"inventory","payload":{ "q" : [1, 2.50] },"extra":true})";
  auto got = ParseEvent("42", Encode(envelope));
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->ID, "42");
  EXPECT_EQ(got->Destination, "kx");
  EXPECT_EQ(got->Operation, "inventory");
  EXPECT_EQ(got->Payload.Bytes(), R"({ "q" : [1, 2.50] })");
  EXPECT_EQ(got->RawEnvelope.Bytes(), envelope);
  EXPECT_EQ(got->NotAfter.offset, std::chrono::hours(2));
  // The fraction .123456 is absent from this format, while the +02:00 of the input is kept and not
  // turned into UTC.
  EXPECT_EQ(common::timeutil::FormatNumericOffset(got->NotAfter), "2030-01-02T03:04:05+0200");
}

TEST(ParseEventTest, KeysMatchRegardlessOfCaseAndFieldsAreNotTrimmed) {
  auto got = ParseEvent(
      "1", Encode(R"({"Destination":" kx ","NOT-AFTER":"2030-01-02T03:04:05Z","Payload":null})"));
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Destination, " kx ");
  // A payload of null is kept as the four characters "null", which differs from an absent key,
  // whose payload is empty.
  EXPECT_EQ(got->Payload.Bytes(), "null");
  EXPECT_EQ(got->Operation, "");
}

TEST(ParseEventTest, AbsentPayloadStaysEmpty) {
  auto got = ParseEvent("1", Encode(R"({"destination":"a","not-after":"2030-01-02T03:04:05Z"})"));
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_TRUE(got->Payload.Empty());
}

TEST(ParseEventTest, DataSplitOverStreamLines) {
  std::string data = Encode(R"({"destination":"a","not-after":"2030-01-02T03:04:05+0200"})");
  // The second position counts the newline just inserted, so the breaks follow 20 and then 19
  // base64 characters. The second one thus falls inside a group of four, which decodes only if
  // line ends are dropped before grouping.
  data.insert(20, "\n");
  data.insert(40, "\n");
  auto got = ParseEvent("1", data);
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Destination, "a");
}

// The first row also has bad data, which shows that the ID is checked before decoding. A JSON null
// passes as an envelope without fields, so it fails at the destination check and not at the
// unmarshal step.
TEST(ParseEventTest, Errors) {
  struct Case {
    std::string id, data, want;
  } cases[] = {
      {"", "not base64 at all", "event missing ID"},
      {"1", "", "event missing data"},
      {"1", "%%%%", "base64 decode failed: illegal base64 data at input byte 0"},
      {"1", Encode("[1,2]"), "JSON unmarshal failed: Envelope: expected an object, found an array"},
      {"1", Encode("7"), "JSON unmarshal failed: Envelope: expected an object, found a number"},
      {"1", Encode(R"("text")"),
       "JSON unmarshal failed: Envelope: expected an object, found a string"},
      {"1", Encode(R"({"destination":5})"),
       "JSON unmarshal failed: field Envelope.destination: expected a string, found a number"},
      // The mark would otherwise be read as the start of a number.
      {"1", Encode("\xEF\xBB\xBF{\"destination\":\"a\"}"),
       "JSON unmarshal failed: invalid JSON: text starts with a byte-order mark"},
      {"1", Encode("null"), "envelope missing destination"},
      {"1", Encode(R"({"destination":""})"), "envelope missing destination"},
      {"1", Encode(R"({"destination":"a"})"), "envelope missing not-after"},
  };
  for (const auto& c : cases) {
    auto got = ParseEvent(c.id, c.data);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A blank in place of the 'T' is refused. Only the prefix is compared, as the rest comes from
  // the time parser.
  auto blank_t =
      ParseEvent("1", Encode(R"({"destination":"a","not-after":"2030-01-02 03:04:05"})"));
  ASSERT_FALSE(blank_t.ok());
  EXPECT_THAT(blank_t.error().Text(), StartsWith("parse not-after time: "));
}

TEST(ParseEventTest, ErrorsNeverShowThePayload) {
  // The three inputs fail at different points: an unquoted word inside the JSON, a text that is
  // not JSON at all, and base64 with a '?' after the padding, which reports offset 18, the place
  // of the '='.
  for (const std::string& data :
       {Encode(R"({"destination":"a","payload":{"password":SuperSecret42}})"),
        Encode("SuperSecret42"), std::string("U3VwZXJTZWNyZXQ0Mg=?SuperSecret42")}) {
    auto got = ParseEvent("1", data);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("SuperSecret42")));
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("Super")));
  }
}

}  // namespace
}  // namespace bridge::event
