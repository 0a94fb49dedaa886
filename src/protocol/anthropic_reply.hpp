#pragma once
// The engine's non-streamed chat-completion reply rendered as the Anthropic Messages reply object.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::protocol {

// Engine chat-completion reply -> Anthropic Messages reply object. Never fails: unusable replies become one
// empty text block with "end_turn" and the fallback counts.
json::Value from_openai_compatible_chat_response(std::string_view model, const json::Value& reply,
                                                 const std::vector<std::string>& declared_tool_names,
                                                 std::uint64_t fallback_input_tokens,
                                                 std::uint64_t fallback_output_tokens);

}  // namespace zv::protocol
