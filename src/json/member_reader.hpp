#pragma once
// A strict pull reader over one JSON text, for callers that want a few members of a small document without
// building a tree: it walks objects and arrays in place, decodes only the strings and numbers it is asked for,
// and checks everything it steps over by the parser's own rules (string escapes and surrogates, control
// characters, UTF-8, the number grammar, literals, commas and brackets).
//
// It never judges a text on its own: at the first byte it cannot take with certainty (anything the parser
// would refuse, a number beyond what it reads exactly, nesting deeper than its limit) it stops, every later
// call answers false or nothing, and the caller parses the text the usual way. What it does read always equals
// what the parser's tree holds; a repeated key is met each time it occurs, so a caller that lets the later one
// win reads what the tree keeps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/number_text.hpp"

namespace zv::json {

class MemberReader {
 public:
  enum class Kind { Object, Array, String, Number, Boolean, Null, None };

  // A number as the parser keeps it: non-negative integers that fit 64 bits unsigned, negative ones that fit
  // 64 bits signed, and every other number (fractions, exponents, "-0", integers beyond 64 bits) as a float.
  using Number = NumberValue;

  static constexpr std::size_t kMaxDepth = 64;

  explicit MemberReader(std::string_view text) : s_(text) {}

  // The kind of the value at the cursor (white space skipped). None stops the reader.
  Kind peek();
  // Opens the object or array at the cursor.
  bool enter_object();
  bool enter_array();
  // Inside an open object: true with the next member's decoded key (valid until the next call), the cursor on
  // its value; false once the closing brace is consumed, or when stopped.
  bool next_key(std::string_view& key);
  // Inside an open array: true with the cursor on the next element; false once the closing bracket is consumed,
  // or when stopped.
  bool next_element();
  // The string at the cursor, decoded.
  bool read_string(std::string& out);
  std::optional<Number> read_number();
  // Steps over the value at the cursor, checking all of it.
  bool skip_value();
  // When the value at the cursor is an object, calls on_member(key) with the cursor on each member's value in
  // turn (on_member reads or skips it) and answers true; steps over any other value and answers false.
  template <class OnMember>
  bool for_each_member(OnMember&& on_member) {
    if (peek() != Kind::Object) {
      skip_value();
      return false;
    }
    enter_object();
    std::string_view key;
    while (next_key(key)) on_member(key);
    return true;
  }
  // The same for the elements of an array: on_element() with the cursor on each element.
  template <class OnElement>
  bool for_each_element(OnElement&& on_element) {
    if (peek() != Kind::Array) {
      skip_value();
      return false;
    }
    enter_array();
    while (next_element()) on_element();
    return true;
  }
  // True when every container is closed and only white space remains.
  bool finish();

  bool stopped() const { return stopped_; }
  void stop() { stopped_ = true; }

 private:
  struct Level {
    bool is_object;
    bool first;
  };

  void skip_ws();
  bool enter(char open, bool is_object);
  // Before the next member or element of the innermost container: false at its end (consumed).
  bool next_in_level(char close);
  // Steps over the string at the cursor (decoding it into `out` when asked), noting whether it held an escape.
  template <bool Decode>
  bool scan_string(std::string* out);
  bool scan_hex4(std::uint32_t& value);
  bool scan_literal(std::string_view word);
  bool scan_number(Number* out);

  std::string_view s_;
  std::size_t i_ = 0;
  bool stopped_ = false;
  bool escaped_ = false;  // the last string scanned held an escape
  std::size_t depth_ = 0;
  std::array<Level, kMaxDepth> levels_{};
  std::string key_;
};

}  // namespace zv::json
