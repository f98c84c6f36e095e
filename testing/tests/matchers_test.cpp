#include "testsupport/matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testsupport {
namespace {

using common::Error;
using common::Result;
using common::Status;
using ::testing::HasSubstr;
using ::testing::Not;

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

// The explanation a matcher gives for value, as a failing EXPECT_THAT prints it.
template <class M, class V>
std::string Explain(const M& matcher, const V& value) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const V&> m = matcher;
  EXPECT_FALSE(m.MatchAndExplain(value, &listener));
  return listener.str();
}

TEST(MatchersTest, OkAndErrorOfEveryResultKind) {
  Result<int> seven = 7;
  Result<int> failed = Error("boom");
  Status fine;
  Status refused = Error("refused");
  EXPECT_THAT(seven, IsOk());
  EXPECT_THAT(fine, IsOk());
  EXPECT_THAT(std::optional<Error>(), IsOk());
  EXPECT_THAT(failed, Not(IsOk()));
  EXPECT_THAT(seven, IsOkAndHolds(7));
  EXPECT_THAT(seven, Not(IsOkAndHolds(8)));
  EXPECT_THAT(failed, Not(IsOkAndHolds(7)));
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(HasSubstr("b")));
  EXPECT_THAT(refused, HasErrorText("refused"));
  EXPECT_THAT(Error("boom"), HasErrorText(HasSubstr("oo")));
  EXPECT_THAT(std::optional<Error>(Error("x")), HasErrorText("x"));
  EXPECT_THAT(fine, Not(HasErrorText("refused")));
}

TEST(MatchersTest, FailuresSayWhatTheResultHeld) {
  Result<int> failed = Error("open /x: permission denied");
  EXPECT_EQ(Explain(IsOk(), failed), "which holds error \"open /x: permission denied\"");
  EXPECT_EQ(Explain(IsOkAndHolds(1), failed), "which holds error \"open /x: permission denied\"");
  EXPECT_EQ(Explain(HasErrorText("other"), failed),
            "which holds error \"open /x: permission denied\"");
  EXPECT_EQ(Explain(HasErrorText("other"), Status()), "which is ok");
  EXPECT_EQ(::testing::PrintToString(failed), "error \"open /x: permission denied\"");
  EXPECT_EQ(::testing::PrintToString(Result<int>(3)), "ok: 3");
}

TEST(MatchersTest, WrappedCausesByIdentityAndByText) {
  Error wrapped = common::Wrap("send", common::Wrap("request", Canceled()));
  EXPECT_THAT(wrapped, WrapsError(Canceled()));
  EXPECT_THAT(Result<int>(wrapped), WrapsError(Canceled()));
  EXPECT_THAT(wrapped, Not(WrapsError(Error("context canceled"))));  // same text, other error
  EXPECT_THAT(wrapped, WrapsErrorText("context canceled"));
  EXPECT_THAT(wrapped, WrapsErrorText("request: context canceled"));
  EXPECT_THAT(wrapped, Not(WrapsErrorText("canceled")));  // whole texts only
  EXPECT_THAT(wrapped, Not(HasErrorText("context canceled")));
  EXPECT_EQ(Explain(WrapsError(Canceled()), Error("other")), "which holds error \"other\"");
}

}  // namespace
}  // namespace testsupport
