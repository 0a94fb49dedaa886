#pragma once
// One JSON number in a text, read the way the strict parser reads it: the grammar (where the number ends or where
// it stops being one) and its value (unsigned or signed when it fits in 64 bits, "-0" as a float, otherwise a
// float). The parser and the in-place member reader both read numbers through these, so the two never disagree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::json {

struct NumberScan {
  bool ok = false;
  // One past the number; where the grammar failed when not ok.
  std::size_t end = 0;
  // The text ended right after a leading '-'.
  bool ran_out = false;
  bool negative = false;
  bool is_float = false;
};

// The number whose text starts at text[at] ('-' or a digit).
NumberScan scan_number_text(std::string_view text, std::size_t at);

struct NumberValue {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  // A float too small to hold, read as a zero of its sign.
  bool underflowed = false;
  double as_double() const;
};

// The value of a number `scan` accepted; none when it is too large for a double.
std::optional<NumberValue> number_value(std::string_view text, const NumberScan& scan, std::size_t at);

}  // namespace zv::json
