#pragma once
// The text forms that messages use for numbers, strings, lists, optional values and durations. They
// follow the familiar Rust formatting rules, because the system's message texts were written with them:
//   display_f64(9.0) == "9", display_f64(0.1) == "0.1", display_f64(1e20) == "100000000000000000000"
//   debug_f64(9.0) == "9.0", debug_f64(1e-7) == "1e-7", debug_f64(1e16) == "1e16"
//   debug_str("a\"b") == "\"a\\\"b\""
//   debug_list(std::vector<double>{2, 3}) == "[2.0, 3.0]"
//   debug_option(std::optional<std::string>{"x"}) == "Some(\"x\")", debug_option(std::nullopt) == "None"
//   debug_duration(std::chrono::seconds(300)) == "300s", debug_duration(std::chrono::milliseconds(1500)) == "1.5s"
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::util {

// Unicode white space (the characters Rust's char::is_whitespace accepts) removed at both ends, at the start, at the
// end; bytes that are not valid UTF-8 are never white space.
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);
std::string_view trim_ws_end(std::string_view text);
// The length of the white-space character at `at`, 0 when none starts there.
std::size_t ws_length_at(std::string_view text, std::size_t at);
// ASCII white space (" \t\n\r\f\v") removed at both ends.
std::string_view trim_ascii_ws(std::string_view text);

// Shortest digits that read back to the same value, never an exponent ("Display" form).
// NaN -> "NaN", infinities -> "inf" / "-inf", negative zero -> "-0".
std::string display_f64(double value);
std::string display_f32(float value);

// "Debug" form: like display, but a whole number keeps ".0", and values below 1e-4 or from 1e16 on
// (other than zero) are written with an exponent: "1e-7", "1.5e300", "-2.5e16".
std::string debug_f64(double value);
std::string debug_f32(float value);

// The text in double quotes with \" \\ \n \r \t \0 escaped and other non-printable characters written
// as \u{hex}; printable non-ASCII text stays as it is. Bytes that are not valid UTF-8 are written as
// the replacement character U+FFFD.
std::string debug_str(std::string_view value);

// Debug form of the common element types (what debug_list and debug_option use).
inline std::string debug_value(double v) { return debug_f64(v); }
inline std::string debug_value(float v) { return debug_f32(v); }
inline std::string debug_value(std::string_view v) { return debug_str(v); }
inline std::string debug_value(const std::string& v) { return debug_str(v); }
inline std::string debug_value(const char* v) { return debug_str(v); }
inline std::string debug_value(bool v) { return v ? "true" : "false"; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string debug_value(T v) { return std::to_string(v); }

// "[a, b, c]" with each element in its debug form; "[]" when empty.
template <class T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_value(item);
  }
  out += "]";
  return out;
}

// "Some(<debug form>)" or "None".
template <class T>
std::string debug_option(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_value(*value) + ")";
}
inline std::string debug_option(std::nullopt_t) { return "None"; }
// "Some(<already formatted text>)" or "None", for element types with their own debug form (e.g. an enum
// written as "Some(LlamaGguf)").
std::string debug_option_text(const std::optional<std::string>& formatted);

// Debug form of a duration: whole seconds "300s", fractions "1.5s", below one second "250ms", "1.5ms",
// "10µs", "7ns"; trailing zeros of the fraction are left out. Negative durations are written as "0ns".
std::string debug_duration(std::chrono::nanoseconds duration);

// Outside values (names, keys, strings a client sent) are quoted in messages and log lines by an excerpt, so that a
// refusal stays short whatever was sent: a value of more than kExcerptChars characters is cut to its first
// kExcerptChars characters (never inside a UTF-8 sequence) and "…", and the length of the whole value follows the
// quoted excerpt. Shorter values are quoted whole.
//   quoted_excerpt("gpt-x", '\'') == "'gpt-x'"
//   quoted_excerpt(std::string(1048576, 'a'), '\'') == "'" + std::string(64, 'a') + "…' (1048576 characters)"
inline constexpr std::size_t kExcerptChars = 64;

struct Excerpt {
  std::string text;         // the whole value, or its first characters and "…"
  std::string length_note;  // empty, or " (N characters)" for a value that was cut
};

// At most kExcerptChars characters of the value; a byte that belongs to no valid UTF-8 sequence counts as one.
Excerpt excerpt(std::string_view value);
// The first whole characters of the value that fit in `max_bytes` bytes, ellipsis and length note included.
Excerpt excerpt_within_bytes(std::string_view value, std::size_t max_bytes);

// A text of more than `max_bytes` bytes as its first and last whole characters around a note of its length, "… (N
// characters in all) …", within `max_bytes`: where a long message is cut, both what it is about and how it ended
// (the last line of an error) stay. Shorter texts are kept whole.
std::string ends_within_bytes(std::string_view text, std::size_t max_bytes);

// ends_within_bytes of a text written piece by piece, without the whole text held: only its first and last
// `max_bytes` bytes and its length are kept. Each piece is whole characters (a cut never falls inside one).
class EndsWithinBytes {
 public:
  explicit EndsWithinBytes(std::size_t max_bytes) : max_(max_bytes) {}
  void append(std::string_view piece) { append(piece, char_count_of(piece)); }
  // A piece whose characters are counted already.
  void append(std::string_view piece, std::size_t chars);
  // The text goes on with `bytes` bytes of `chars` characters that are not given: allowed once the first
  // max_bytes() bytes are in (start_is_kept()) when at least max_bytes() more are appended after them.
  void skip(std::size_t bytes, std::size_t chars);
  bool start_is_kept() const { return head_.size() >= max_; }
  std::size_t max_bytes() const { return max_; }
  // ends_within_bytes(the whole text, max_bytes()).
  std::string text() const;

 private:
  std::size_t max_;
  std::string head_;  // the first max_ bytes
  std::string tail_;  // bytes after head_ (and after a skip), of which the last max_ or more are kept
  static std::size_t char_count_of(std::string_view piece);

  std::size_t bytes_ = 0;
  std::size_t chars_ = 0;
};

// The excerpt between two `quote` characters ('\'' or '`'), then its length note.
std::string quoted_excerpt(std::string_view value, char quote);
// The excerpt quoted by a function of the message's own form (json::escape_string, debug_str), then its length note.
template <class Quote>
requires std::invocable<Quote, std::string_view> std::string quoted_excerpt(std::string_view value, Quote&& quote) {
  Excerpt e = excerpt(value);
  return std::string(quote(std::string_view(e.text))) + e.length_note;
}
// The excerpt and its length note, unquoted.
std::string plain_excerpt(std::string_view value);

// ASCII letter case: other bytes (UTF-8 included) are left as they are.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

}  // namespace zv::util
