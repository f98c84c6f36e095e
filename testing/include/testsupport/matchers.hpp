#pragma once

// GoogleMock matchers for results and errors. Each takes a common::Result<T>,
// a common::Status, a common::Error or a std::optional<common::Error>, and on
// failure says what the value held (the error's whole text), so a failing
// check tells why:
//
//   EXPECT_THAT(LoadConfig(path), IsOk());
//   EXPECT_THAT(ParsePort("80"), IsOkAndHolds(80));
//   EXPECT_THAT(LoadConfig(missing), HasErrorText("open x: no such file or directory"));
//   EXPECT_THAT(Send(req), HasErrorText(HasSubstr("timeout")));
//   EXPECT_THAT(Send(req), WrapsError(kErrCanceled));        // Error::Is on the chain
//   EXPECT_THAT(Send(req), WrapsErrorText("context canceled"));  // some error in the chain
//
// Text arguments are matchers too: a string means exactly that text.
// Including this header also lets GoogleTest print results and errors.

#include <gmock/gmock.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/result.hpp"

namespace common {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "error \"" << e.Text() << '"'; }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.ok()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok: " << ::testing::PrintToString(r.value());
  }
}

}  // namespace common

namespace testsupport {
namespace matchers_detail {

inline const common::Error* ErrorOf(const common::Error& e) { return &e; }
inline const common::Error* ErrorOf(const std::optional<common::Error>& e) {
  return e ? &*e : nullptr;
}
template <class T>
const common::Error* ErrorOf(const common::Result<T>& r) {
  return r.ok() ? nullptr : &r.error();
}

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& arg, ::testing::MatchResultListener* listener) const {
    const common::Error* e = ErrorOf(arg);
    if (e != nullptr) *listener << "which holds error \"" << e->Text() << '"';
    return e == nullptr;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "holds an error"; }
};

template <class R, class V>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<const R&> {
 public:
  explicit IsOkAndHoldsImpl(::testing::Matcher<const V&> m) : m_(std::move(m)) {}

  bool MatchAndExplain(const R& arg, ::testing::MatchResultListener* listener) const override {
    if (!arg.ok()) {
      *listener << "which holds error \"" << arg.error().Text() << '"';
      return false;
    }
    return ::testing::ExplainMatchResult(m_, arg.value(), listener);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is ok and holds a value that ";
    m_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "holds an error or a value that ";
    m_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const V&> m_;
};

template <class M>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(M m) : m_(std::move(m)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: converts to the checked type
    using Result = std::remove_cvref_t<R>;
    using V = std::remove_cvref_t<decltype(std::declval<const Result&>().value())>;
    return ::testing::Matcher<R>(
        new IsOkAndHoldsImpl<Result, V>(::testing::SafeMatcherCast<const V&>(m_)));
  }

 private:
  M m_;
};

// Matches the error's text (whole) or, with `chain`, any text in its cause chain.
class ErrorTextMatcher {
 public:
  ErrorTextMatcher(::testing::Matcher<const std::string&> text, bool chain)
      : text_(std::move(text)), chain_(chain) {}

  template <class R>
  bool MatchAndExplain(const R& arg, ::testing::MatchResultListener* listener) const {
    const common::Error* e = ErrorOf(arg);
    if (e == nullptr) {
      *listener << "which is ok";
      return false;
    }
    for (const common::Error* c = e; c != nullptr; c = chain_ ? c->Cause() : nullptr) {
      if (text_.Matches(c->Text())) return true;
    }
    *listener << "which holds error \"" << e->Text() << '"';
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << (chain_ ? "holds an error wrapping one whose text " : "holds an error whose text ");
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is ok or holds no error ";
    *os << (chain_ ? "in its chain " : "");
    *os << "whose text ";
    text_.DescribeTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
  bool chain_;
};

class WrapsErrorMatcher {
 public:
  explicit WrapsErrorMatcher(common::Error target) : target_(std::move(target)) {}

  template <class R>
  bool MatchAndExplain(const R& arg, ::testing::MatchResultListener* listener) const {
    const common::Error* e = ErrorOf(arg);
    if (e == nullptr) {
      *listener << "which is ok";
      return false;
    }
    if (e->Is(target_)) return true;
    *listener << "which holds error \"" << e->Text() << '"';
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "holds error \"" << target_.Text() << "\" or one wrapping it";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not hold error \"" << target_.Text() << "\" in its chain";
  }

 private:
  common::Error target_;
};

// A text (any string type: that exact text) or a string matcher.
template <class M>
::testing::Matcher<const std::string&> TextMatcher(M m) {
  if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    return ::testing::Eq(std::string(std::string_view(m)));
  } else {
    return ::testing::MatcherCast<const std::string&>(std::move(m));
  }
}

}  // namespace matchers_detail

// Holds no error.
inline auto IsOk() { return ::testing::MakePolymorphicMatcher(matchers_detail::IsOkMatcher()); }

// Holds a value that matches m (a value means equal to it). Result<T> only.
template <class M>
auto IsOkAndHolds(M m) {
  return matchers_detail::IsOkAndHoldsMatcher<M>(std::move(m));
}

// Holds an error whose whole text matches text.
template <class M>
auto HasErrorText(M text) {
  return ::testing::MakePolymorphicMatcher(
      matchers_detail::ErrorTextMatcher(matchers_detail::TextMatcher(std::move(text)), false));
}

// Holds an error that is target or wraps it, found by identity (Error::Is).
inline auto WrapsError(common::Error target) {
  return ::testing::MakePolymorphicMatcher(matchers_detail::WrapsErrorMatcher(std::move(target)));
}

// Holds an error that, or one of whose causes, has a text matching text.
template <class M>
auto WrapsErrorText(M text) {
  return ::testing::MakePolymorphicMatcher(
      matchers_detail::ErrorTextMatcher(matchers_detail::TextMatcher(std::move(text)), true));
}

}  // namespace testsupport
