#pragma once
// JSON for test inputs: a value written as its text, and arrays nested to a given depth.

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv::testing {

inline json::Value J(std::string_view text) { return json::parse(text).value(); }

inline std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace zv::testing
