#include "json/raw_scan.hpp"

#include "json/json.hpp"

namespace zv::json::raw {

namespace {

// The text of a quoted key (quotes included), with its escapes decoded.
std::string decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto v = parse(quoted);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        --depth;
        if (depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i;
}

std::string_view trim_ws(std::string_view s) {
  const std::size_t b = skip_ws(s, 0);
  std::size_t e = s.size();
  while (e > b && is_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<Member> object_members(std::string_view text) {
  std::vector<Member> out;
  std::size_t i = skip_ws(text, 1);
  while (i < text.size() && text[i] != '}') {
    const std::size_t key_end = skip_string(text, i);
    std::string key = decode_key(text.substr(i, key_end - i));
    i = skip_ws(text, key_end);
    i = skip_ws(text, i + 1);  // ':'
    const std::size_t value_end = skip_value(text, i);
    out.push_back(Member{std::move(key), text.substr(i, value_end - i)});
    i = skip_ws(text, value_end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return out;
}

std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = skip_ws(text, 1);
  while (i < text.size() && text[i] != ']') {
    const std::size_t end = skip_value(text, i);
    out.push_back(text.substr(i, end - i));
    i = skip_ws(text, end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return out;
}

}  // namespace zv::json::raw
