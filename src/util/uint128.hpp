#pragma once
// Unsigned 128-bit integers: the width of the stored wall-clock times of some records, which may hold any value of
// that range, and their decimal text both ways.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::util {

__extension__ using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// The milliseconds from a stored time `then_ms` to `now_ms`: 0 for a time that has not come yet, however far ahead
// it lies in the 128-bit range.
constexpr std::uint64_t age_ms(std::uint64_t now_ms, u128 then_ms) {
  return now_ms > then_ms ? now_ms - static_cast<std::uint64_t>(then_ms) : 0;
}

// The decimal digits of `value`, without sign or leading zeros.
inline std::string to_decimal(u128 value) {
  char digits[40];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(digits + at, sizeof digits - at);
}

// The value of a text of decimal digits only (at least one); none for any other text or a value beyond the range.
inline std::optional<u128> parse_decimal_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (kU128Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zv::util
