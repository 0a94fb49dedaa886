#pragma once
// A small scanner over JSON text that the strict parser has already accepted: it steps over white space,
// strings and whole values as raw text spans without building anything, so callers can find members by name
// and keep raw values byte for byte. Nesting is counted, never recursed into. On text that is not valid JSON
// the positions are still bounded by the text's size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::json::raw {

// Whether a byte is JSON white space (space, tab, line feed, carriage return).
constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The first position from `at` that is not JSON white space. Inline: the parser calls it between every two
// tokens.
inline std::size_t skip_ws(std::string_view text, std::size_t at) {
  while (at < text.size() && is_ws(text[at])) ++at;
  return at;
}
// One past the closing quote of the string that starts at text[at] == '"'.
std::size_t skip_string(std::string_view text, std::size_t at);
// One past the end of the value that starts at text[at].
std::size_t skip_value(std::string_view text, std::size_t at);
// The text without JSON white space at either end.
std::string_view trim_ws(std::string_view text);

// One member of an object as written: its decoded key and the raw text of its value (a view into the text).
struct Member {
  std::string key;
  std::string_view value;
};

// The members of the object whose text starts at text[0] == '{', in the order written (a repeated key is
// listed each time it occurs).
std::vector<Member> object_members(std::string_view text);
// The raw text of each element of the array whose text starts at text[0] == '['.
std::vector<std::string_view> array_elements(std::string_view text);
// The raw text of the value at a JSON pointer (of a repeated key, its later value, as the tree keeps it); empty when
// the text holds none there.
std::string_view value_at(std::string_view text, std::string_view pointer);

}  // namespace zv::json::raw
