#pragma once
// Tokenizer-free estimates of how much context a request takes, and two yes/no probes of its content.
// A whole request's estimate is the fixed overhead plus the sum of the per-message estimates; callers own
// the thresholds they compare it with.

#include <cstdint>
#include <optional>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::prompt {

// Every image counts this many tokens, whatever its size.
inline constexpr std::uint64_t kImageTokenEstimate = 2000;

// Characters of the content's compact JSON text ÷ 4, block by block, plus 2000 per image.
std::uint64_t estimate_message_tokens(const protocol::AnthropicMessage& message);

// The system prompt's characters ÷ 4 plus the tools' compact JSON characters ÷ 4.
std::uint64_t estimate_request_fixed_overhead_tokens(const protocol::AnthropicRequest& request);

// Whether a message after the last "assistant" message (or any message, without one) holds an image.
bool request_has_new_images(const protocol::AnthropicRequest& request);

// Whether the tools list declares a tool whose "name" is "skill" in any letter case.
bool request_has_skill_tool(const std::optional<json::Value>& tools);

}  // namespace zv::prompt
