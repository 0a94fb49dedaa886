#pragma once
// OpenAI Responses: the request records read from a POST /v1/responses body, their conversion into the
// canonical AnthropicRequest, and the engine's non-streamed reply rendered as a Responses object.
//
// Items and content parts are told apart only by which members they carry (their "type" is never compared);
// whatever matches no known kind is kept as an opaque value and later dropped. An unknown content part passes so;
// of the items, only those the gateway passes over by design do (reasoning items, messages that hold nothing): the
// reader notes the first other one, for which the request is refused (openai::responses_refusal).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/raw_tool_inputs.hpp"
#include "protocol/tool_namespaces.hpp"
#include "protocol/user_turns.hpp"
#include "util/result.hpp"

namespace zv::openai {

// ------------------------------------------------------------------------------------ content parts

struct OpenAiResponsesTextPart {
  std::string text;
};
struct OpenAiResponsesImagePart {
  std::string image_url;
  std::optional<std::string> detail;
};
struct OpenAiResponsesOtherPart {
  json::Value value;
};
using OpenAiResponsesInputContentPart =
    std::variant<OpenAiResponsesTextPart, OpenAiResponsesImagePart, OpenAiResponsesOtherPart>;

// A message item's content: a string, or a list of parts.
using OpenAiResponsesContent = std::variant<std::string, std::vector<OpenAiResponsesInputContentPart>>;

// ------------------------------------------------------------------------------------ input items

struct OpenAiResponsesFunctionCallOutput {
  std::string type;
  std::string call_id;
  json::Value output;  // any value, null included
};
struct OpenAiResponsesFunctionCall {
  std::string type;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::optional<std::string> tool_namespace;  // "namespace": the group of the called tool, when a string
};
struct OpenAiResponsesLocalShellCall {
  std::string type;
  std::string call_id;
  json::Value action;
};
struct OpenAiResponsesMessage {
  std::string role;
  OpenAiResponsesContent content;
};
struct OpenAiResponsesOtherItem {
  json::Value value;
};
// Kinds in the order they are tried.
using OpenAiResponsesInputItem =
    std::variant<OpenAiResponsesFunctionCallOutput, OpenAiResponsesFunctionCall, OpenAiResponsesLocalShellCall,
                 OpenAiResponsesMessage, OpenAiResponsesOtherItem>;

// A string (one user turn) or a list of items.
using OpenAiResponsesInput = std::variant<std::string, std::vector<OpenAiResponsesInputItem>>;

struct OpenAiResponsesRequest {
  std::string model;
  OpenAiResponsesInput input;
  std::optional<std::string> instructions;
  std::optional<json::Value> tools;
  std::optional<json::Value> tool_choice;
  bool stream = false;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<json::Value> reasoning;
  // Beside the record's fields: members that refer to what the server would have stored, as given unless absent or
  // null. `previous_response_id` names a stored response, `conversation` a stored conversation (its id, or
  // {"id": ...}), `prompt` a stored prompt ({"id": ...}); the gateway stores none (openai::responses_refusal).
  std::optional<json::Value> previous_response_id;
  std::optional<json::Value> conversation;
  std::optional<json::Value> prompt;
  // The index in `input` of the first item of no kind the gateway reads that it does not pass over by design
  // (unserved_item): an `OpenAiResponsesOtherItem`, for which the request is refused (openai::responses_refusal).
  std::optional<std::size_t> first_unserved_item;
};

// Reads a POST /v1/responses body. The request members follow the usual record rules (missing, duplicate, wrong
// type). Inside `input` only an item that carries a role or is of type "message" can refuse it: one whose role is
// not a string, a message without a role, one whose content is neither a string nor a list of parts, or one of whose
// parts is no object or is a text part ("input_text", "output_text", "text") without a string "text". Items and
// parts of other kinds never do: the first unserved item is only noted. `previous_response_id`, `conversation` and
// `prompt` given twice refuse it as repeated fields.
Result<OpenAiResponsesRequest> parse_openai_responses_request(std::string_view body);

// One element of an `input` array / of a content array, matched by the members it carries.
OpenAiResponsesInputItem read_openai_responses_input_item(const json::Value& value,
                                                          const json::Location& location = {});
OpenAiResponsesInputContentPart read_openai_responses_content_part(const json::Value& value,
                                                                   const json::Location& location = {});

// Whether an item read is of no kind the gateway reads, and not one it passes over by design, which the conversion
// would drop with what it holds. Passed over are a reasoning item (type "reasoning": the engine body carries no
// earlier reasoning) and a message that holds nothing (a role, and no content or a null one, with no "type" or type
// "message"); every other item of the opaque kind is unserved, whatever its "type".
bool unserved_item(const OpenAiResponsesInputItem& item);

// ------------------------------------------------------------------------------------ conversion

// Never fails: items, parts and tools it cannot use are dropped. The engine-side names of the tools of the request's
// namespaces go into `context`, for the reply to name the calls of those tools as the client does. `turns`, when
// given, receives where each user message stands in the request and what of it does not reach the engine
// (protocol::check_user_turns judges it).
protocol::AnthropicRequest openai_responses_to_anthropic_request(OpenAiResponsesRequest request,
                                                                 protocol::RequestContext& context,
                                                                 protocol::UserTurns* turns = nullptr);
protocol::AnthropicRequest openai_responses_to_anthropic_request(OpenAiResponsesRequest request);

// Items -> canonical messages (one at most per item, in order); system and developer message texts are
// appended to `system_texts` instead. A call of a namespace's tool is named as the engine is offered that tool.
// `turns` (its list pointer set) receives a record of each user message.
std::vector<protocol::AnthropicMessage> openai_responses_input_to_anthropic_messages(
    std::vector<OpenAiResponsesInputItem> items, std::vector<std::string>& system_texts,
    const protocol::ToolNamespaces& namespaces, protocol::UserTurns* turns = nullptr);

// `turn`, for a user's message: receives the parts that do not reach the engine.
json::Value openai_responses_content_to_anthropic_blocks(const OpenAiResponsesContent& content,
                                                         protocol::UserTurn* turn = nullptr);
std::string openai_responses_content_to_text(const OpenAiResponsesContent& content);

// The request's tools as canonical definitions, and the names the engine knows the namespaces' tools by.
struct OpenAiResponsesTools {
  json::Value definitions = json::Value::array();
  protocol::ToolNamespaces namespaces;
};
// The `tools` array -> canonical tool definitions (elements without a string "name" are dropped). A namespace
// ({"type": "namespace", "name", "tools"}) gives a definition for each of its tools that converts (none for a
// namespace nested in it), each under a name unique among the request's tools (engine_names_of_namespaced_tools).
OpenAiResponsesTools openai_responses_tools_to_anthropic_tools(const json::Value& tools);

// ------------------------------------------------------------------------------------ non-streamed reply

// Engine chat-completion reply -> the Responses object a Responses client receives. Never fails. A call of a
// namespace's tool is named as the client knows it, with its "namespace", from the request's context.
json::Value from_openai_compatible_chat_response_openai_responses(std::string_view model, const json::Value& reply,
                                                                  const std::vector<std::string>& declared_tool_names,
                                                                  const protocol::RequestContext& context = {});

}  // namespace zv::openai
