#include "platform/tool_text.hpp"

#include "util/utf8.hpp"

namespace zv::platform {


namespace {

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::size_t ws_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  std::size_t next = at;
  const char32_t cp = util::decode_utf8(text, next);
  return is_unicode_space(cp) && !(cp == 0xFFFD) ? next - at : 0;
}

std::string_view trim_ws_start(std::string_view text) {
  std::size_t at = 0;
  while (std::size_t n = ws_length_at(text, at)) at += n;
  return text.substr(at);
}

std::string_view trim_ws_end(std::string_view text) {
  // Walk forwards, remembering where the last non-space character ended.
  std::size_t at = 0;
  std::size_t end = 0;
  while (at < text.size()) {
    if (std::size_t n = ws_length_at(text, at)) {
      at += n;
      continue;
    }
    util::decode_utf8(text, at);
    end = at;
  }
  return text.substr(0, end);
}

std::string_view trim_ws(std::string_view text) { return trim_ws_end(trim_ws_start(text)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace zv::platform
