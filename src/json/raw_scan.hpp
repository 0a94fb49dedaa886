#pragma once
// A small scanner over JSON text that the strict parser has already accepted: it steps over white space,
// strings and whole values as raw text spans without building anything, so callers can find members by name
// and keep raw values byte for byte. Nesting is counted, never recursed into. On text that is not valid JSON
// the positions are still bounded by the text's size.

#include <cstddef>
#include <string_view>

namespace zv::json::raw {

// The first position from `at` that is not JSON white space.
std::size_t skip_ws(std::string_view text, std::size_t at);
// One past the closing quote of the string that starts at text[at] == '"'.
std::size_t skip_string(std::string_view text, std::size_t at);
// One past the end of the value that starts at text[at].
std::size_t skip_value(std::string_view text, std::size_t at);
// The text without JSON white space at either end.
std::string_view trim_ws(std::string_view text);

}  // namespace zv::json::raw
