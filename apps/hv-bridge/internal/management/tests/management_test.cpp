/*
 * Checks how payloads are parsed and how handlers are looked up by name. Handlers are told apart
 * by the value they return, and the default registry is only queried, so nothing on disk is
 * touched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/management/management.hpp"
#include "testsupport/matchers.hpp"

namespace bridge::management {
namespace {

using ::testing::StartsWith;

// Input must be valid JSON, because the result is unwrapped without a check.
RawJSON J(std::string text) { return RawJSON::From(std::move(text)).value(); }

TEST(ParseTest, ReadsVersionAndParameters) {
  // The capital in `Version` shows that keys match regardless of case; the unknown `x` is ignored,
  // and `7` is kept raw although it is no object.
  auto got = Parse(J(R"({"Version":"1.0","parameters":[{"headers":{"a":"b"}}, 7],"x":1})"));
  ASSERT_THAT(got, testsupport::IsOk());
  EXPECT_EQ(got->Version, "1.0");
  ASSERT_EQ(got->Parameters.size(), 2u);
  EXPECT_EQ(got->Parameters[0].Bytes(), R"({"headers":{"a":"b"}})");
  EXPECT_EQ(got->Parameters[1].Bytes(), "7");
}

// JSON null counts as a request with nothing set, whereas a default-constructed value is an error.
TEST(ParseTest, NullIsAnEmptyRequestAndMissingFails) {
  auto empty = Parse(J("null"));
  ASSERT_THAT(empty, testsupport::IsOk());
  EXPECT_EQ(empty->Version, "");
  EXPECT_TRUE(empty->Parameters.empty());

  for (const RawJSON& bad :
       {RawJSON(), J("[1]"), J(R"({"parameters":{}})"), J(R"({"version":2})")}) {
    auto got = Parse(bad);
    ASSERT_FALSE(got.ok()) << bad.Text();
    EXPECT_THAT(got.error().Text(), StartsWith("failed to parse management payload: "));
  }
}

class NamedHandler : public Handler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  common::Result<RawJSON> Handle(const common::Context&, const event::ParsedEvent&,
                                 const std::vector<RawJSON>&) override {
    return J('"' + name_ + '"');
  }

 private:
  std::string name_;
};

TEST(RegistryTest, LaterBindingReplacesEarlier) {
  auto r = NewRegistry();
  EXPECT_EQ(r->Get("x"), nullptr);
  r->Register("x", std::make_shared<NamedHandler>("first"));
  r->Register("x", std::make_shared<NamedHandler>("second"));
  auto h = r->Get("x");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Handle(common::Context::Background(), {}, {})->Bytes(), "\"second\"");
}

TEST(RegistryTest, DefaultHoldsTheTwoOperations) {
  // A null logger is enough here because neither handler is run.
  auto r = NewDefaultRegistry("/tmp/h.yaml", {}, nullptr);
  EXPECT_NE(r->Get("update_headers"), nullptr);
  EXPECT_NE(r->Get("deregister"), nullptr);
  // Unlike payload keys, operation names are case-sensitive.
  EXPECT_EQ(r->Get("Deregister"), nullptr);
}

}  // namespace
}  // namespace bridge::management
