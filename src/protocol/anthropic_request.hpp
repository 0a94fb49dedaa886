#pragma once
// The canonical request every client protocol is turned into, and the reader of a POST /v1/messages body:
// the request itself and, read from the same bytes, the raw text of every tool call's input.
//
// Everything here is a plain record or a free function over the strict JSON layer; nothing throws.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/raw_tool_inputs.hpp"
#include "protocol/user_turns.hpp"
#include "util/result.hpp"

namespace zv::protocol {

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
// a missing `model`/`messages`, or a value of the wrong type refuses the whole body with the reader's error. What
// the engine would get nothing of is refused too, named by its field ("`messages[2].content[0].text`: invalid
// type: ..."): a content block (of a message, of a tool result in it, or of `system`) that is no object, a message's
// block without a string "type", a "text" block whose text is not a string, a user's message whose content is null
// or an empty list, a role that is not a string; so are `tools`, a tool's name, `tool_choice`, `stop_sequences`,
// `top_p` and `metadata` of the wrong type (null stands for absent). Blocks of other kinds pass as they are. Also
// accepts the array form (fields in declaration order). Skipped members may nest to any depth; a kept value nested
// deeper than the JSON layer allows is refused ("recursion limit exceeded").
Result<AnthropicRequest> parse_anthropic_request(std::string_view body);
// The same rules for one message value (object or two-element array).
Result<AnthropicMessage> read_anthropic_message(const json::Value& value);

// {"content": ..., "role": ...} (generic object, keys in byte order).
json::Value message_to_value(const AnthropicMessage& message);
// Compact array text in which every message is written "role" first, "content" second.
std::string messages_to_bytes(std::span<const AnthropicMessage> messages);

// A POST /v1/messages body as the route uses it: the canonical request and the raw text of every tool call's
// input as sent.
struct AnthropicBody {
  AnthropicRequest request;
  RawToolInputs raw_tool_inputs;
  // Why the raw tool inputs could not be read, when they could not (e.g. a body in the array form). The
  // request is still served; replayed tool calls then carry their re-serialised input.
  std::optional<std::string> raw_tool_inputs_error;
  // Where each user message stands and what of it does not reach the engine, taken in the same look at its blocks
  // that checks them (for protocol::check_user_turns).
  UserTurns user_turns;
  // The `thread` member as given, unless absent or null: the client asks the server to hold the conversation between
  // requests (a message thread), which changes what the request's messages mean (protocol::thread_refusal).
  std::optional<json::Value> thread;
};

// Reads the request (refused as parse_anthropic_request refuses it, and a `thread` given twice as a field is), then
// the raw tool inputs from the same bytes; a failure of that second reading never refuses the body.
Result<AnthropicBody> parse_anthropic_body(std::string_view body);

}  // namespace zv::protocol
