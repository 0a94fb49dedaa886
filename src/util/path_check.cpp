/*
 * Judges text by its bytes alone, without touching the file system. A repository id is split in
 * two, and each half must pass the component check.
 */
#include "util/path_check.hpp"

namespace zv::util {

namespace {

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as controls without this
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// U+0080..U+009F, the C1 control characters, as UTF-8: 0xC2 followed by 0x80..0x9F.
bool is_c1_control_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

bool is_safe_path_component(std::string_view text) {
  if (text.empty() || text == ".") return false;
  // Stricter than refusing a ".." component: "a..b" fails too.
  if (text.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '\\' || is_control(c) || is_c1_control_at(text, i)) return false;
  }
  return true;
}

bool is_safe_repo_id(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash lands in the right half and is refused there: "a/b/c" splits into "a" and
  // "b/c".
  return is_safe_path_component(text.substr(0, slash)) && is_safe_path_component(text.substr(slash + 1));
}

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zv::util
