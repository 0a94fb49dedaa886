#pragma once
// The canonical request every client protocol is turned into, the gateway's two error bodies, the small
// content-value helpers shared by conversions, and the non-streamed engine reply in Anthropic form.
//
// Everything here is a plain record or a free function over the strict JSON layer; nothing throws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zv::protocol {

// ------------------------------------------------------------------------------------ canonical request

// One conversation turn. `role` is any text (carried to the engine unchanged); `content` is a string, a list
// of content blocks, or any other JSON value (null included) exactly as the client sent it.
struct AnthropicMessage {
  std::string role;
  json::Value content;
};

// The one request form every protocol becomes. The JSON-valued members are kept exactly as parsed and read
// only by the conversions that need them.
struct AnthropicRequest {
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  std::vector<AnthropicMessage> messages;
  std::optional<json::Value> system;       // a string or a list of "text" blocks
  std::optional<json::Value> tools;        // a list of {"name", "description", "input_schema"}
  std::optional<json::Value> tool_choice;  // a string or {"type", "name"?}
  std::optional<json::Value> thinking;     // {"type": "enabled" | ...}
  bool stream = false;
  std::optional<json::Value> output_config;  // {"effort": "..."}
  std::optional<double> temperature;
};

// Reads a POST /v1/messages body. Members other than the request's fields are skipped; a field given twice,
// a missing `model`/`messages`, or a value of the wrong type refuses the whole body with the reader's error.
// Also accepts the array form (fields in declaration order). Skipped members may nest to any depth; a kept
// value nested deeper than the JSON layer allows is refused ("recursion limit exceeded").
Result<AnthropicRequest> parse_anthropic_request(std::string_view body);
// The same rules for one message value (object or two-element array).
Result<AnthropicMessage> read_anthropic_message(const json::Value& value);

// {"content": ..., "role": ...} (generic object, keys in byte order).
json::Value message_to_value(const AnthropicMessage& message);
// Compact array text in which every message is written "role" first, "content" second.
std::string messages_to_bytes(const std::vector<AnthropicMessage>& messages);

// ------------------------------------------------------------------------------------ raw tool inputs

// tool-use id -> the exact text of that "tool_use" block's "input" as the client wrote it.
using RawToolInputs = std::unordered_map<std::string, std::string>;

// Second, narrow reading of a /v1/messages body collecting the raw tool inputs. Fails only when the body
// itself cannot be read as {"messages": [...]} (e.g. the array form); messages whose content is not a list of
// blocks contribute nothing.
Result<RawToolInputs> shadow_parse_raw_tool_use_inputs(std::string_view body);

// Request-scoped data passed down the conversion chain (never a global). Requests converted from the OpenAI
// protocols leave `raw_tool_inputs` empty.
struct RequestContext {
  std::shared_ptr<const RawToolInputs> raw_tool_inputs;
};

// The raw input text for a tool-use id when the context holds one.
std::optional<std::string_view> lookup_raw_tool_input(const RequestContext& context, std::string_view tool_use_id);

// ------------------------------------------------------------------------------------ error bodies

enum class ApiErrorKind : std::uint8_t {
  ApiError = 0,
  AuthenticationError = 1,
  ContextOverflowError = 2,
  DispatchRateLimitedError = 3,
  GatewayPausedError = 4,
  InvalidRequestError = 5,
  NotFoundError = 6,
  RateLimitError = 8,
  SustainedDispatchLimitedError = 9,
  ModelBusyError = 10,
  Vadud1ConfirmationRequired = 11,
  Vadud1ForeignModelResident = 12,
  Vadud1SwitchInProgress = 13,
};

// "api_error", "authentication_error", ...
std::string_view api_error_kind_name(ApiErrorKind kind);

// {"error":{"message":"Zorvane: <message>","type":"<kind>"},"type":"error"}
json::Value error_body(ApiErrorKind kind, std::string_view message);
// {"error":{"code":null,"message":"Zorvane: <message>","param":null,"type":"<kind>"}}
json::Value error_body_openai(ApiErrorKind kind, std::string_view message);

// The error form a route answers in: the OpenAI form on "/v1/chat/completions", "/v1/responses" and
// "/v1/models" (a query string is ignored), the Anthropic form everywhere else ("/v1/messages", "/api/...").
bool route_uses_openai_error_form(std::string_view path);
json::Value error_body_for_route(std::string_view path, ApiErrorKind kind, std::string_view message);

// ------------------------------------------------------------------------------------ content helpers

namespace content_block {
// Whether the value is an object whose "type" member is the string `type`.
bool is_type(const json::Value& block, std::string_view type);
// The member when the value is an object holding it, or nullptr.
const json::Value* member(const json::Value& object, std::string_view key);
// The member when the value is an object and the member a string, or nullptr.
const std::string* string_member(const json::Value& object, std::string_view key);
// The string "text" members of a list's elements joined with "\n" ("" for a non-list).
std::string joined_texts(const json::Value& list);

// {"text": text, "type": "text"}
json::Value text_block(std::string text);
// {"id", "input", "name", "type": "tool_use"}
json::Value tool_use_block(std::string id, std::string name, json::Value input);
}  // namespace content_block

// The parts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// The compact JSON text of a value; a value the writer refuses counts as the empty text.
std::string json_text_or_empty(const json::Value& value);

// The system prompt as text: a string as is; a list gives its string "text" members joined with "\n";
// empty or any other value gives nothing.
std::optional<std::string> system_text(const std::optional<json::Value>& system);

struct ExtractedContent {
  std::string text;                 // string "text" members of "text" blocks, joined with "\n"
  std::vector<std::string> images;  // base64 data of image blocks (and images inside tool results), in order
};
ExtractedContent extract_content(const json::Value& content);

// An engine reply's "content" as text: a string as is, a number in its JSON form, anything else "".
std::string cf_content_value_to_text(const json::Value* value);

// Removes every "image" block, and every "image" element inside list-valued tool results.
void strip_images(AnthropicRequest& request);

// The string "name" of every element of the request's `tools` list, in order.
std::vector<std::string> declared_tool_names(const AnthropicRequest& request);

// Number of Unicode scalar values in UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// prefix + a fresh random version-4 UUID (36 lower-case characters), e.g. "msg_", "toolu_", "call_".
std::string new_prefixed_id(std::string_view prefix);

// ------------------------------------------------------------------------------------ non-streamed reply

// Engine chat-completion reply -> Anthropic Messages reply object. Never fails: unusable replies become one
// empty text block with "end_turn" and the fallback counts.
json::Value from_openai_compatible_chat_response(std::string_view model, const json::Value& reply,
                                                 const std::vector<std::string>& declared_tool_names,
                                                 std::uint64_t fallback_input_tokens,
                                                 std::uint64_t fallback_output_tokens);

}  // namespace zv::protocol
