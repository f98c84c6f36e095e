#pragma once

// A signed integer of any size, just enough to decode the stored message: built
// from digits, divided with remainder, and read back as an int.

#include <cstdint>
#include <string>
#include <vector>

namespace DeployerClient::Plan {

class Num {
 public:
  Num() = default;
  Num(long long value);  // NOLINT(google-explicit-constructor): a number is a number
  // Reads digits of the base from the start of text, an optional "-" first;
  // end, when given, receives the position where reading stopped.
  Num(const std::string& text, std::uint64_t base, std::size_t* end = nullptr);

  // Stores the value into out when it lies in the int range.
  bool can_convert_to_int(int* out) const;

  // Truncating division: numerator = quotient * denominator + remainder, the
  // remainder with the numerator's sign. A zero denominator is refused with
  // std::domain_error and leaves quotient and remainder alone.
  static void div_mod(const Num& numerator, Num denominator, Num& quotient, Num& remainder);

  [[nodiscard]] bool negative() const { return negative_; }
  [[nodiscard]] bool is_zero() const { return magnitude_.empty(); }

  friend bool operator==(const Num& first, const Num& second) = default;
  friend bool operator<(const Num& first, const Num& second);

 private:
  void trim();

  std::vector<std::uint64_t> magnitude_;  // least significant word first
  bool negative_ = false;
};

}  // namespace DeployerClient::Plan
