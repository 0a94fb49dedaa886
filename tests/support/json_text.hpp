#pragma once
// JSON for test inputs and replies: a value written as its text, arrays nested to a given depth, and the JSON
// payloads of a streamed reply's "data: " lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::testing {

inline json::Value J(std::string_view text) { return json::parse(text).value(); }

inline std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The payloads of the "data: " lines that are JSON, in order ("[DONE]" and other text are skipped).
inline std::vector<json::Value> sse_data_events(const std::string& body) {
  std::vector<json::Value> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    if (auto parsed = json::parse(body.substr(at + 6, end - at - 6))) out.push_back(std::move(parsed).value());
    at = end;
  }
  return out;
}

}  // namespace zv::testing
