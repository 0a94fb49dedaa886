/*
 * Reads a JSON number in two steps. The scan walks the grammar once, noting the sign, whether a
 * fraction or exponent occurs, and where it ended. The conversion then relies on those notes to
 * choose between integer and float, so it needs a scan with `ok` set and the same text and start
 * offset.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>

namespace zv::json {

NumberScan scan_number_text(std::string_view text, std::size_t at) {
  NumberScan scan;
  std::size_t i = at;
  auto digit = [&] { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Every return goes through here, so `end` is set on failure too; `ok` stays false until the
  // whole grammar has passed.
  auto stop = [&] {
    scan.end = i;
    return scan;
  };
  scan.negative = i < text.size() && text[i] == '-';
  if (scan.negative) ++i;
  if (i >= text.size()) {
    scan.ran_out = true;
    return stop();
  }
  if (text[i] == '0') {
    ++i;
    // A leading zero stands alone: "012" at offset 0 fails with `end` at 1.
    if (digit()) return stop();
  } else if (digit()) {
    while (digit()) ++i;
  } else {
    return stop();
  }
  if (i < text.size() && text[i] == '.') {
    scan.is_float = true;
    ++i;
    if (!digit()) return stop();
    while (digit()) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    scan.is_float = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit()) return stop();
    while (digit()) ++i;
  }
  // What follows the number is left to the caller: "12x" is accepted with `end` at 2.
  scan.ok = true;
  return stop();
}

double NumberValue::as_double() const {
  switch (type) {
    case Type::Unsigned: return static_cast<double>(u);
    case Type::Signed: return static_cast<double>(i);
    case Type::Float: return d;
  }
  return d;
}

std::optional<NumberValue> number_value(std::string_view text, const NumberScan& scan, std::size_t at) {
  const char* first = text.data() + at;
  const char* last = text.data() + scan.end;
  NumberValue out;
  if (!scan.is_float) {
    if (scan.negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        if (v == 0) {
          out.type = NumberValue::Type::Float;  // "-0" reads as a float, as it does elsewhere
          out.d = -0.0;
        } else {
          out.type = NumberValue::Type::Signed;
          out.i = v;
        }
        return out;
      }
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      // 18446744073709551616 is one past the range, so from_chars reports an error and the float
      // path below takes it.
      if (r.ec == std::errc() && r.ptr == last) {
        out.u = v;
        return out;
      }
    }
    // Beyond 64 bits: a float.
  }
  out.type = NumberValue::Type::Float;
  auto r = std::from_chars(first, last, out.d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool tiny = false;
    // from_chars gives the same error for both directions, so the exponent's sign decides:
    // "1e-400" becomes zero, "1e400" yields nothing.
    for (const char* p = first; p < last; ++p) {
      if (*p == 'e' || *p == 'E') {
        tiny = p + 1 < last && p[1] == '-';
        break;
      }
    }
    if (!tiny) return std::nullopt;
    out.d = scan.negative ? -0.0 : 0.0;
    out.underflowed = true;
    return out;
  }
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(out.d)) return std::nullopt;
  return out;
}

}  // namespace zv::json
