#include "platform/port_holder.hpp"

#include <cwctype>
#include <string>

namespace zv::platform {

namespace {

// Full Unicode lower-casing of UTF-8 text as far as the C library knows it; bytes that do not decode are kept.
std::string lower_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
      continue;
    }
    const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len == 1 || i + len > text.size()) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const auto lower = static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
    if (lower < 0x80) {
      out.push_back(static_cast<char>(lower));
    } else if (lower < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (lower < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool port_holder_is_another_zorvane(std::string_view command_line) {
  constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";
  const auto at = command_line.find(kBundleMarker);
  if (at == std::string_view::npos) return false;
  std::string_view bundle = command_line.substr(0, at);
  const auto slash = bundle.rfind('/');
  if (slash != std::string_view::npos) bundle = bundle.substr(slash + 1);
  const std::string name = lower_utf8(bundle);
  if (name == "zorvane") return true;
  constexpr std::string_view kCopyPrefix = "zorvane ";
  if (name.size() <= kCopyPrefix.size() || name.compare(0, kCopyPrefix.size(), kCopyPrefix) != 0) return false;
  for (std::size_t i = kCopyPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace zv::platform
