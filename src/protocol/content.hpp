#pragma once
// Small helpers over content values shared by the conversions: reading and building content blocks, the text
// and images a content holds, the system prompt as text, and the ids given to replies and tool calls.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::protocol {

namespace content_block {
// Whether the value is an object whose "type" member is the string `type`.
bool is_type(const json::Value& block, std::string_view type);
// The member when the value is an object holding it, or nullptr.
const json::Value* member(const json::Value& object, std::string_view key);
// The member when the value is an object and the member a string, or nullptr.
const std::string* string_member(const json::Value& object, std::string_view key);
// The string "text" members of a list's elements joined with "\n" ("" for a non-list).
std::string joined_texts(const json::Value& list);

// A value of a request that its reader refuses, and where it sits.
struct FieldFault {
  std::string pointer;  // JSON pointer of the value at fault
  std::string message;  // e.g. "invalid type: integer `5`, expected a string", "missing field `text`"
  // The message after the field's name as clients write it: "`messages[0].content[0].text`: invalid type: ...".
  std::string text() const;
};
// "invalid type: <what the value is>, expected <expected>" for the value at `pointer`.
FieldFault invalid_type(const json::Value& value, std::string pointer, std::string_view expected);

// What one protocol calls an element of a content list, the "type" values of the elements that carry their text in a
// "text" member, and which elements without a string "type" still reach the engine.
struct PartKinds {
  std::string_view element;  // "a content part", "an input item"
  std::string_view whole;    // "a string or an array of content parts"
  std::span<const std::string_view> text_kinds;
  // Whether an element without a string "type" is still read, by the members it holds: when not, it would reach
  // the engine as nothing and is refused. nullptr: no such element is read.
  bool (*read_untyped)(const json::Value& element) = nullptr;
};
// For lists whose every element gives its "text" whatever its type (a system prompt, a tool result's content).
bool any_element(const json::Value& element);
// Whether an element of a content list would reach the engine as nothing for its type: when it is not an object,
// has no string "type" (unless kinds.read_untyped reads it), or is one of a text kind whose "text" is absent or not
// a string. Elements of other kinds pass unlooked at. The pointer is relative to the element ("", "/type", "/text").
// `type`, when given, receives the part's string "type" (nullptr when it has none).
std::optional<FieldFault> mistyped_part(const json::Value& part, const PartKinds& kinds,
                                        const std::string** type = nullptr);
// Whether a content value would reach the engine as less than it holds: when it is neither null, a string nor a
// list, or is a list with such an element (the first is named: "/2/text"). The pointer is relative to the value.
std::optional<FieldFault> mistyped_content(const json::Value& content, const PartKinds& kinds);
// Whether a message is a user's turn that would reach the engine as nothing: role "user" with its content absent
// (`content` nullptr), null or an empty list. The pointer is relative to the message: "" when the content is
// absent, else `content_pointer` (where the content sits in the message).
std::optional<FieldFault> empty_user_turn(std::string_view role, const json::Value* content, const PartKinds& kinds,
                                          std::string_view content_pointer = "/content");
// Makes a fault's pointer, relative to a value, relative to what holds that value: `pointer` is where it sits.
FieldFault& prefix_pointer(FieldFault& fault, std::string_view pointer);

// {"text": text, "type": "text"}
json::Value text_block(std::string text);
// {"id", "input", "name", "type": "tool_use"}
json::Value tool_use_block(std::string id, std::string name, json::Value input);
}  // namespace content_block

// The parts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);
std::string join_texts(std::span<const std::string_view> parts, std::string_view separator);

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
std::string content_value_to_text(const json::Value* value);

// Removes every "image" block, and every "image" element inside list-valued tool results.
void strip_images(AnthropicRequest& request);

// The string "name" of every element of the request's `tools` list, in order.
std::vector<std::string> declared_tool_names(const AnthropicRequest& request);

// Number of Unicode scalar values in UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// prefix + a fresh random version-4 UUID (36 lower-case characters), e.g. "msg_", "toolu_", "call_".
std::string new_prefixed_id(std::string_view prefix);

}  // namespace zv::protocol
