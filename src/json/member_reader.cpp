#include "json/member_reader.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "json/number_text.hpp"
#include "json/raw_scan.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::json {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters and non-ASCII.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");

// The high bit of each of the eight bytes of `word` that is below `limit` (at most 0x80), and of some above the
// lowest such byte (a borrow between bytes); never one below it.
std::uint64_t bytes_below(std::uint64_t word, unsigned char limit) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  return (word - kOnes * limit) & ~word & (kOnes * 0x80);
}

// Where the plain run that starts at `at` ends: eight bytes at a time, where the lowest byte that ends the run is
// the lowest marked one, then one at a time.
std::size_t plain_run_end(std::string_view s, std::size_t at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  for (std::uint64_t word = 0; at + sizeof word <= s.size(); at += sizeof word) {
    std::memcpy(&word, s.data() + at, sizeof word);
    const std::uint64_t ends = (word & (kOnes * 0x80)) | bytes_below(word, 0x20) |
                               bytes_below(word ^ (kOnes * '"'), 1) | bytes_below(word ^ (kOnes * '\\'), 1);
    if (ends != 0) return at + static_cast<std::size_t>(std::countr_zero(ends)) / 8;
  }
  while (at < s.size() && !kEndsPlainRun[static_cast<unsigned char>(s[at])]) ++at;
  return at;
}

}  // namespace

void MemberReader::skip_ws() { i_ = raw::skip_ws(s_, i_); }

MemberReader::Kind MemberReader::peek() {
  if (stopped_) return Kind::None;
  skip_ws();
  if (i_ < s_.size()) {
    const char c = s_[i_];
    switch (c) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't':
      case 'f': return Kind::Boolean;
      case 'n': return Kind::Null;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
    }
  }
  stopped_ = true;
  return Kind::None;
}

bool MemberReader::enter(char open, bool is_object) {
  if (stopped_) return false;
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != open || depth_ == kMaxDepth) {
    stopped_ = true;
    return false;
  }
  ++i_;
  levels_[depth_++] = Level{is_object, true};
  return true;
}

bool MemberReader::enter_object() { return enter('{', true); }
bool MemberReader::enter_array() { return enter('[', false); }

bool MemberReader::next_in_level(char close) {
  if (stopped_ || depth_ == 0) {
    stopped_ = true;
    return false;
  }
  Level& level = levels_[depth_ - 1];
  skip_ws();
  if (i_ >= s_.size()) {
    stopped_ = true;
    return false;
  }
  if (s_[i_] == close) {
    ++i_;
    --depth_;
    return false;
  }
  if (!level.first) {
    if (s_[i_] != ',') {
      stopped_ = true;
      return false;
    }
    ++i_;
    skip_ws();
    // A closing bracket right after a comma is a trailing comma: the caller's next read stops on it.
  }
  level.first = false;
  return true;
}

bool MemberReader::next_key(std::string_view& key) {
  if (depth_ == 0 || !levels_[depth_ - 1].is_object) {
    stopped_ = true;
    return false;
  }
  if (!next_in_level('}')) return false;
  if (i_ >= s_.size() || s_[i_] != '"') {
    stopped_ = true;
    return false;
  }
  const std::size_t begin = i_ + 1;
  // A key without escapes is its own text; only an escaped one is decoded.
  if (!scan_string<false>(nullptr)) return false;
  if (!escaped_) {
    key = s_.substr(begin, i_ - 1 - begin);
  } else {
    key_.clear();
    i_ = begin - 1;
    if (!scan_string<true>(&key_)) return false;
    key = key_;
  }
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != ':') {
    stopped_ = true;
    return false;
  }
  ++i_;
  return true;
}

bool MemberReader::next_element() {
  if (depth_ == 0 || levels_[depth_ - 1].is_object) {
    stopped_ = true;
    return false;
  }
  return next_in_level(']');
}

bool MemberReader::read_string(std::string& out) {
  if (peek() != Kind::String) {
    stopped_ = true;
    return false;
  }
  return scan_string<true>(&out);
}

std::optional<MemberReader::Number> MemberReader::read_number() {
  if (peek() != Kind::Number) {
    stopped_ = true;
    return std::nullopt;
  }
  Number number;
  if (!scan_number(&number)) return std::nullopt;
  return number;
}

bool MemberReader::skip_value() {
  const std::size_t base = depth_;
  bool want_value = true;
  std::string_view key;
  while (!stopped_) {
    if (want_value) {
      switch (peek()) {
        case Kind::Object: enter_object(); break;
        case Kind::Array: enter_array(); break;
        case Kind::String: scan_string<false>(nullptr); break;
        case Kind::Number: scan_number(nullptr); break;
        case Kind::Boolean: scan_literal(s_[i_] == 't' ? "true" : "false"); break;
        case Kind::Null: scan_literal("null"); break;
        case Kind::None: return false;
      }
      want_value = false;
      if (depth_ == base) return !stopped_;
      continue;
    }
    // Between the values of the innermost open container.
    const bool more = levels_[depth_ - 1].is_object ? next_key(key) : next_element();
    if (stopped_) return false;
    if (more) {
      want_value = true;
    } else if (depth_ == base) {
      return true;
    }
  }
  return false;
}

bool MemberReader::finish() {
  if (stopped_ || depth_ != 0) return false;
  skip_ws();
  return i_ == s_.size();
}

bool MemberReader::scan_hex4(std::uint32_t& value) {
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = i_ < s_.size() ? util::hex_digit_value(s_[i_]) : -1;
    if (h < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(h);
    ++i_;
  }
  return true;
}

template <bool Decode>
bool MemberReader::scan_string(std::string* out) {
  ++i_;  // the opening quote
  escaped_ = false;
  while (true) {
    const std::size_t run = i_;
    i_ = plain_run_end(s_, i_);
    if constexpr (Decode) out->append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) break;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) break;
    if (c >= 0x80) {
      const std::size_t n = util::utf8_sequence_length(s_, i_);
      if (n == 0) break;
      if constexpr (Decode) out->append(s_.data() + i_, n);
      i_ += n;
      continue;
    }
    ++i_;  // the backslash
    escaped_ = true;
    if (i_ >= s_.size()) break;
    const char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: stopped_ = true; return false;
    }
    if (e != 'u') {
      if constexpr (Decode) *out += plain;
      continue;
    }
    std::uint32_t cp = 0;
    if (!scan_hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) break;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') break;
      i_ += 2;
      if (!scan_hex4(low) || low < 0xDC00 || low > 0xDFFF) break;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if constexpr (Decode) util::append_utf8(*out, cp);
  }
  stopped_ = true;
  return false;
}

bool MemberReader::scan_literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) {
    stopped_ = true;
    return false;
  }
  i_ += word.size();
  return true;
}

// The parser's number grammar and its reading of each form; an out-of-range float stops the reader rather than
// guess which of the parser's two answers (zero or a refusal) applies.
bool MemberReader::scan_number(Number* out) {
  const std::size_t start = i_;
  const NumberScan scan = scan_number_text(s_, start);
  i_ = scan.end;
  const auto number = scan.ok ? number_value(s_, scan, start) : std::nullopt;
  // An underflow the parser reads as zero is left to the parser too: the reader only reads what it is sure of.
  if (!number || number->underflowed) {
    stopped_ = true;
    return false;
  }
  if (out != nullptr) *out = *number;
  return true;
}

}  // namespace zv::json
