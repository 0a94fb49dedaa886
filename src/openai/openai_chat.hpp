#pragma once
// OpenAI Chat Completions: the request records read from a POST /v1/chat/completions body, their conversion
// into the canonical AnthropicRequest, and the engine's non-streamed reply rendered as a chat.completion object.
//
// Also holds the small record-reading toolkit that both OpenAI protocols' readers share: records given as an
// object (members by name) or as an array (members by position), serde-style error texts, and an approximate
// line/column position appended to every refusal.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/content.hpp"
#include "protocol/request_members.hpp"
#include "protocol/tool_markup.hpp"
#include "protocol/user_turns.hpp"
#include "util/result.hpp"

namespace zv::openai {

// ------------------------------------------------------------------------------------ request records

struct OpenAiChatMessage {
  std::string role;
  std::optional<json::Value> content;
  std::optional<json::Value> tool_calls;
  std::optional<std::string> tool_call_id;
};

struct OpenAiChatCompletionsRequest {
  std::string model;
  std::vector<OpenAiChatMessage> messages;
  std::optional<json::Value> tools;
  std::optional<json::Value> tool_choice;
  bool stream = false;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<double> temperature;
  std::optional<json::Value> reasoning_effort;
};

// Reads a POST /v1/chat/completions body. Unknown members are skipped; a field given twice, a missing
// `model`/`messages`/`role`, or a value of the wrong type refuses the whole body with the reader's error. A role
// that is not a string, content parts that could not reach the engine (refuse_mistyped_content), a user's message
// without content (refuse_empty_user_turn), and `tools`, a tool's name, `tool_choice`, `stop`, `top_p` and
// `metadata` of the wrong type are refused naming their field (null stands for absent).
Result<OpenAiChatCompletionsRequest> parse_openai_chat_completions_request(std::string_view body);

// ------------------------------------------------------------------------------------ conversion

// Never fails: content it cannot use is dropped. `turns`, when given, receives where each user message stands in
// the request and what of it does not reach the engine (protocol::check_user_turns judges it).
protocol::AnthropicRequest openai_chat_completions_to_anthropic_request(OpenAiChatCompletionsRequest request,
                                                                        protocol::UserTurns* turns = nullptr);

// A string as is; a list: the string "text" members of its elements joined with "\n"; anything else nothing.
std::optional<std::string> openai_message_content_to_text(const std::optional<json::Value>& content);

struct DataUrl {
  std::string media_type;  // may be empty
  std::string data;        // base64, not decoded or checked
};
// "data:<media type>;base64,<data>" -> its two parts; anything else nothing.
std::optional<DataUrl> parse_data_url(std::string_view url);

// One element of a Chat Completions `tools` list -> {"name", "description", "input_schema"}, or nothing when
// it has no "function" with a string "name".
std::optional<json::Value> openai_tools_to_anthropic_tools(const json::Value& tool);

// ------------------------------------------------------------------------------------ non-streamed reply

// Engine chat-completion reply -> the chat.completion object a Chat Completions client receives. Never fails.
json::Value from_openai_compatible_chat_response_openai(std::string_view model, const json::Value& reply,
                                                        const std::vector<std::string>& declared_tool_names,
                                                        std::uint64_t fallback_prompt_tokens,
                                                        std::uint64_t fallback_completion_tokens);

// ------------------------------------------------------------------------------------ shared helpers

// The reading of the engine's reply (read_engine_reply_answer, engine_tool_calls, read_engine_usage,
// engine_count, reasoning_token_share) is shared with the Anthropic reply: see tool_markup.hpp.

// Whole seconds since the Unix epoch (0 when the clock reads earlier).
std::uint64_t unix_seconds_now();

// Record reading and small JSON accessors shared by the two OpenAI protocols.
namespace wire {

using protocol::content_block::member;
using protocol::content_block::string_member;
using protocol::content_block::text_block;
using protocol::content_block::tool_use_block;
using ::zv::protocol::parse_or_empty_object;

// Canonical image blocks and tool definitions built by both OpenAI conversions.
json::Value image_block(DataUrl url);
// {"name", "description", "input_schema"} from an object with a string "name" ("description" when a string,
// else empty; "parameters" whatever it holds, else an empty object schema), or nothing without such a name.
std::optional<json::Value> tool_definition(const json::Value& holder);

// The elements of a JSON array read one by one, each with its own location.
// A mutable list lets each reader move its element's values out rather than copy them.
template <class List, class F>
auto read_elements(List& list, const json::Location& location, F&& read_element)
    -> std::vector<decltype(read_element(list, location))> {
  std::vector<decltype(read_element(list, location))> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.push_back(read_element(list[i], location.element(i)));
  }
  return out;
}

// A refusal raised while reading, remembering the JSON pointer of the value at fault.
class FieldError : public json::ReadError {
 public:
  FieldError(std::string message, std::string pointer)
      : json::ReadError(std::move(message)), pointer_(std::move(pointer)) {}
  const std::string& pointer() const { return pointer_; }

 private:
  std::string pointer_;
};

// One declared field of a record as found in the value: nullptr when absent. Its location refers to the record's.
struct Slot {
  json::Value* value = nullptr;
  json::Location location;
};

// The fields of a record, by declaration order, from an object (by name) or an array (by position).
// Refuses a non-container ("invalid type: ..., expected struct <Name>"), a declared field given twice
// ("duplicate field `f`"), an array longer than the field list ("trailing characters").
struct RecordSlots {
  std::string_view struct_name;
  std::vector<std::string_view> fields;  // the declared names, in order
  std::vector<Slot> slots;               // one per declared field
  bool from_array = false;
  std::size_t array_length = 0;
  json::Location location;  // where the record itself sits

  // The slot of a declared field.
  const Slot& operator[](std::string_view field) const;
};
// The slots' locations refer to `location`, which must outlive them.
RecordSlots record_slots(json::Value& value, const json::Location& location, std::string_view struct_name,
                         std::initializer_list<std::string_view> fields);

// Refuses an absent required field: "missing field `f`" for objects, "invalid length N, expected struct
// <Name> with K elements" for arrays.
const Slot& require(const RecordSlots& record, std::string_view field);

// Typed reads with the JSON layer's error texts, located at the slot. Optional reads take null as absent. A
// value nested too deep to be kept is refused with "recursion limit exceeded" (read_optional_value also when it
// only holds one); members no record asks for are skipped however deep they are. The string and value reads
// move what they read out of the document (a slot is read once), so a large body is not held twice.
// Refuses ("recursion limit exceeded") a slot whose value was skipped for nesting too deep, or, with `or_inside`,
// one that holds such a value.
void refuse_too_deep(const Slot& slot, bool or_inside = false);
std::string read_string(const Slot& slot);
std::optional<std::string> read_optional_string(const Slot& slot);
std::optional<std::uint32_t> read_optional_u32(const Slot& slot);
std::optional<double> read_optional_f64(const Slot& slot);
std::optional<json::Value> read_optional_value(const Slot& slot);
bool read_bool_or_false(const Slot& slot);  // absent: false; null or non-boolean refused

// A message's content, when given and not null, is a string or an array of parts, each an object with a string
// "type" (or one its protocol reads all the same: `parts.read_untyped`), those of a text kind with a string "text";
// anything else is refused with the field's path named ("`messages[0].content`: invalid type: map, expected ...",
// "`messages[0].content[1].text`: invalid type: ..."), never dropped with the turn. Content parts of other kinds
// pass.
void refuse_mistyped_content(const json::Value& content, const json::Location& location,
                             const protocol::content_block::PartKinds& parts);
// A user's message whose content is absent, null or an empty list (protocol::content_block::empty_user_turn),
// refused naming it: the engine would get the conversation without that turn. `content` is the content's slot in
// the message's record.
void refuse_empty_user_turn(std::string_view role, const Slot& content, const json::Location& message,
                            const protocol::content_block::PartKinds& parts);
// "`input[1].role`: invalid type: integer `5`, expected a string": a value that should have been a string.
[[noreturn]] void refuse_not_a_string(const json::Value& value, const std::string& pointer);
// A value refused by the check that found it at fault, naming its field.
[[noreturn]] void refuse(const protocol::content_block::FieldFault& fault);
// A declared member whose value is not of its shape (protocol::mistyped_member), refused naming it; to be asked
// before the member is read, since reading moves its value.
void refuse_mistyped(const Slot& slot, protocol::MemberShape shape);
// The first of `members` that a request given as an object holds with a value not of its shape, refused naming it.
void refuse_mistyped_members(const RecordSlots& record, const json::Value& request,
                             std::span<const protocol::CheckedMember> members);

// Parses a body (values nested too deep are only noted, so that ignored members can be skipped) and runs `read`
// over the document, which it may move values out of; any refusal gets " at line L column C" of the innermost object or
// array that held the value at fault.
template <class T, class F>
Result<T> read_body(std::string_view body, F&& read);

// " at line L column C" of the last byte of the innermost object or array at `pointer` (or above it).
std::string position_suffix(std::string_view body, const std::string& pointer);

template <class T, class F>
Result<T> read_body(std::string_view body, F&& read) {
  auto doc = json::parse_document(body, json::ParseOptions{.defer_too_deep = true});
  if (!doc) return std::move(doc).take_error();
  try {
    return read(*doc);
  } catch (const FieldError& e) {
    return fail(std::string(e.what()) + position_suffix(body, e.pointer()));
  } catch (const json::ReadError& e) {
    return fail(std::string(e.what()) + position_suffix(body, ""));
  }
}

}  // namespace wire

}  // namespace zv::openai
