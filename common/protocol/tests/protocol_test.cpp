/*
 * Checks that records are written as exact bytes, read back with tolerant key matching, and
 * refused with an error value when the text is bad. Payloads travel as RawJSON and their bytes are
 * compared with the source text, so reformatting a payload or rounding a number in it breaks a
 * test. Expected results are literals, except where agreement with the JSON library is the point
 * and that library computes them. The tests share no state and need no order; Raw builds the
 * payloads for those that start from a record.
 */
#include "common/protocol/protocol.hpp"
#include "common/protocol/json_object.hpp"
#include "testsupport/matchers.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common::protocol {
namespace {

using testsupport::HasErrorText;
using testsupport::IsOk;

// Builds a payload from text that has to be valid JSON. The check is an EXPECT because a fatal
// ASSERT cannot be used in a function that returns a value; on bad text the test is marked failed
// and goes on with a default RawJSON instead of dereferencing an error.
RawJSON Raw(std::string text) {
  auto r = RawJSON::From(std::move(text));
  EXPECT_THAT(r, IsOk());
  return r.ok() ? *r : RawJSON{};
}

TEST(MarshalTest, Records) {
  // Key order, spacing and omitted keys are all part of the expected text. An empty operation
  // leaves its key out, while an empty not-after and false flags are still written, and a default
  // payload becomes null. The payload {"b":1,"a":2} keeps b before a, which a parse into a sorted
  // map would lose. The last record holds the byte 0xFF, which is not valid UTF-8 and comes out as
  // U+FFFD, the bytes EF BF BD.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Marshal(
           AdapterRequest{"e1", "2030-01-02T03:04:05+0200", "inventory", Raw(R"({"b":1,"a":2})")}),
       R"({"id":"e1","not-after":"2030-01-02T03:04:05+0200","operation":"inventory","data":{"b":1,"a":2}})"},
      {Marshal(AdapterRequest{"e1", "t", "", {}}), R"({"id":"e1","not-after":"t","data":null})"},
      {Marshal(AdapterResponse{"e1", "response", "", false, false, {}}),
       R"({"id":"e1","type":"response","complete":false,"success":false,"data":null})"},
      {Marshal(CloudResponse{"e2", "management", "update_headers", true, true, Raw("{}")}),
       R"({"id":"e2","type":"management","operation":"update_headers","complete":true,"success":true,"data":{}})"},
      {Marshal(ErrorData{{"Busy", "queue is full"}}),
       R"({"error":{"type":"Busy","message":"queue is full"}})"},
      {std::string(ErrorDataJSON("AdapterSubmissionError", "say \"no\"\n").Bytes()),
       R"({"error":{"type":"AdapterSubmissionError","message":"say \"no\"\n"}})"},
      {Marshal(AdapterRequest{"bad\xff", "", "", {}}),
       "{\"id\":\"bad\xef\xbf\xbd\",\"not-after\":\"\",\"data\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ToCloudResponseTest, DataPassesThroughByteForByte) {
  // Values that a parse and rewrite would change: 1.10 would lose its zero, the 30-digit integer
  // does not fit in 64 bits, and the odd spacing and the z-before-a order would vanish. The bytes
  // are compared after the conversion and again after marshalling, so a failure shows which step
  // altered them.
  for (std::string data : {"[1, 2,3]", R"("text")", "1.10", "123456789012345678901234567890",
                           R"({ "z" : 1.0e2, "a" : [ ] })", "null"}) {
    AdapterResponse r{"e", "response", "op", true, true, Raw(data)};
    CloudResponse c = r.ToCloudResponse();
    EXPECT_EQ(c.Data.Bytes(), data);
    EXPECT_EQ(Marshal(c), R"({"id":"e","type":"response","operation":"op","complete":true,)"
                          R"("success":true,"data":)" +
                              data + "}");
  }
}

TEST(RawJSONTest, RefusesWhatIsNotOneJsonValue) {
  // 1e400 is correct JSON grammar but overflows a double, so it is refused both alone and inside
  // an array. Empty text is an error too: a RawJSON without a value comes from the default
  // constructor, not from From("").
  for (std::string bad : {"", "{", "1 2", "{'a':1}", "nul", "1e400", "[-1e400]"}) {
    auto r = RawJSON::From(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test. What follows the prefix is left open.
    EXPECT_EQ(r.error().Text().rfind("invalid JSON: ", 0), 0u) << r.error().Text();
  }
}

// The JSON parser would skip the mark and the value would then be written
// into records as "data":<mark>2, which no reader takes.
TEST(RawJSONTest, RefusesAByteOrderMark) {
  const std::string want = "invalid JSON: text starts with a byte-order mark";
  // The first literal is split after the mark because a hex escape takes in every hex digit that
  // follows: \xBF2 would be read as a single escape.
  for (std::string text : {"\xEF\xBB\xBF"
                           "2\n",
                           "\xEF\xBB\xBF{}", "\xEF\xBB\xBF null"}) {
    EXPECT_THAT(RawJSON::From(text), HasErrorText(want)) << text;
    EXPECT_THAT(UnmarshalCloudResponse(text), HasErrorText(want)) << text;
    EXPECT_THAT(UnmarshalAdapterRequest(text), HasErrorText(want)) << text;
    EXPECT_THAT(UnmarshalErrorData(text), HasErrorText(want)) << text;
    EXPECT_THAT(ArrayElements(text, "rows"), HasErrorText(want)) << text;
  }
  // Inside a record the parser refuses it already.
  auto inner = UnmarshalCloudResponse(
      "{\"data\":\xEF\xBB\xBF"
      "2}");
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().Text().rfind("invalid JSON: ", 0), 0u) << inner.error().Text();
}

TEST(UnmarshalTest, AdapterRequest) {
  // Keys match without regard to case, and the unknown key extra is skipped. Its string "]" and
  // the escaped quote and brace in "a\"}b" would mislead a scanner that counted brackets without
  // tracking strings. The expected payload starts at its opening brace and ends at the matching
  // one, without the spaces around it.
  auto r = UnmarshalAdapterRequest(
      R"({"ID":"e1","Not-After":"2030-01-02T03:04:05Z","extra":{"x":[1,"]"]},)"
      R"("data": {"n": 1.10, "big": 123456789012345678901234567890, "s": "a\"}b"} })");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ID, "e1");
  EXPECT_EQ(r->NotAfter, "2030-01-02T03:04:05Z");
  EXPECT_EQ(r->Operation, "");
  EXPECT_EQ(r->Data.Bytes(), R"({"n": 1.10, "big": 123456789012345678901234567890, "s": "a\"}b"})");

  // A missing data key and an explicit null are kept apart: the first leaves the payload empty,
  // the second stores the four bytes null. The difference is lost on writing, where an empty
  // payload also becomes null.
  auto none = UnmarshalAdapterRequest(R"({"id":"e"})");
  ASSERT_THAT(none, testsupport::IsOk());
  EXPECT_TRUE(none->Data.Empty());
  auto null_data = UnmarshalAdapterRequest(R"({"id":"e","data":null})");
  ASSERT_THAT(null_data, testsupport::IsOk());
  EXPECT_EQ(null_data->Data.Bytes(), "null");
}

TEST(UnmarshalTest, ExactKeyWinsOverFoldedKey) {
  // The exact key is placed after and before its folded rivals, so neither a first-wins nor a
  // last-wins rule alone would pass.
  for (std::string body : {R"({"id":"exact","ID":"folded"})", R"({"ID":"folded","id":"exact"})",
                           R"({"Id":"x","iD":"y","id":"exact"})"}) {
    auto r = UnmarshalCloudResponse(body);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->ID, "exact") << body;
  }
  // Without an exact key the last folded match wins: ID comes after Id, so the result is y.
  auto last_folded = UnmarshalCloudResponse(R"({"Id":"x","ID":"y"})");
  ASSERT_THAT(last_folded, testsupport::IsOk());
  EXPECT_EQ(last_folded->ID, "y");
}

TEST(UnmarshalTest, Responses) {
  auto r = UnmarshalAdapterResponse(
      R"({"ID":"e","Type":"response","OPERATION":"q","Complete":true,"Success":true,"DATA":[3]})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ID, "e");
  EXPECT_EQ(r->Type, "response");
  EXPECT_EQ(r->Operation, "q");
  EXPECT_TRUE(r->Complete);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Data.Bytes(), "[3]");

  // An empty object is a valid response: absent flags read as false and absent data stays empty.
  auto empty = UnmarshalAdapterResponse("{}");
  ASSERT_THAT(empty, testsupport::IsOk());
  EXPECT_FALSE(empty->Complete);
  EXPECT_FALSE(empty->Success);
  EXPECT_TRUE(empty->Data.Empty());

  // A body of null reads as a record with default fields, even with spaces around it, and is not a
  // type error.
  auto null_body = UnmarshalAdapterResponse(" null ");
  ASSERT_THAT(null_body, testsupport::IsOk());
  EXPECT_EQ(null_body->ID, "");
}

TEST(UnmarshalTest, Errors) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"id":1})", "field CloudResponse.id: expected a string, found a number"},
      {R"({"id":{"a":"s3cr3t"}})", "field CloudResponse.id: expected a string, found an object"},
      {R"({"success":"yes"})",
       "field CloudResponse.success: expected true or false, found a string"},
      {R"({"complete":0})", "field CloudResponse.complete: expected true or false, found a number"},
      {R"({"type":false})", "field CloudResponse.type: expected a string, found a boolean"},
      {"[1]", "CloudResponse: expected an object, found an array"},
      {" \"x\"", "CloudResponse: expected an object, found a string"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalCloudResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r, HasErrorText(c.want));
  }
  // Text that breaks off is a syntax error, reported under the general prefix without a record
  // name, although the id before the break was complete.
  auto truncated = UnmarshalCloudResponse(R"({"id":"e")");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Text().rfind("invalid JSON: ", 0), 0u);
}

// Bodies come from peers: every reader answers every one of these with an
// error value, none throws, none builds a tree deep enough to exhaust the
// stack later, and none stops reading at a NUL byte.
TEST(UnmarshalTest, HostileBodiesAreErrorsNotExceptions) {
  using namespace std::string_literals;
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The s suffix keeps the NUL bytes inside the strings; a plain literal converted to std::string
  // would stop at the first one and leave a valid body. The other bodies put an overflowing number
  // where a reader might skip or copy it unparsed, or nest far beyond the depth limit checked
  // below.
  const std::vector<std::string> bodies = {
      "{\"id\":\"e\"}\0\0"s,
      "{\"id\":\"e\"}\0{\"x\":}"s,
      "[\"e\"\0]"s,
      R"({"data":1e400})",
      R"({"id":"e","data":[-1e400]})",
      R"({"error":{"type":"t","message":"m","x":1e400}})",
      R"({"data":)" + deep + "}",
      "[" + deep + "]",
      std::string(100'000, '{'),
  };
  using Reader = std::function<std::optional<std::string>(const std::string&)>;
  // Reduces results of different types to one shape so that a single loop can drive all the
  // readers: nullopt means the body was accepted, otherwise the error text is returned.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result.ok()) return std::nullopt;
    return result.error().Text();
  };
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"AdapterRequest",
       [&](const std::string& b) { return error_of(UnmarshalAdapterRequest(b)); }},
      {"AdapterResponse",
       [&](const std::string& b) { return error_of(UnmarshalAdapterResponse(b)); }},
      {"CloudResponse", [&](const std::string& b) { return error_of(UnmarshalCloudResponse(b)); }},
      {"ErrorData", [&](const std::string& b) { return error_of(UnmarshalErrorData(b)); }},
      {"JSONObject", [&](const std::string& b) { return error_of(JSONObject::Parse(b, "R")); }},
      {"ArrayElements", [&](const std::string& b) { return error_of(ArrayElements(b, "A")); }},
      {"RawJSON", [&](const std::string& b) { return error_of(RawJSON::From(b)); }},
  };
  for (const auto& [name, read] : readers) {
    for (const auto& body : bodies) {
      std::optional<std::string> error;
      // The variable is declared outside the macro so that its value survives for the checks after
      // it. Only 40 bytes of the body are printed, since some bodies are over 200,000 bytes long.
      ASSERT_NO_THROW(error = read(body)) << name << " " << body.substr(0, 40);
      ASSERT_TRUE(error) << name << " " << body.substr(0, 40);
      EXPECT_EQ(error->rfind("invalid JSON: ", 0), 0u) << name << " " << *error;
    }
  }
  // The limit itself: 1,000 nested arrays are accepted and 1,001 are refused. Changing the depth
  // limit means changing both lines.
  EXPECT_THAT(RawJSON::From(std::string(1'000, '[') + std::string(1'000, ']')),
              testsupport::IsOk());
  EXPECT_FALSE(RawJSON::From(std::string(1'001, '[') + std::string(1'001, ']')).ok());
}

TEST(UnmarshalTest, ErrorData) {
  // Key folding also applies inside the nested error object, where TYPE fills Type.
  auto d = UnmarshalErrorData(R"({"Error":{"TYPE":"Busy","message":"queue is full"}})");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->Error.Type, "Busy");
  EXPECT_EQ(d->Error.Message, "queue is full");
  // What ErrorDataJSON writes must be readable by UnmarshalErrorData, so the two have to change
  // together.
  auto round = UnmarshalErrorData(ErrorDataJSON("K", "m").Bytes());
  ASSERT_THAT(round, testsupport::IsOk());
  EXPECT_EQ(round->Error.Type, "K");
  EXPECT_EQ(round->Error.Message, "m");
}

}  // namespace
}  // namespace common::protocol

namespace common::protocol {
namespace {

TEST(ArrayElementsTest, KeepsEachElementAsWritten) {
  // The elements mix inner double spaces, a string holding an escaped quote and a bracket, and a
  // number with a trailing zero. Each comes back without the space around it but otherwise
  // unchanged, and a null element counts as an element.
  auto got = ArrayElements(R"([ {"a": 1,  "b":[2]} , "x\"]" ,3.10,null ])", "parameters");
  ASSERT_THAT(got, testsupport::IsOk());
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Bytes(), R"({"a": 1,  "b":[2]})");
  EXPECT_EQ((*got)[1].Bytes(), R"("x\"]")");
  EXPECT_EQ((*got)[2].Bytes(), "3.10");
  EXPECT_EQ((*got)[3].Bytes(), "null");

  // A top-level null is read as an array without elements, not as a wrong type.
  auto none = ArrayElements("null", "parameters");
  ASSERT_THAT(none, testsupport::IsOk());
  EXPECT_TRUE(none->empty());

  auto wrong = ArrayElements(R"({"a":1})", "parameters");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "parameters: expected an array, found an object");
}

TEST(ArrayElementsTest, ParseArrayReadsEachElementAsAnObject) {
  const std::string body = R"([ {"a": 1,  "B":[2]} ,null, {} ])";
  // The key B is found under b, and a null element becomes an object without members, just like
  // {}. It still takes its place in the result, so positions match the input.
  auto got = JSONObject::ParseArray(body, "rows", "row");
  ASSERT_THAT(got, testsupport::IsOk());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Find("b"), std::optional<std::string_view>("[2]"));
  EXPECT_EQ((*got)[0].Find("a"), std::optional<std::string_view>("1"));
  EXPECT_TRUE((*got)[1].Members().empty());
  EXPECT_TRUE((*got)[2].Members().empty());

  auto none = JSONObject::ParseArray("null", "rows", "row");
  ASSERT_THAT(none, testsupport::IsOk());
  EXPECT_TRUE(none->empty());

  // The second argument names the whole array in errors and the third names one element. In the
  // last two cases the first element is good, yet the call as a whole fails and no partial list is
  // returned.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"a":1})", "rows: expected an array, found an object"},
           {R"([{"a":1},"x"])", "row: expected an object, found a string"},
           {R"([{"a":1},{"a":)", "invalid JSON"},
       }) {
    auto wrong = JSONObject::ParseArray(text, "rows", "row");
    ASSERT_FALSE(wrong.ok()) << text;
    EXPECT_EQ(wrong.error().Text().rfind(want, 0), 0u) << wrong.error().Text();
  }
}

}  // namespace
}  // namespace common::protocol

namespace common::protocol {
namespace {

TEST(UnmarshalTest, SyntaxErrorsDoNotQuoteTheBody) {
  // The bare word SecretValue42 makes the parser fail in the middle of a token. The JSON library's
  // own messages include the text last read, so passing them on would copy payload data into the
  // error. Searching for the shorter "Secret" also catches a quote that was cut off.
  auto got = UnmarshalAdapterResponse(R"({"id":"1","data":{"token":SecretValue42}})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(got.error().Text().find("Secret"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace common::protocol

namespace common::protocol {
namespace {

// The quick check in front of the JSON parser must never take a text that
// the parser refuses, nor refuse one it takes, but for a leading byte-order
// mark, which the parser skips and the records refuse.
TEST(RawJSONTest, TakesExactlyWhatTheJsonParserTakes) {
  // Chosen at the edges of the grammar: leading zeros, bare signs, lone and paired surrogates, raw
  // control bytes, and UTF-8 that is overlong, cut short or beyond U+10FFFF. For size, 1 followed
  // by 299 zeros fits in a double and 1 followed by 400 does not. No verdict is listed here
  // because the parser supplies it in the final loop.
  std::vector<std::string> texts = {
      "",
      " ",
      "0",
      "-0",
      "01",
      "1.",
      ".5",
      "1.5e3",
      "1E400",
      "1e-400",
      "-",
      "--1",
      "1" + std::string(400, '0'),
      "1" + std::string(299, '0'),
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:1}",
      "[]]",
      "[[]",
      "{}",
      "[]",
      " [ ] ",
      "nul",
      "true",
      "truex",
      "null ",
      "\xEF\xBB\xBF{}",
      "\"\x7f\"",
      "\"\x1f\"",
      "\"\\ud800\"",
      "\"\\ud800\\udc00\"",
      "\"\\udc00\"",
      "\"\\u00e9\\u20AC\"",
      "\"\\x\"",
      "\"\\",
      "\"abc",
      "\"\xed\xa0\x80\"",
      "\"\xc3\xa9\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xe2\x82\"",
      "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}",
      "[1 2]",
      "{\"a\":}",
  };
  // Every one-byte change of a document that holds each kind of value.
  const std::string doc =
      R"({"id":"e-1","n":[0,-1.5,20],"t":true,"f":false,"z":null,"s":"a\"\\\u00e9\n","o":{}})";
  // Structural characters, parts of numbers and escapes, a space, and two bytes that are invalid
  // UTF-8 when either stands alone in ASCII text. With these 18 bytes each position gives 37
  // texts: one deletion, 18 replacements and 18 insertions. Replacing a byte with itself yields
  // the unchanged document, so the valid form is tested too.
  const std::string bytes = "\"\\{}[],:0-.eE+u \xc3\x80";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    texts.push_back(doc.substr(0, i) + doc.substr(i + 1));
    for (char b : bytes) {
      texts.push_back(doc.substr(0, i) + b + doc.substr(i + 1));
      texts.push_back(doc.substr(0, i) + b + doc.substr(i));
    }
  }
  for (const auto& text : texts) {
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    EXPECT_EQ(RawJSON::From(text).ok(), nlohmann::json::accept(text) && !bom) << text;
  }
}

TEST(JSONStringTest, WritesAndReadsAsTheJsonLibraryDoes) {
  for (std::string text : {"", "plain id-1", "quote\" back\\slash", "tab\tline\n\x01",
                           "caf\xc3\xa9", "bad \xff byte", "del \x7f"}) {
    // Compact output, non-ASCII characters left unescaped, and invalid UTF-8 replaced instead of
    // throwing, which is the dump default.
    const auto want =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(JSONString(text), want) << text;
    // Compared with the library's reading and not with text, because the byte 0xFF has already
    // become U+FFFD and cannot be recovered.
    EXPECT_EQ(DecodeJSONString(want), nlohmann::json::parse(want).get<std::string>()) << text;
  }
  EXPECT_EQ(DecodeJSONString(R"("a\u0041\/")"), "aA/");
}

}  // namespace
}  // namespace common::protocol
