/*
 * Sums token estimates over a request and scans its tool list, with one shared test for a named
 * tool, so the yes/no answer and the list of names agree.
 */
#include "road/request_shape.hpp"

#include "prompt/token_estimate.hpp"

namespace zv::road {

namespace {

// Null unless the tool is an object whose `name` is a string; an empty string still counts as a
// name. The pointer leads into `tool` and must not outlive it.
const std::string* tool_name(const json::Value& tool) {
  if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) return nullptr;
  return &tool["name"].get_ref<const std::string&>();
}

}  // namespace

std::uint64_t prompt_estimate(const protocol::AnthropicRequest& request) {
  std::uint64_t total = prompt::estimate_request_fixed_overhead_tokens(request);
  for (const auto& message : request.messages) total += prompt::estimate_message_tokens(message);
  return total;
}

bool has_named_tools(const std::optional<json::Value>& tools) {
  if (!tools || !tools->is_array()) return false;
  for (const auto& tool : *tools) {
    if (tool_name(tool) != nullptr) return true;
  }
  return false;
}

std::vector<std::string> declared_tool_names(const std::optional<json::Value>& tools) {
  std::vector<std::string> names;
  if (!tools || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    if (const std::string* name = tool_name(tool)) names.push_back(*name);
  }
  return names;
}

}  // namespace zv::road
