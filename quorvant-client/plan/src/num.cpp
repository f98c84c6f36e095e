/*
 * Does sign-and-magnitude arithmetic on vectors of 64-bit words. The helpers work on bare
 * magnitudes, and the Num methods put the sign on top. Stored values carry no leading zero words,
 * and zero is an empty vector without a sign; equality, is_zero and comparison by size all depend
 * on this, so code that changes a magnitude must trim it afterwards.
 */
#include "quorvant_plan/num.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace DeployerClient::Plan {
namespace {

// Wide enough for a 64 by 64 bit product plus a carry.
__extension__ using Wide = unsigned __int128;
using Words = std::vector<std::uint64_t>;

constexpr unsigned kWordBits = 64;

// Letters continue from 10 in either case, so f and F are both 15. The caller checks the digit
// against its base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

void trimWords(Words& words) {
  while (!words.empty() && words.back() == 0) {
    words.pop_back();
  }
}

// Comparing sizes first is valid only for trimmed input.
int compareMagnitudes(const Words& first, const Words& second) {
  if (first.size() != second.size()) {
    return first.size() < second.size() ? -1 : 1;
  }
  for (std::size_t i = first.size(); i-- > 0;) {
    if (first[i] != second[i]) {
      return first[i] < second[i] ? -1 : 1;
    }
  }
  return 0;
}

// For the words {0, 5} this is 64 + 3 = 67, as 5 is binary 101.
std::size_t bitLength(const Words& words) {
  if (words.empty()) {
    return 0;
  }
  std::size_t top = 0;
  for (std::uint64_t word = words.back(); word != 0; word >>= 1U) {
    ++top;
  }
  return (words.size() - 1) * kWordBits + top;
}

void shiftLeft(Words& words, std::size_t bits) {
  if (words.empty() || bits == 0) {
    return;
  }
  const std::size_t whole = bits / kWordBits;
  const auto part = static_cast<unsigned>(bits % kWordBits);
  words.insert(words.begin(), whole, 0);
  if (part != 0) {
    std::uint64_t carry = 0;
    for (std::size_t i = whole; i < words.size(); ++i) {
      // part is 1 to 63 here; at 0 this would shift by the full word width, which is undefined.
      const std::uint64_t next = words[i] >> (kWordBits - part);
      words[i] = (words[i] << part) | carry;
      carry = next;
    }
    if (carry != 0) {
      words.push_back(carry);
    }
  }
}

void shiftRightOne(Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] >>= 1U;
    if (i + 1 < words.size()) {
      // The next word has not been shifted yet, so its lowest bit is still there to move down.
      words[i] |= words[i + 1] << (kWordBits - 1);
    }
  }
  trimWords(words);
}

// first -= second, where first is not smaller.
void subtract(Words& first, const Words& second) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::uint64_t take = i < second.size() ? second[i] : 0;
    const std::uint64_t before = first[i];
    first[i] = before - take - borrow;
    // Equal words borrow only when a borrow came in: 5 - 5 - 1 wraps, 5 - 5 does not.
    borrow = (before < take || (before == take && borrow != 0)) ? 1 : 0;
  }
  trimWords(first);
}

void setBit(Words& words, std::size_t bit) {
  const std::size_t word = bit / kWordBits;
  if (words.size() <= word) {
    words.resize(word + 1, 0);
  }
  words[word] |= std::uint64_t{1} << (bit % kWordBits);
}

}  // namespace

Num::Num(long long value) : negative_(value < 0) {
  // The absolute value without overflowing at the smallest long long.
  const auto magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                   : static_cast<std::uint64_t>(value);
  if (magnitude != 0) {
    magnitude_.push_back(magnitude);
  }
}

Num::Num(const std::string& text, std::uint64_t base, std::size_t* end) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') {
    negative_ = true;
    ++at;
  }
  for (; at < text.size() && text[at] != '\0'; ++at) {
    const int digit = digitValue(text[at]);
    if (digit < 0 || static_cast<std::uint64_t>(digit) >= base) {
      break;
    }
    Wide carry = 0;
    for (auto& word : magnitude_) {
      // Each digit multiplies the value by the base and is then added: "255" in base 10 goes 2,
      // 25, 255.
      const Wide product = static_cast<Wide>(word) * base + carry;
      word = static_cast<std::uint64_t>(product);
      carry = product >> kWordBits;
    }
    if (carry != 0) {
      magnitude_.push_back(static_cast<std::uint64_t>(carry));
    }
    auto add = static_cast<std::uint64_t>(digit);
    for (std::size_t i = 0; add != 0; ++i) {
      if (i == magnitude_.size()) {
        magnitude_.push_back(add);
        break;
      }
      magnitude_[i] += add;
      // A wrapped unsigned sum is smaller than what was added, which signals a carry.
      add = magnitude_[i] < add ? 1 : 0;
    }
  }
  trim();
  if (end != nullptr) {
    *end = at;
  }
}

void Num::trim() {
  trimWords(magnitude_);
  // "-0" and a remainder that came out even are plain zero.
  if (magnitude_.empty()) {
    negative_ = false;
  }
}

bool Num::can_convert_to_int(int* out) const {
  if (*this < Num(INT_MIN) || Num(INT_MAX) < *this) {
    return false;
  }
  // Past the range check the magnitude is at most 2^31, so the low 32 bits hold it all.
  const auto low = magnitude_.empty() ? 0U : static_cast<std::uint32_t>(magnitude_.front());
  // INT_MIN's magnitude does not fit a positive int; negate in unsigned.
  const std::uint32_t value = negative_ ? 0U - low : low;
  *out = static_cast<int>(value);
  return true;
}

bool operator<(const Num& first, const Num& second) {
  if (first.negative_ != second.negative_) {
    return first.negative_;
  }
  const int order = compareMagnitudes(first.magnitude_, second.magnitude_);
  // Between negatives the larger magnitude is the smaller number: -7 < -3.
  return first.negative_ ? order > 0 : order < 0;
}

void Num::div_mod(const Num& numerator, Num denominator, Num& quotient, Num& remainder) {
  if (denominator.is_zero()) {
    throw std::domain_error("division by zero");
  }
  Num result;
  Num rest = numerator;
  if (compareMagnitudes(rest.magnitude_, denominator.magnitude_) >= 0) {
    // Lines up the top bits, then tries one bit lower each round. For 13 / 3, k is 2: 12 fits and
    // leaves 1, 6 and 3 do not, giving quotient 4 and remainder 1.
    const std::size_t k = bitLength(numerator.magnitude_) - bitLength(denominator.magnitude_);
    Words shifted = denominator.magnitude_;
    shiftLeft(shifted, k);
    for (std::size_t i = k + 1; i-- > 0;) {
      if (compareMagnitudes(rest.magnitude_, shifted) >= 0) {
        subtract(rest.magnitude_, shifted);
        setBit(result.magnitude_, i);
      }
      shiftRightOne(shifted);
    }
  }
  result.negative_ = numerator.negative_ != denominator.negative_;
  result.trim();
  rest.trim();
  // Assigned last, so the numerator may be the same object as either output.
  quotient = std::move(result);
  remainder = std::move(rest);
}

}  // namespace DeployerClient::Plan
