// JSON text output: number and string forms, generic values and the declared-order Writer.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "json/json.hpp"

namespace zv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape: '"', '\\' and the control characters.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The escape written for each byte that needs one: the two-character forms, else \u00XX.
struct Escape {
  char text[6];
  std::uint8_t size;
};
constexpr std::array<Escape, 256> kEscapes = [] {
  std::array<Escape, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[static_cast<std::size_t>(c)] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  }
  const std::pair<char, char> short_forms[] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                               {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
  for (const auto& [byte, letter] : short_forms) {
    table[static_cast<unsigned char>(byte)] = Escape{{'\\', letter}, 2};
  }
  return table;
}();

// Text is read eight bytes at a time. zero_bytes marks each byte of a word that is zero by setting its high bit,
// exactly: no carry runs from one byte into the next.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = kOnes * 0x80;
constexpr std::uint64_t kLows = kOnes * 0x7F;
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & kLows) + kLows) | w | kLows); }
// The bytes that need an escape: below 0x20 (no bit of 0xE0 set), '"' or '\\'; bytes from 0x80 up never do.
constexpr std::uint64_t escape_bytes(std::uint64_t w) {
  return zero_bytes(w & (kOnes * 0xE0)) | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}
// The bytes whose escaped width is not one: those that need an escape, and those of UTF-8 sequences.
constexpr std::uint64_t special_bytes(std::uint64_t w) { return escape_bytes(w) | (w & kHighs); }

std::uint64_t word_at(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

// The places in their word of the first and of the last byte that a (nonzero) mark names.
std::size_t first_marked(std::uint64_t marks) {
  const int bit = std::endian::native == std::endian::little ? std::countr_zero(marks) : std::countl_zero(marks);
  return static_cast<std::size_t>(bit) / 8;
}
std::size_t last_marked(std::uint64_t marks) {
  const int bit = std::endian::native == std::endian::little ? std::countl_zero(marks) : std::countr_zero(marks);
  return static_cast<std::size_t>(63 - bit) / 8;
}

// The first byte from `at` on that needs an escape, or `end`: eight bytes at a time, which passes over the long
// clean runs of real text quickly and finds an escape without looking at its word's bytes one by one.
const char* next_escape(const char* at, const char* end) {
  for (; end - at >= 8; at += 8) {
    if (const std::uint64_t marks = escape_bytes(word_at(at)); marks != 0) return at + first_marked(marks);
  }
  while (at < end && !kNeedsEscape[static_cast<unsigned char>(*at)]) ++at;
  return at;
}

// The quoted, escaped form of `text` appended to `out`. Clean runs are found eight bytes at a time, and the bytes
// from an escape to the last one in the word it starts are written one by one. What is written is gathered in a
// small buffer of its own (one append to the output per buffer, not two per escape); a long clean run goes to the
// output straight from the text.
void append_escaped_text(std::string& out, std::string_view text) {
  if (text.empty()) {  // an empty view may carry no data pointer at all, which memcpy must not be given
    out += "\"\"";
    return;
  }
  constexpr std::size_t kFlushAt = 512;
  constexpr std::size_t kLongRun = 64;
  // Past kFlushAt: a short run's whole-word copy, then up to eight escapes (8 × 6 bytes), then the closing quote.
  char buffer[kFlushAt + 64];
  std::size_t used = 0;
  buffer[used++] = '"';
  const char* const end = text.data() + text.size();
  const char* at = text.data();
  while (true) {
    const char* const run = at;
    at = next_escape(run, end);
    const auto size = static_cast<std::size_t>(at - run);
    if (size > kLongRun) {
      out.append(buffer, used);
      used = 0;
      out.append(run, size);
    } else {
      if (used + size > kFlushAt) {
        out.append(buffer, used);
        used = 0;
      }
      if (size <= 8 && end - run >= 8) {
        std::memcpy(buffer + used, run, 8);  // one move for a short run; the bytes past it are written over next
      } else {
        std::memcpy(buffer + used, run, size);
      }
      used += size;
    }
    if (at == end) break;
    // The escape and, when the word it starts holds more, every byte up to the last of them, one by one: text dense
    // with escapes stays in this loop, and the clean bytes after them start the next run.
    const char* const escapes_end = end - at >= 8 ? at + last_marked(escape_bytes(word_at(at))) + 1 : end;
    for (; at < escapes_end; ++at) {
      const auto byte = static_cast<unsigned char>(*at);
      if (kNeedsEscape[byte]) {
        std::memcpy(buffer + used, kEscapes[byte].text, sizeof(Escape::text));
        used += kEscapes[byte].size;
      } else {
        buffer[used++] = static_cast<char>(byte);
      }
    }
    if (used > kFlushAt) {
      out.append(buffer, used);
      used = 0;
    }
  }
  buffer[used++] = '"';
  out.append(buffer, used);
}

// Counts the characters (code points) of the text it is given instead of keeping it: the writer's traversal runs
// on it unchanged, so a count always matches the text dump() would make. What it is handed is ASCII (brackets,
// literals, numbers); strings are counted by escaped_width, which reads their UTF-8.
struct CharCounter {
  std::size_t chars = 0;
  CharCounter& operator+=(char) {
    ++chars;
    return *this;
  }
  CharCounter& operator+=(const char* ascii) {
    chars += std::strlen(ascii);
    return *this;
  }
  void append(const char*, std::size_t size) { chars += size; }
  void append(std::size_t count, char) { chars += count; }
};

// Counts the bytes of the text it is given instead of keeping it, as CharCounter counts its characters.
struct ByteCounter {
  std::size_t bytes = 0;
  ByteCounter& operator+=(char) {
    ++bytes;
    return *this;
  }
  ByteCounter& operator+=(const char* ascii) {
    bytes += std::strlen(ascii);
    return *this;
  }
  void append(const char*, std::size_t size) { bytes += size; }
  void append(std::size_t count, char) { bytes += count; }
};

// How much each byte adds to the escaped text, in characters (`in_bytes` false: none for a UTF-8 continuation
// byte) or in bytes: the escape's length for a byte that needs one, else one.
constexpr std::array<std::uint8_t, 256> escaped_width_table(bool in_bytes) {
  std::array<std::uint8_t, 256> width{};
  for (int c = 0; c < 256; ++c) {
    const auto i = static_cast<std::size_t>(c);
    if ((c & 0xC0) == 0x80) {
      width[i] = in_bytes ? 1 : 0;
    } else if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      width[i] = 2;
    } else if (c < 0x20) {
      width[i] = 6;
    } else {
      width[i] = 1;
    }
  }
  return width;
}
constexpr std::array<std::uint8_t, 256> kEscapedWidth = escaped_width_table(false);
constexpr std::array<std::uint8_t, 256> kEscapedBytes = escaped_width_table(true);

// The characters (or, with kEscapedBytes, the bytes) `text` takes in the escaped form, without its quotes: eight
// plain ASCII bytes at a time, the table for the words that hold anything else.
std::size_t escaped_width(std::string_view text, const std::array<std::uint8_t, 256>& widths = kEscapedWidth) {
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (special_bytes(word_at(text.data() + i)) == 0) {
      chars += 8;
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) chars += widths[static_cast<unsigned char>(text[k])];
  }
  for (; i < text.size(); ++i) chars += widths[static_cast<unsigned char>(text[i])];
  return chars;
}

template <class Out>
void append_escaped(Out& out, std::string_view text) {
  if constexpr (std::is_same_v<Out, CharCounter>) {
    out.chars += 2 + escaped_width(text);
  } else if constexpr (std::is_same_v<Out, ByteCounter>) {
    out.bytes += 2 + escaped_width(text, kEscapedBytes);
  } else {
    append_escaped_text(out, text);
  }
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out the way the Rust ecosystem (ryu) writes them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (negative) out += '-';
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    append_i64(out, kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    append_i64(out, kk - 1);
  }
}

void append_number(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer: append_i64(out, v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: append_u64(out, v.get<std::uint64_t>()); break;
    default: append_double(out, v.get<double>());
  }
}

template <class Out>
void append_scalar(Out& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      if constexpr (std::is_same_v<Out, std::string>) {
        append_number(out, v);
      } else {
        std::string text;
        append_number(text, v);
        out.append(text.data(), text.size());
      }
      break;
    case Value::value_t::string: append_escaped(out, v.get_ref<const std::string&>()); break;
    default: out += "null";  // binary and discarded values never occur in our trees
  }
}

template <class Out>
void append_indent(Out& out, std::size_t levels) {
  out += '\n';
  out.append(levels * 2, ' ');
}

// Iterative so that arbitrarily deep trees cannot exhaust the stack.
template <class Out>
void append_value(Out& out, const Value& root, bool pretty, std::size_t base_indent) {
  struct Frame {
    const Value* container;
    Value::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  const Value* next = &root;
  while (true) {
    if (next != nullptr) {
      const Value& v = *next;
      next = nullptr;
      if ((v.is_object() || v.is_array()) && !v.empty()) {
        out += v.is_object() ? '{' : '[';
        stack.push_back(Frame{&v, v.cbegin(), true});
      } else if (v.is_object()) {
        out += "{}";
      } else if (v.is_array()) {
        out += "[]";
      } else {
        append_scalar(out, v);
      }
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      if (pretty) append_indent(out, base_indent + stack.size() - 1);
      out += top.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    if (pretty) append_indent(out, base_indent + stack.size());
    if (top.container->is_object()) {
      append_escaped(out, top.it.key());
      out += pretty ? ": " : ":";
    }
    next = &*top.it;
    ++top.it;
  }
}

}  // namespace

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

std::string escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

void append_escaped_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void dump_to(std::string& out, const Value& value) { append_value(out, value, false, 0); }

std::string dump(const Value& value) {
  std::string out;
  append_value(out, value, false, 0);
  return out;
}

std::size_t dump_chars(const Value& value) {
  CharCounter counter;
  append_value(counter, value, false, 0);
  return counter.chars;
}

std::size_t dump_size(const Value& value) {
  ByteCounter counter;
  append_value(counter, value, false, 0);
  return counter.bytes;
}

std::string dump_pretty(const Value& value) {
  std::string out;
  append_value(out, value, true, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------------- Writer

Writer::Writer(bool pretty) : pretty_(pretty) {}

void Writer::newline_indent() { append_indent(out_, levels_.size()); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back(Level{true, true});
  return *this;
}

Writer& Writer::end_object() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(Level{false, true});
  return *this;
}

Writer& Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view key) {
  before_value();
  append_escaped(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  append_i64(out_, value);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  append_u64(out_, value);
  return *this;
}

Writer& Writer::wide_unsigned_integer(util::u128 value) {
  before_value();
  out_ += util::to_decimal(value);
  return *this;
}

Writer& Writer::number(double value) {
  before_value();
  append_double(out_, value);
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
  return *this;
}

Writer& Writer::value(const Value& value) {
  before_value();
  append_value(out_, value, pretty_, levels_.size());
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

}  // namespace zv::json
