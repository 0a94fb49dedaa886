#include "json/raw_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "json/json.hpp"

namespace zv::json::raw {

namespace {

// The text of a quoted key (quotes included), with its escapes decoded.
std::string decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto v = parse(quoted);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Whether the quoted key (quotes included) decodes to `key`.
bool key_is(std::string_view quoted, std::string_view key) {
  if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == key;
  return decode_key(quoted) == key;
}

// The raw text of the member `key` of the object whose text starts at text[0] == '{' (the last one when the key
// is repeated, as the tree keeps it); empty when it has none.
std::string_view member_text(std::string_view text, std::string_view key) {
  std::string_view found;
  std::size_t i = skip_ws(text, 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    const bool match = key_is(text.substr(i, key_end - i), key);
    i = skip_ws(text, skip_ws(text, key_end) + 1);  // past ':'
    const std::size_t value_end = skip_value(text, i);
    if (match) found = text.substr(i, value_end - i);
    i = skip_ws(text, value_end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return found;
}

// The raw text of element `index` of the array whose text starts at text[0] == '['; empty when it has none.
std::string_view element_text(std::string_view text, std::string_view index) {
  if (index.empty() || index.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::size_t wanted = 0;
  for (char c : index) wanted = wanted * 10 + static_cast<std::size_t>(c - '0');
  std::size_t i = skip_ws(text, 1);
  for (std::size_t n = 0; i < text.size() && text[i] != ']'; ++n) {
    const std::size_t end = skip_value(text, i);
    if (n == wanted) return text.substr(i, end - i);
    i = skip_ws(text, end);
    if (i < text.size() && text[i] == ',') i = skip_ws(text, i + 1);
  }
  return {};
}

// Walks from the value of `text` down along `pointer`, taking each step into an object or array, and tells
// `on_container` of each object or array met on the way; the value reached, or nothing when a step cannot be taken.
template <class OnContainer>
std::string_view descend(std::string_view text, std::string_view pointer, OnContainer&& on_container) {
  std::string_view value = trim_ws(text);
  while (!value.empty()) {
    const bool container = value[0] == '{' || value[0] == '[';
    if (container) on_container(value);
    if (pointer.empty()) return value;
    if (!container) return {};
    const std::string token = next_pointer_token(pointer);
    value = value[0] == '{' ? member_text(value, token) : element_text(value, token);
  }
  return {};
}

}  // namespace

std::size_t skip_string(std::string_view s, std::size_t i) {
  // The closing quote is the first one not escaped: one after an even run of backslashes.
  for (++i; i < s.size();) {
    const void* quote = std::memchr(s.data() + i, '"', s.size() - i);
    if (quote == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - s.data());
    std::size_t backslashes = 0;
    while (at - backslashes > i && s[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at + 1;
    i = at + 1;
  }
  return s.size();
}

namespace {

// The bytes a scan over a container stops at; every other byte is stepped over.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (char c : {'"', '{', '[', '}', ']'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (!kStructural[static_cast<unsigned char>(c)]) {
        ++i;
        continue;
      }
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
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

std::string_view value_at(std::string_view text, std::string_view pointer) {
  return descend(text, pointer, [](std::string_view) {});
}

}  // namespace zv::json::raw

namespace zv::json {

// Walks down the raw text along the pointer, stepping over what lies before each step without building anything:
// a refusal of a large body costs a scan of it, not a tree of its spans.
std::size_t enclosing_end(std::string_view text, std::string_view pointer) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return 0;
  std::size_t end = last + 1;
  raw::descend(text, pointer, [&](std::string_view container) {
    end = static_cast<std::size_t>(container.data() - text.data()) + container.size();
  });
  return end;
}

}  // namespace zv::json
