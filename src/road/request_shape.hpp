#pragma once
// What the road reads of a canonical request's shape: its token estimate and its declared tools.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::road {

// The estimate of the whole prompt: the fixed overhead (system, tools) and every message.
std::uint64_t prompt_estimate(const protocol::AnthropicRequest& request);

// True when the tool list holds at least one tool with a name.
bool has_named_tools(const std::optional<json::Value>& tools);

// The names of the declared tools, in their order; tools without a name are skipped.
std::vector<std::string> declared_tool_names(const std::optional<json::Value>& tools);

}  // namespace zv::road
