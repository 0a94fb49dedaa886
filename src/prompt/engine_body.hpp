#pragma once
// The engines' OpenAI-compatible chat-completions body built from the canonical request: message conversion,
// tool schemas, reply budget, tool choice and reasoning effort, plus the notes appended to the system prompt
// or the newest user message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/mlx_sampling_defaults.hpp"
#include "protocol/anthropic_request.hpp"
#include "util/result.hpp"

namespace zv::prompt {

// ------------------------------------------------------------------------------------ message conversion

struct EngineMessages {
  // Engine message objects: the tool messages of the results that answer outstanding calls (in the order the calls
  // were issued), then the main message (the words, images and calls, and the results that answer no outstanding
  // call, as words naming their tool-use id); a main message that makes calls comes first.
  std::vector<json::Value> messages;
  std::vector<std::string> notes;  // sentences for the Live Log
};

// One canonical message -> its engine messages. `outstanding_tool_use_ids` are the ids of the calls of the model's
// turn right before the message, kept by the caller across the conversation; ids are removed as tool results answer
// them. (The body's conversion keeps them as OutstandingCalls, so that a turn of many calls costs no more than it
// holds.)
EngineMessages anthropic_message_to_openai_compatible(const protocol::AnthropicMessage& message,
                                                      std::vector<std::string>& outstanding_tool_use_ids,
                                                      bool forward_images, const protocol::RequestContext& context);

// Ids of the "tool_use" blocks (with a text "id") of a list content, in block order.
std::vector<std::string> tool_use_ids_in_issued_order(const json::Value& content);

// ------------------------------------------------------------------------------------ tool schemas

// One declared tool -> {"function": {"description", "name", "parameters"}, "type": "function"}; nothing when
// the element has no string "name".
std::optional<json::Value> translate_tools(const json::Value& tool);
// Removes unsupported regex "pattern"s and "maxLength"/"maxItems" of 2000 or more, at any depth.
void sanitize_schema_patterns(json::Value& schema);

// ------------------------------------------------------------------------------------ reasoning effort

enum class ReasoningLevel : std::uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };
std::string_view reasoning_level_name(ReasoningLevel level);  // "off", "low", "medium", "high"

// "off"/"none" -> Off, "minimal"/"low" -> Low, "medium" -> Medium, "high"/"xhigh"/"max" -> High
// (trimmed, ASCII case-insensitive); anything else nothing.
std::optional<ReasoningLevel> normalize_reasoning_effort(std::string_view text);

struct ResolvedReasoningEffort {
  std::optional<ReasoningLevel> requested;
  std::optional<ReasoningLevel> applied;
  bool requested_unrecognised = false;
};
// `effort_cap` is the model's stored override level: it lowers an explicit request and fills in when the
// client asked for nothing; it never raises.
ResolvedReasoningEffort resolve_reasoning_effort(const protocol::AnthropicRequest& request,
                                                 std::optional<std::string_view> effort_cap);

void enable_openai_stream_usage(json::Value& body);
void apply_reasoning_effort_high_remap(json::Value& body, std::optional<std::string_view> replacement);
void apply_mlx_sampling_defaults(json::Value& body, const std::optional<models::MlxSamplingDefaults>& defaults);

// ------------------------------------------------------------------------------------ engine body

struct EngineBodyParams {
  std::string model;  // engine-side model name
  std::optional<std::uint64_t> client_max_tokens;
  std::optional<std::uint64_t> context_window;  // tokens; none when the caller has no figure
  bool stream = false;
  bool forward_images = true;
  std::optional<std::string> effort_cap;  // the model's reasoning-effort override
  bool model_thinks = false;              // the model reasons before it answers
};

struct EngineBody {
  json::Value body;
  // Sentences for the Live Log; one that names more tool calls than a Live Log line keeps is given as the line keeps
  // it (log::kMaxSummaryBytes).
  std::vector<std::string> notes;
};

// The engine request body, or (as the error) the context-overflow refusal text, answered 413
// "context_overflow_error" by the dispatch.
Result<EngineBody> to_openai_compatible_chat_body(const protocol::AnthropicRequest& request,
                                                  const EngineBodyParams& params,
                                                  const protocol::RequestContext& context);

// ------------------------------------------------------------------------------------ appended notes

void inject_grounding_note(protocol::AnthropicRequest& request, std::string_view note);
std::optional<std::string> extract_appended_note(const std::optional<json::Value>& before,
                                                 const std::optional<json::Value>& after);
void append_note_to_newest_user_message(protocol::AnthropicRequest& request, std::string_view note);

}  // namespace zv::prompt
