#pragma once

#include <cassert>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace common {

// Thrown when a Result is read as the alternative it does not hold: a value
// read from an error result carries the error's text, so the failure says why.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace result_detail {
[[noreturn]] void ThrowValueOfError(const Error& error);
[[noreturn]] void ThrowErrorOfOk();
}  // namespace result_detail

// A value or an Error. value() of an error and error() of a value throw
// BadResultAccess.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    Check();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    Check();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    Check();
    return std::move(*std::get_if<0>(&v_));
  }
  const Error& error() const {
    if (ok()) result_detail::ThrowErrorOfOk();
    return *std::get_if<1>(&v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void Check() const {
    if (!ok()) result_detail::ThrowValueOfError(*std::get_if<1>(&v_));
  }

  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::in_place, std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (!error_) result_detail::ThrowErrorOfOk();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace common
