/*
 * Pins down how JsonContainer parses, classifies, reads, changes and prints JSON. Documents come
 * from text or are filled with set, then are read back by key, index or path, or compared as
 * printed text. Failures show up as three exception types, for refused text, for places that
 * cannot be reached and for values of the wrong kind, and callers can tell them apart. The tests
 * share no state.
 */
#include "brakel/json_container.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brakel::json_container {
namespace {

using Path = std::vector<JsonContainerKey>;

TEST(JsonContainerTest, ParseKeepsMemberOrderAndRefusesWhatIsNotJson) {
  JsonContainer doc(R"({"z":1,"a":{"y":true,"b":null},"m":[1,"x"]})");
  EXPECT_EQ(doc.keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(doc.toString(), R"({"z":1,"a":{"y":true,"b":null},"m":[1,"x"]})");
  // New members go to the end in the order they are set, so b stays before a0 although sorting
  // would swap them.
  doc.set<int>("b", 2);
  doc.set<int>("a0", 3);
  EXPECT_EQ(doc.keys(), (std::vector<std::string>{"z", "a", "m", "b", "a0"}));

  // The last two are less obvious: "{} x" starts with a complete document but has text after it,
  // and 1e400 is well-formed JSON whose value overflows a double.
  for (const std::string text : {"", "   ", "{", "{\"a\":}", "[1,]", "nul", "{} x", "1e400"}) {
    EXPECT_THROW(JsonContainer{text}, data_parse_error) << text;
  }
  // The parser would stop at the NUL and take the object before it.
  EXPECT_THROW(JsonContainer{std::string("{\"a\":1}\0{", 9)}, data_parse_error);
  // JSON text carries no byte-order mark; the parser would skip one.
  EXPECT_THROW(JsonContainer{"\xEF\xBB\xBF{\"a\":1}"}, data_parse_error);
  try {
    JsonContainer bad("{");
  } catch (const data_parse_error& e) {
    // The text of the JSON library's exception is reworded before it reaches the caller: its
    // "[json.exception" prefix must be gone, but "parse error" must remain.
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
  }
}

// Answers of the service nested far deeper are refused while parsing: the
// document is a tree that printing and copying walk recursively.
TEST(JsonContainerTest, NestingIsLimited) {
  // The enclosing object counts as a level too, so nested(999) is 1000 levels deep, which is
  // exactly the limit.
  const auto nested = [](std::size_t levels) {
    return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  try {
    JsonContainer deep(nested(100'000));
    FAIL() << "parsed";
  } catch (const data_parse_error& e) {
    EXPECT_STREQ(e.what(), "nesting deeper than 1000 levels");
  }
  const JsonContainer limit(nested(999));
  EXPECT_EQ(limit.toString(), nested(999));
  // Copies the deepest accepted document and prints the copy, since both walk the tree
  // recursively.
  EXPECT_FALSE(JsonContainer(limit).toPrettyString(2).empty());
}

TEST(JsonContainerTest, TypesAndMembership) {
  // The value of u is the largest unsigned 64-bit number. It is beyond the signed range but must
  // still be reported as Int, not Double.
  JsonContainer doc(R"({"o":{},"a":[1,2.5,"s",false,null],"s":"t","i":-3,"b":true,"d":1.5,"n":null,
                       "u":18446744073709551615})");
  EXPECT_EQ(doc.type(), Object);
  struct Case {
    const char* key;
    DataType type;
  };
  for (auto [key, type] : std::vector<Case>{{"o", Object},
                                            {"a", Array},
                                            {"s", String},
                                            {"i", Int},
                                            {"b", Bool},
                                            {"d", Double},
                                            {"n", Null},
                                            {"u", Int}}) {
    EXPECT_EQ(doc.type(key), type) << key;
  }
  JsonContainer array = doc.get<JsonContainer>("a");
  EXPECT_EQ(array.type(1), Double);
  EXPECT_EQ(array.type(4), Null);
  EXPECT_EQ(array.size(), 5u);
  EXPECT_TRUE(doc.includes("n"));
  EXPECT_FALSE(doc.includes("missing"));
  // The path steps into a string. That counts as not included and does not throw.
  EXPECT_FALSE(doc.includes(Path{"s", "x"}));
  EXPECT_TRUE(JsonContainer("{}").empty());
  EXPECT_TRUE(JsonContainer("[]").empty());
  // A scalar is not empty, even when its value is zero; only containers without elements are.
  EXPECT_FALSE(JsonContainer("0").empty());
  EXPECT_TRUE(JsonContainer("[1]").keys().empty());
  EXPECT_FALSE(JsonContainer("[1]").includes("x"));
}

TEST(JsonContainerTest, TypedReadsCheckKindAndRange) {
  // With a 32-bit int, big lies above the range and neg is one below the minimum of -2147483648,
  // so a narrowing read would wrap to a wrong value instead of failing.
  JsonContainer doc(R"({"s":"t","i":7,"big":9999999999,"neg":-2147483649,"f":2.5,"b":false,
                       "l":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(doc.get<std::string>("s"), "t");
  EXPECT_EQ(doc.get<int>("i"), 7);
  // An integer may be read as a double, but not the reverse: reading 2.5 as int below is a type
  // error, not a truncation to 2.
  EXPECT_EQ(doc.get<double>("i"), 7.0);
  EXPECT_EQ(doc.get<long>("big"), 9999999999L);
  EXPECT_EQ(doc.get<std::vector<std::string>>("l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(doc.get<int>("big"), data_type_error);
  EXPECT_THROW(doc.get<int>("neg"), data_type_error);
  EXPECT_THROW(doc.get<unsigned int>("neg"), data_type_error);
  EXPECT_THROW(doc.get<int>("f"), data_type_error);
  EXPECT_THROW(doc.get<int>("s"), data_type_error);
  EXPECT_THROW(doc.get<bool>("i"), data_type_error);
  EXPECT_THROW(doc.get<std::string>("b"), data_type_error);
  EXPECT_THROW(doc.get<std::vector<std::string>>("mixed"), data_type_error);
  EXPECT_THROW(doc.get<std::string>("missing"), data_key_error);
  // Stepping into a string counts as a missing key, the same error as for an absent member.
  EXPECT_THROW(doc.get<std::string>(Path{"s", "x"}), data_key_error);

  JsonContainer list(R"([{"n":1},{"n":2}])");
  std::vector<int> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    seen.push_back(list.get<JsonContainer>(i).get<int>("n"));
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_THROW(list.get<JsonContainer>(2), data_key_error);
  // The empty path names the root itself, here an array that converts element by element.
  EXPECT_EQ(list.get<std::vector<JsonContainer>>(Path{}).size(), 2u);
}

TEST(JsonContainerTest, GetWithDefault) {
  JsonContainer doc(R"({"a":{"b":1,"s":"x"},"n":null})");
  EXPECT_EQ(doc.getWithDefault<int>(Path{"a", "b"}, 5), 1);
  EXPECT_EQ(doc.getWithDefault<int>(Path{"a", "c"}, 5), 5);
  EXPECT_EQ(doc.getWithDefault<std::string>("x", "d"), "d");
  // Present but of another type: the type error, not the default.
  EXPECT_THROW(doc.getWithDefault<int>(Path{"a", "s"}, 5), data_type_error);
  EXPECT_THROW(doc.getWithDefault<int>("n", 5), data_type_error);
  // Next-to-last member not an object.
  try {
    // The parent of k is the string "x", so the default does not apply: it stands in for an absent
    // member of an object, not for a parent of the wrong kind.
    doc.getWithDefault<int>(Path{"a", "s", "k"}, 5);
    FAIL();
  } catch (const data_type_error& e) {
    EXPECT_STREQ(e.what(), "not an object");
  }
  // Only the last key may be absent.
  EXPECT_THROW(doc.getWithDefault<int>(Path{"x", "y"}, 5), data_key_error);
  for (const char* text : {"[]", "\"s\"", "null"}) {
    try {
      JsonContainer(text).getWithDefault<int>("k", 1);
      FAIL() << text;
    } catch (const data_type_error& e) {
      EXPECT_STREQ(e.what(), "not an object");
    }
  }
}

TEST(JsonContainerTest, SetAtKeysAndPaths) {
  JsonContainer doc;
  doc.set("s", "text");
  doc.set<std::string>("s2", "t2");
  doc.set("i", 1);
  doc.set("d", 0.5);
  doc.set("b", true);
  doc.set("l", std::vector<std::string>{"x", "y"});
  // Setting an existing key replaces the value, even with another type, and keeps its position: i
  // is still third in the output below.
  doc.set("i", std::string("replaced"));
  JsonContainer inner;
  inner.set("k", 1);
  doc.set("o", inner);
  // The missing object p is created on the way to q.
  doc.set(Path{"p", "q"}, 2);
  EXPECT_EQ(doc.toString(),
            R"({"s":"text","s2":"t2","i":"replaced","d":0.5,"b":true,"l":["x","y"],"o":{"k":1},)"
            R"("p":{"q":2}})");
  // The value stored is a snapshot of the document itself, so the copy must be complete before the
  // tree changes.
  doc.set("self", doc);
  EXPECT_EQ(doc.get<JsonContainer>("self").get<int>(Path{"p", "q"}), 2);

  for (const char* text : {"[1]", "3", "\"s\""}) {
    JsonContainer plain(text);
    try {
      plain.set("k", 1);
      FAIL() << text;
    } catch (const data_key_error& e) {
      EXPECT_STREQ(e.what(), "root is not a valid JSON object");
    }
    // A refused set leaves the document as it was.
    EXPECT_EQ(plain.toString(), text);
  }
  try {
    doc.set(Path{"s", "x"}, 1);
    FAIL();
  } catch (const data_key_error& e) {
    EXPECT_STREQ(e.what(), "invalid key supplied; cannot navigate the provided path");
  }
  JsonContainer root;
  // With an empty path the value replaces the whole root, which need not stay an object.
  root.set(Path{}, true);
  EXPECT_EQ(root.toString(), "true");
  EXPECT_EQ(root.type(), Bool);
}

TEST(JsonContainerTest, OutputReplacesInvalidUtf8AndIndents) {
  JsonContainer doc;
  // The literal is split because "\xffb" would be read as one longer hex escape. The lone byte
  // 0xFF must come out as U+FFFD (EF BF BD), while the valid two-byte sequence in ok passes
  // through unescaped.
  doc.set("bad", std::string("a\xff"
                             "b"));
  doc.set("ok", std::string("\xc3\xa9"));
  EXPECT_EQ(doc.toString(),
            "{\"bad\":\"a\xef\xbf\xbd"
            "b\",\"ok\":\"\xc3\xa9\"}");
  JsonContainer pretty(R"({"a":[1]})");
  EXPECT_EQ(pretty.toPrettyString(2), "{\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(pretty.toPrettyJson(4), "{\n    \"a\": [\n        1\n    ]\n}");
}

TEST(JsonContainerTest, CopiesAreIndependent) {
  JsonContainer a(R"({"k":1})");
  JsonContainer b = a;
  b.set("k", 2);
  EXPECT_EQ(a.get<int>("k"), 1);
  EXPECT_EQ(b.get<int>("k"), 2);
}

}  // namespace
}  // namespace brakel::json_container
