#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/utf8.hpp"

namespace zv::util {

namespace {

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::size_t ws_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  std::size_t next = at;
  return is_unicode_space(decode_utf8(text, next)) ? next - at : 0;
}

std::string_view trim_ws_start(std::string_view text) {
  std::size_t at = 0;
  while (std::size_t n = ws_length_at(text, at)) at += n;
  return text.substr(at);
}

namespace {

// The longest white-space character in UTF-8 (U+3000 and the others above U+07FF take three bytes).
constexpr std::size_t kLongestWs = 3;

// The length of the white-space character that ends `text`, 0 when none does. A character's first byte is never a
// continuation byte, so a forward walk from the start, decoding as ws_length_at does, reaches that byte and reads
// the same character: looking back only a few bytes gives the same answer as walking the whole text.
std::size_t ws_length_before_end(std::string_view text) {
  for (std::size_t n = 1; n <= kLongestWs && n <= text.size(); ++n) {
    if (ws_length_at(text, text.size() - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_ws_end(std::string_view text) {
  while (std::size_t n = ws_length_before_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_ws(std::string_view text) { return trim_ws_end(trim_ws_start(text)); }

std::string_view trim_ascii_ws(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}
namespace {

// The shortest round-trip digits of a finite float: "15" and exponent 300 for 1.5e300 (the first digit
// stands for 10^exponent).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F value) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<std::size_t>(end - buf.data()));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  return d;
}

// Positional form of the digits: "100", "0.001", "3.25". Empty fraction when whole.
std::string positional(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int int_len = d.exponent + 1;
    if (n <= int_len) {
      out += d.digits;
      out.append(static_cast<std::size_t>(int_len - n), '0');
      if (keep_point_zero) out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(int_len));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(int_len));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

template <class F>
std::string non_finite(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string display_float(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  return positional(shortest_digits(value), false);
}

template <class F>
std::string debug_float(F value) {
  if (!std::isfinite(value)) return non_finite(value);
  const Digits d = shortest_digits(value);
  const F magnitude = std::fabs(value);
  const bool exp_form = magnitude != 0 && (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16));
  return exp_form ? exponential(d) : positional(d, true);
}

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, const Range* ranges, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (c >= ranges[i].first && c <= ranges[i].last) return true;
  }
  return false;
}

// Characters that are not printed as they are: controls, format characters, separators other than the
// plain space, private use, surrogates, noncharacters and the planes with nothing assigned. (Unassigned
// code points inside the assigned blocks are not told apart.)
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0xDFFFF}, {0xE0000, 0x10FFFF},
};

// Combining marks (grapheme extenders) of the common blocks; written escaped so they cannot attach to
// the quote or escape before them.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

bool needs_unicode_escape(char32_t c) {
  return in_ranges(c, kNotPrintable, std::size(kNotPrintable)) ||
         in_ranges(c, kGraphemeExtend, std::size(kGraphemeExtend));
}

// Writes `integer` followed by the significant digits of `fraction` / (divisor * 10) and the unit.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor, const char* unit) {
  std::string out = std::to_string(integer);
  if (fraction > 0) {
    out += '.';
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string display_f64(double value) { return display_float(value); }
std::string display_f32(float value) { return display_float(value); }
std::string debug_f64(double value) { return debug_float(value); }
std::string debug_f32(float value) { return debug_float(value); }

std::string debug_str(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    const char32_t c = decode_utf8(value, i);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_unicode_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The kept start of a value that was cut, with its ellipsis and the whole value's length.
Excerpt cut_excerpt(std::string_view kept, std::string length_note) {
  std::string text;
  text.reserve(kept.size() + kEllipsis.size());
  text.append(kept).append(kEllipsis);
  return {std::move(text), std::move(length_note)};
}

std::string length_note(std::string_view value) { return fmt::format(" ({} characters)", char_count(value)); }

}  // namespace

Excerpt excerpt(std::string_view value) {
  // A value of no more bytes than characters allowed needs no count.
  if (value.size() <= kExcerptChars) return {std::string(value), {}};
  const std::string_view kept = first_chars(value, kExcerptChars);
  if (kept.size() == value.size()) return {std::string(value), {}};
  return cut_excerpt(kept, length_note(value));
}

Excerpt excerpt_within_bytes(std::string_view value, std::size_t max_bytes) {
  if (value.size() <= max_bytes) return {std::string(value), {}};
  std::string note = length_note(value);
  const std::size_t room = kEllipsis.size() + note.size();
  return cut_excerpt(first_bytes(value, max_bytes > room ? max_bytes - room : 0), std::move(note));
}

namespace {

std::string length_in_all(std::size_t chars) {
  return fmt::format("{} ({} characters in all) {}", kEllipsis, chars, kEllipsis);
}

// The room ends_within_bytes leaves each end of a text around its length note.
struct EndsRoom {
  std::size_t head = 0;
  std::size_t tail = 0;
};

EndsRoom ends_room(std::size_t max_bytes, std::size_t note_bytes) {
  const std::size_t room = max_bytes > note_bytes ? max_bytes - note_bytes : 0;
  return {room - room / 2, room / 2};
}

std::string joined_ends(std::string_view head, std::string_view note, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + note.size() + tail.size());
  out.append(head).append(note).append(tail);
  return out;
}

// A cut at either end looks at no more than this many bytes beyond its room: the bytes of one UTF-8 sequence.
constexpr std::size_t kCutLooksBeyond = 4;

}  // namespace

std::string ends_within_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string note = length_in_all(char_count(text));
  const EndsRoom room = ends_room(max_bytes, note.size());
  return joined_ends(first_bytes(text, room.head), note, last_bytes(text, room.tail));
}

std::size_t EndsWithinBytes::char_count_of(std::string_view piece) { return char_count(piece); }

void EndsWithinBytes::append(std::string_view piece, std::size_t chars) {
  bytes_ += piece.size();
  chars_ += chars;
  const std::size_t to_head = std::min(piece.size(), max_ - std::min(max_, head_.size()));
  head_.append(piece.substr(0, to_head));
  piece.remove_prefix(to_head);
  if (piece.empty()) return;
  tail_.append(piece);
  // Once it holds twice what is kept, the older half goes: each byte is moved a bounded number of times.
  if (tail_.size() > max_ && tail_.size() - max_ > max_) tail_.erase(0, tail_.size() - max_);
}

void EndsWithinBytes::skip(std::size_t bytes, std::size_t chars) {
  bytes_ += bytes;
  chars_ += chars;
  tail_.clear();
}

std::string EndsWithinBytes::text() const {
  if (bytes_ <= max_) return head_;
  const std::string note = length_in_all(chars_);
  const EndsRoom room = ends_room(max_, note.size());
  // The tail held may be short only when nothing was dropped: the text is then head_ and tail_ together.
  const std::string whole = tail_.size() < room.tail + kCutLooksBeyond ? head_ + tail_ : std::string();
  const std::string_view end = whole.empty() ? std::string_view(tail_) : std::string_view(whole);
  return joined_ends(first_bytes(head_, room.head), note, last_bytes(end, room.tail));
}

std::string quoted_excerpt(std::string_view value, char quote) {
  Excerpt e = excerpt(value);
  std::string out;
  out.reserve(e.text.size() + e.length_note.size() + 2);
  out += quote;
  out += e.text;
  out += quote;
  out += e.length_note;
  return out;
}

std::string plain_excerpt(std::string_view value) {
  Excerpt e = excerpt(value);
  return e.text + e.length_note;
}

std::string debug_option_text(const std::optional<std::string>& formatted) {
  if (!formatted) return "None";
  return "Some(" + *formatted + ")";
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return "0ns";
  const auto total = static_cast<std::uint64_t>(duration.count());
  const std::uint64_t secs = total / 1'000'000'000;
  const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  if (secs > 0) return decimal_with_unit(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal_with_unit(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal_with_unit(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  return decimal_with_unit(nanos, 0, 1, "ns");
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zv::util
