#pragma once
// Reading the text that command-line tools print: lossy UTF-8, Unicode white space, lines, and unsigned numbers
// written the way the tools write them.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Lines split at line feeds; a carriage return before a line feed goes with it; a last line without a line feed
// counts, an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Digits only after at most one leading "+", leading zeros allowed, no other sign or inner space, and a value
// that fits `max`; anything else (an empty text, a lone "+", an overflow) is not a number.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
inline std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}
inline std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// a + b and a * b, stopping at the largest unsigned 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace zv::platform
