/*
 * Reads a Chat Completions body into a checked record, converts that record to the
 * Anthropic-shaped request, and shapes an engine's finished reply as a `chat.completion` object.
 * On the way in, `record_slots` points at the fields inside the parsed document, checks inspect
 * the values in place, and the readers then move them out, so a check on a value has to run before
 * its read. Faults travel as `FieldError` with the JSON pointer of the offending value. The
 * conversion consumes the record and can also note, for each user message, which parts were left
 * out. The reply side shares no state with the request side; the caller passes it the declared
 * tool names and fallback token counts.
 */
#include "openai/openai_chat.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace zv::openai {

namespace wire {

namespace {

// Runs a JSON-layer read and gives any plain refusal the location of the value it was reading.
template <class F>
auto located(const json::Location& location, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const FieldError&) {
    // A `FieldError` already carries the pointer of its own, possibly deeper, value, so it passes
    // unchanged; only a plain `ReadError` is given this location.
    throw;
  } catch (const json::ReadError& e) {
    throw FieldError(e.what(), location.pointer());
  }
}

bool is_one_of(std::string_view key, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (f == key) return true;
  }
  return false;
}

}  // namespace

// Accepts a record as an object, matched by key, or as an array, matched by position: with the
// fields role, content, tool_calls and tool_call_id, `["user", "hi"]` fills the first two slots
// and leaves the others without a value. The slots point into `value`, so it must outlive the
// record and keep its structure while the record is in use.
RecordSlots record_slots(json::Value& value, const json::Location& location, std::string_view struct_name,
                         std::initializer_list<std::string_view> fields) {
  RecordSlots record;
  record.struct_name = struct_name;
  record.fields.assign(fields.begin(), fields.end());
  record.slots.resize(fields.size());
  record.location = location;
  if (value.is_object()) {
    // The document keeps its own list of repeated keys. Only a repeated declared field is refused
    // here; a repeated key outside `fields` passes.
    if (const auto* repeated = location.doc != nullptr ? location.doc->repeated_keys(value) : nullptr) {
      for (const std::string& key : *repeated) {
        if (is_one_of(key, fields)) throw FieldError("duplicate field `" + key + "`", location.pointer());
      }
    }
    std::size_t i = 0;
    // A field sent as null still gets a pointer, to a null value. Only an absent field keeps a
    // null pointer, and `require` and the optional readers depend on that difference.
    for (std::string_view name : fields) {
      auto it = value.find(name);
      if (it != value.end()) record.slots[i] = Slot{&*it, location.member(name)};
      ++i;
    }
    return record;
  }
  if (value.is_array()) {
    record.from_array = true;
    record.array_length = value.size();
    // Only a surplus is refused at this point. A short array passes, and `require` reports its
    // length later if a required field fell off the end.
    if (value.size() > fields.size()) throw FieldError("trailing characters", location.pointer());
    for (std::size_t i = 0; i < value.size(); ++i) record.slots[i] = Slot{&value[i], location.element(i)};
    return record;
  }
  // Neither object nor array: the call throws, and `located` adds the pointer to the refusal.
  located(location, [&] { json::throw_invalid_type(value, "struct " + std::string(struct_name)); });
  return record;  // not reached
}

// An unknown name is a mistake in the calling code, not in the client's request, hence
// `logic_error` instead of a refusal. The returned reference lives only as long as the record.
const Slot& RecordSlots::operator[](std::string_view field) const {
  const auto it = std::find(fields.begin(), fields.end(), field);
  if (it == fields.end()) throw std::logic_error("undeclared field " + std::string(field));
  return slots[static_cast<std::size_t>(it - fields.begin())];
}

// Tests presence only, so a field sent as null passes. For an array the length is blamed instead
// of the field: requiring `role` of an empty array gives "invalid length 0, expected struct
// OpenAiChatMessage with 4 elements".
const Slot& require(const RecordSlots& record, std::string_view field) {
  const Slot& slot = record[field];
  if (slot.value != nullptr) return slot;
  if (record.from_array) {
    throw FieldError("invalid length " + std::to_string(record.array_length) + ", expected struct " +
                         std::string(record.struct_name) + " with " + std::to_string(record.fields.size()) +
                         " elements",
                     record.location.pointer());
  }
  throw FieldError("missing field `" + std::string(field) + "`", record.location.pointer());
}

// Costs one emptiness test for a document in which nothing was skipped for depth. Otherwise the
// slot's value is dereferenced, so callers first make sure it is present; they pass `or_inside`
// for values that are checked or kept whole.
void refuse_too_deep(const Slot& slot, bool or_inside) {
  if (slot.location.doc != nullptr && !slot.location.doc->too_deep.empty()) {
    located(slot.location, [&] { json::check_depth(*slot.value, slot.location, or_inside); });
  }
}

namespace {

// Whether a slot holds a value other than null (a value skipped for nesting too deep is held as null: refused).
bool holds_value(const Slot& slot, bool or_inside = false) {
  if (slot.value == nullptr) return false;
  // Has to come before the null test, or a skipped value would pass for one the client left empty.
  refuse_too_deep(slot, or_inside);
  return !slot.value->is_null();
}

}  // namespace

// Moves the text out of the document, so a slot can be read this way once, and anything else that
// needs the text must look at it earlier. The slot must hold a value.
std::string read_string(const Slot& slot) {
  return located(slot.location, [&] {
    // A value of another type goes to the generic reader, which supplies the wording of the
    // refusal.
    if (!slot.value->is_string()) return json::read_value<std::string>(*slot.value, slot.location);
    json::check_depth(*slot.value, slot.location);
    return std::move(slot.value->get_ref<std::string&>());
  });
}

std::optional<std::string> read_optional_string(const Slot& slot) {
  if (!holds_value(slot)) return std::nullopt;
  return read_string(slot);
}

// The limit handed to `read_unsigned` is 4294967295, the largest 32-bit value, so the narrowing
// cast loses no bits.
std::optional<std::uint32_t> read_optional_u32(const Slot& slot) {
  if (!holds_value(slot)) return std::nullopt;
  return located(slot.location,
                 [&] { return static_cast<std::uint32_t>(json::read_unsigned(*slot.value, 0xFFFFFFFFu, "u32")); });
}

std::optional<double> read_optional_f64(const Slot& slot) {
  if (!holds_value(slot)) return std::nullopt;
  return located(slot.location, [&] { return json::read_value<double>(*slot.value, slot.location); });
}

// Takes the whole value out of the document. Shape checks such as `refuse_mistyped` must therefore
// be done with the slot before this is called.
std::optional<json::Value> read_optional_value(const Slot& slot) {
  if (!holds_value(slot, /*or_inside=*/true)) return std::nullopt;
  return std::move(*slot.value);
}

// Only an absent field counts as false. Unlike the optional readers, this hands a null to the bool
// reader instead of treating it as absent.
bool read_bool_or_false(const Slot& slot) {
  if (slot.value == nullptr) return false;
  return located(slot.location, [&] { return json::read_value<bool>(*slot.value, slot.location); });
}

void refuse(const protocol::content_block::FieldFault& fault) { throw FieldError(fault.text(), fault.pointer); }

// The fault's pointer is relative to the content, so the content's own location is put in front of
// it before it is thrown.
void refuse_mistyped_content(const json::Value& content, const json::Location& location,
                             const protocol::content_block::PartKinds& parts) {
  if (auto fault = protocol::content_block::mistyped_content(content, parts)) {
    refuse(protocol::content_block::prefix_pointer(*fault, location.pointer()));
  }
}

// Runs for absent content too, which is why it takes the slot and not a value. The first call is
// only a test; the pointers are built, and the check repeated with them, once a refusal is
// certain.
void refuse_empty_user_turn(std::string_view role, const Slot& content, const json::Location& message,
                            const protocol::content_block::PartKinds& parts) {
  if (!protocol::content_block::empty_user_turn(role, content.value, parts)) return;
  // Where the content sits in its message: under its key, or at its position in a message given as an array.
  const std::string message_pointer = message.pointer();
  // For the message at `/messages/2`, content under its key sits at `/messages/2/content` and
  // leaves `/content`; in a message given as an array it is the second element and leaves `/1`.
  // Absent content has no location and falls back to `/content`.
  const std::string at = content.value != nullptr ? content.location.pointer() : std::string();
  const std::string_view in_message = at.size() > message_pointer.size()
                                          ? std::string_view(at).substr(message_pointer.size())
                                          : std::string_view("/content");
  auto fault = protocol::content_block::empty_user_turn(role, content.value, parts, in_message);
  refuse(protocol::content_block::prefix_pointer(*fault, message_pointer));
}

// The depth check goes first because a skipped value is held as null, and the shape check would
// then judge that null instead of what the client sent.
void refuse_mistyped(const Slot& slot, protocol::MemberShape shape) {
  if (slot.value == nullptr) return;
  refuse_too_deep(slot, /*or_inside=*/true);
  if (auto fault = protocol::mistyped_member(*slot.value, slot.location.pointer(), shape)) refuse(*fault);
}

void refuse_mistyped_members(const RecordSlots& record, const json::Value& request,
                             std::span<const protocol::CheckedMember> members) {
  // These members are looked up by name outside the declared fields, and a request given as an
  // array has no names to look up.
  if (record.from_array) return;
  if (auto fault = protocol::first_mistyped_member(request, members)) refuse(*fault);
}

void refuse_not_a_string(const json::Value& value, const std::string& pointer) {
  refuse(protocol::content_block::invalid_type(value, pointer, "a string"));
}

std::string position_suffix(std::string_view body, const std::string& pointer) {
  const std::size_t end = json::enclosing_end(body, pointer);
  if (end == 0) return "";
  const json::TextPosition at = json::text_position(body, end);
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

// Takes the data by value so that a caller can hand over a long base64 text by move.
json::Value image_block(DataUrl url) {
  return json::Value{
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", std::move(url.media_type)}, {"data", std::move(url.data)}}}};
}

// `holder` is the object that carries the name directly. Only the name is essential: `{"name":
// "f"}` becomes a tool with an empty description and an object schema without properties, while a
// holder lacking a string name gives none.
std::optional<json::Value> tool_definition(const json::Value& holder) {
  const std::string* name = protocol::content_block::string_member(holder, "name");
  if (name == nullptr) return std::nullopt;
  const std::string* description = string_member(holder, "description");
  const json::Value* parameters = protocol::content_block::member(holder, "parameters");
  return json::Value{
      {"name", *name},
      {"description", description != nullptr ? *description : std::string()},
      {"input_schema",
       parameters != nullptr ? *parameters : json::Value{{"type", "object"}, {"properties", json::Value::object()}}}};
}

}  // namespace wire

using wire::image_block;
using wire::member;
using wire::string_member;
using wire::text_block;

// ------------------------------------------------------------------------------------ request records

namespace {

// Both names appear in refusal texts after "expected struct", so renaming them changes what
// clients read.
constexpr std::string_view kChatRequestName = "OpenAiChatCompletionsRequest";
constexpr std::string_view kMessageName = "OpenAiChatMessage";
// The part kind that carries a text; parts of other kinds are not meant as text, whatever members they hold. A part
// without a string "type" is skipped on the way to the engine, so it is refused, except in the messages whose
// content is taken as text, which give the text of every part whatever its type.
constexpr std::string_view kChatTextKinds[] = {"text"};
constexpr std::string_view kWholeContent = "a string or an array of content parts";
constexpr protocol::content_block::PartKinds kChatParts{"a content part", kWholeContent, kChatTextKinds};
constexpr protocol::content_block::PartKinds kChatTextParts{"a content part", kWholeContent, kChatTextKinds,
                                                            protocol::content_block::any_element};

// The roles whose content the conversion takes as text (openai_message_content_to_text).
bool content_taken_as_text(std::string_view role) { return role == "system" || role == "developer" || role == "tool"; }
// Members beside the fields that are checked, though not kept: the engine would run without what they ask for.
constexpr protocol::CheckedMember kChatCheckedMembers[] = {{"stop", protocol::MemberShape::string_or_strings},
                                                           {"top_p", protocol::MemberShape::number},
                                                           {"metadata", protocol::MemberShape::object}};

// Present fields are read first: a missing required field is only refused once the record has been read whole.
OpenAiChatMessage read_chat_message(json::Value& value, const json::Location& location) {
  // The order of this list is also the positional order for a message sent as an array; inserting
  // a field anywhere but at the end would shift the ones after it.
  auto record = wire::record_slots(value, location, kMessageName, {"role", "content", "tool_calls", "tool_call_id"});
  OpenAiChatMessage message;
  // The role is read before the content because it decides which rule the content parts are
  // checked against.
  if (const wire::Slot& role = record["role"]; role.value != nullptr) {
    if (!role.value->is_string()) wire::refuse_not_a_string(*role.value, role.location.pointer());
    message.role = wire::read_string(role);
  }
  if (const wire::Slot& content = record["content"]; content.value != nullptr) {
    wire::refuse_too_deep(content, /*or_inside=*/true);
    wire::refuse_mistyped_content(*content.value, content.location,
                                  content_taken_as_text(message.role) ? kChatTextParts : kChatParts);
  }
  // Stands outside the block above so that a message without any content is checked as well, and
  // before the next line, which moves the content away.
  wire::refuse_empty_user_turn(message.role, record["content"], location, kChatParts);
  message.content = wire::read_optional_value(record["content"]);
  message.tool_calls = wire::read_optional_value(record["tool_calls"]);
  message.tool_call_id = wire::read_optional_string(record["tool_call_id"]);
  wire::require(record, "role");
  return message;
}

// The slot must hold a value; the caller tests that. A null is not an array and is refused like
// any other wrong type.
std::vector<OpenAiChatMessage> read_chat_messages(const wire::Slot& slot) {
  json::Value& list = *slot.value;
  if (!list.is_array()) {
    throw wire::FieldError("invalid type: " + json::describe(list) + ", expected a sequence", slot.location.pointer());
  }
  return wire::read_elements(list, slot.location, read_chat_message);
}

OpenAiChatCompletionsRequest read_chat_request(json::Document& doc) {
  const json::Location root(&doc);
  auto record = wire::record_slots(doc.root, root, kChatRequestName,
                                   {"model", "messages", "tools", "tool_choice", "stream", "max_tokens",
                                    "max_completion_tokens", "temperature", "reasoning_effort"});
  OpenAiChatCompletionsRequest request;
  if (record["model"].value != nullptr) request.model = wire::read_string(record["model"]);
  if (record["messages"].value != nullptr) request.messages = read_chat_messages(record["messages"]);
  // Both shape checks look at the values in place, so they have to precede the reads below that
  // move `tools` and `tool_choice` out.
  wire::refuse_mistyped(record["tools"], protocol::MemberShape::function_tools);
  wire::refuse_mistyped(record["tool_choice"], protocol::MemberShape::string_or_object);
  // The model and messages have already been moved out of the root by now, which does not matter
  // here: only `stop`, `top_p` and `metadata` are looked at.
  wire::refuse_mistyped_members(record, doc.root, kChatCheckedMembers);
  request.tools = wire::read_optional_value(record["tools"]);
  request.tool_choice = wire::read_optional_value(record["tool_choice"]);
  request.stream = wire::read_bool_or_false(record["stream"]);
  request.max_tokens = wire::read_optional_u32(record["max_tokens"]);
  request.max_completion_tokens = wire::read_optional_u32(record["max_completion_tokens"]);
  request.temperature = wire::read_optional_f64(record["temperature"]);
  // Kept whatever its type; the conversion later uses it only when it is a string.
  request.reasoning_effort = wire::read_optional_value(record["reasoning_effort"]);
  // Presence is judged by the slot pointers, which stay set after the values are moved out. A body
  // of `{"temperature": "hot"}` is thus refused for its temperature and not for the missing model.
  wire::require(record, "model");
  wire::require(record, "messages");
  return request;
}

// The text of a message's content, moved out of it when the content is one string.
std::optional<std::string> take_content_text(std::optional<json::Value>& content) {
  // The content is left moved from, so it must not be read again for this message.
  if (content && content->is_string()) return std::move(content->get_ref<std::string&>());
  return openai_message_content_to_text(content);
}

// The canonical block of a content part, or none for a part of another kind, or an image that is not inline data.
std::optional<json::Value> part_block(const json::Value& part, const std::string& type) {
  if (type == "text") {
    if (const std::string* text = string_member(part, "text")) return protocol::content_block::text_block(*text);
  } else if (type == "image_url") {
    // The address is expected as a string at `image_url.url`. A remote address gives no block,
    // since `parse_data_url` accepts inline base64 data only.
    const json::Value* image = protocol::content_block::member(part, "image_url");
    const std::string* url = image != nullptr ? string_member(*image, "url") : nullptr;
    if (url == nullptr) return std::nullopt;
    if (auto data = parse_data_url(*url)) return image_block(std::move(*data));
  }
  return std::nullopt;
}

// Content parts and tool calls of a non-system, non-tool message -> canonical blocks; a string content is moved.
// `turn`, for a user's message: receives the parts that do not reach the engine.
json::Value message_blocks(OpenAiChatMessage& message, protocol::UserTurn* turn) {
  json::Value blocks = json::Value::array();
  if (message.content && message.content->is_string()) {
    auto& text = message.content->get_ref<std::string&>();
    // An empty string adds no block, so the message may end up with an empty list. An empty text
    // inside a content part, by contrast, still becomes a block.
    if (!text.empty()) blocks.push_back(protocol::content_block::text_block(std::move(text)));
  } else if (message.content && message.content->is_array()) {
    // `i` is the part's position as the client sent it and is what gets reported; it can run ahead
    // of the position in `blocks`. With a text, an unsupported part and an inline image, the image
    // is reported as 2 but stored as block 1.
    for (std::size_t i = 0; i < message.content->size(); ++i) {
      const json::Value& part = (*message.content)[i];
      const std::string* type = protocol::content_block::string_member(part, "type");
      // Such a part is passed over without an entry in `left_out`.
      if (type == nullptr) continue;
      std::optional<json::Value> block = part_block(part, *type);
      if (!block) {
        if (turn != nullptr) {
          turn->left_out.push_back(protocol::left_out_part(part, *type, protocol::part_pointer(*turn, i)));
        }
        continue;
      }
      // A text block made of a part reaches the engine; an image's media type may not be an image's.
      if (turn != nullptr && *type != "text") protocol::record_block(*turn, *block, i);
      blocks.push_back(std::move(*block));
    }
  }
  // Calls come after the content, so text precedes tool use in the result. A call is not dropped
  // for missing members: the id and name become empty strings and the arguments "{}". Chat carries
  // arguments as JSON inside a string, which is parsed here for the block.
  if (message.tool_calls && message.tool_calls->is_array()) {
    for (const json::Value& call : *message.tool_calls) {
      const std::string* id = protocol::content_block::string_member(call, "id");
      const json::Value* function = protocol::content_block::member(call, "function");
      const std::string* name = function != nullptr ? string_member(*function, "name") : nullptr;
      const std::string* arguments = function != nullptr ? string_member(*function, "arguments") : nullptr;
      blocks.push_back(wire::tool_use_block(id != nullptr ? *id : std::string(),
                                            name != nullptr ? *name : std::string(),
                                            protocol::parse_or_empty_object(arguments != nullptr ? *arguments : "{}")));
    }
  }
  return blocks;
}

}  // namespace

Result<OpenAiChatCompletionsRequest> parse_openai_chat_completions_request(std::string_view body) {
  return wire::read_body<OpenAiChatCompletionsRequest>(body, read_chat_request);
}

// ------------------------------------------------------------------------------------ conversion

std::optional<std::string> openai_message_content_to_text(const std::optional<json::Value>& content) {
  // Copies where `take_content_text` moves, and leaves the content intact. Absent content, and
  // content that is neither string nor array, gives none, which differs from an empty text.
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  return protocol::content_block::joined_texts(*content);
}

// For `data:image/png;base64,iVBO` the header before the first comma is `image/png;base64`;
// cutting the suffix leaves `image/png`, and the data is `iVBO`. The data is neither decoded nor
// checked, the prefix match is case-sensitive, and the media type can come out empty.
std::optional<DataUrl> parse_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  if (!header.ends_with(kBase64)) return std::nullopt;
  header.remove_suffix(kBase64.size());
  return DataUrl{std::string(header), std::string(rest.substr(comma + 1))};
}

// Chat nests the definition under `function`. An entry without that member gives none, and the
// request conversion leaves it out.
std::optional<json::Value> openai_tools_to_anthropic_tools(const json::Value& tool) {
  const json::Value* function = protocol::content_block::member(tool, "function");
  if (function == nullptr) return std::nullopt;
  return wire::tool_definition(*function);
}

// Consumes the request: texts, blocks and the role are moved out message by message. `turns` may
// be null when the caller does not need to know what was left out.
protocol::AnthropicRequest openai_chat_completions_to_anthropic_request(OpenAiChatCompletionsRequest request,
                                                                        protocol::UserTurns* turns) {
  protocol::AnthropicRequest out;
  out.model = std::move(request.model);
  // `max_tokens` wins whenever it was given, even as 0: with 100 there and 500 in
  // `max_completion_tokens`, the limit is 100.
  out.max_tokens = request.max_tokens ? request.max_tokens : request.max_completion_tokens;

  // Replaces whatever the caller's object held, so entries from an earlier conversion cannot mix
  // with these.
  if (turns != nullptr) *turns = protocol::UserTurns{"/messages", {}};
  std::vector<std::string> system_texts;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    OpenAiChatMessage& message = request.messages[i];
    // System and developer texts are collected from any place in the list, in order, and leave no
    // message behind. This is why positions in `out.messages` can fall behind those in the
    // request.
    if (message.role == "system" || message.role == "developer") {
      auto text = take_content_text(message.content);
      if (text && !text->empty()) system_texts.push_back(std::move(*text));
    } else if (message.role == "tool") {
      // Each tool message becomes a user message of its own holding one result. It gets no entry
      // in `turns`, which covers only messages the client itself sent as user.
      json::Value result = {{"type", "tool_result"},
                            {"tool_use_id", message.tool_call_id.value_or("")},
                            {"content", take_content_text(message.content).value_or("")}};
      out.messages.push_back(protocol::AnthropicMessage{"user", json::Value::array({std::move(result)})});
    } else {
      protocol::UserTurn* turn = nullptr;
      if (turns != nullptr && message.role == "user") {
        // The size is taken before the push below, so it is the index this message is about to
        // get: for a system message followed by a user message, the pointer is `/messages/1` and
        // the index 0. The address of the new entry is valid only until the next `emplace_back`,
        // so it is not kept beyond this iteration.
        turn = &turns->turns.emplace_back(
            protocol::UserTurn{json::pointer_append(turns->list_pointer, i), out.messages.size(), {}});
      }
      json::Value blocks = message_blocks(message, turn);
      // Pushed even when there are no blocks; skipping it would make the index recorded above
      // point at the wrong message. Other roles pass through as they stand.
      out.messages.push_back(protocol::AnthropicMessage{std::move(message.role), std::move(blocks)});
    }
  }
  // Texts "A" and "B" become one system text with a blank line between them; with none, `system`
  // stays unset.
  if (!system_texts.empty()) out.system = json::Value(protocol::join_texts(system_texts, "\n\n"));

  if (request.tools && request.tools->is_array() && !request.tools->empty()) {
    json::Value tools = json::Value::array();
    for (const json::Value& tool : *request.tools) {
      if (auto converted = openai_tools_to_anthropic_tools(tool)) tools.push_back(std::move(*converted));
    }
    // When no entry could be converted, `tools` stays unset instead of becoming an empty list.
    if (!tools.empty()) out.tools = std::move(tools);
  }
  // Carried over in the form the client sent; no translation to another vocabulary happens here.
  out.tool_choice = std::move(request.tool_choice);
  out.stream = request.stream;
  if (request.reasoning_effort && request.reasoning_effort->is_string()) {
    out.output_config = json::Value{{"effort", *request.reasoning_effort}};
  }
  out.temperature = request.temperature;
  return out;
}

// ------------------------------------------------------------------------------------ non-streamed reply

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned result.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {

// The reverse of the parsing in `message_blocks`: the input is written back as JSON text, so an
// object `{"a": 1}` becomes a string.
json::Value chat_tool_call(protocol::EngineToolCall call) {
  return json::Value{{"id", std::move(call.id)},
                     {"type", "function"},
                     {"function", {{"name", std::move(call.name)}, {"arguments", json::dump(call.input)}}}};
}

}  // namespace

json::Value from_openai_compatible_chat_response_openai(std::string_view model, const json::Value& reply,
                                                        const std::vector<std::string>& declared_tool_names,
                                                        std::uint64_t fallback_prompt_tokens,
                                                        std::uint64_t fallback_completion_tokens) {
  protocol::EngineReplyAnswer answer = protocol::read_engine_reply_answer(reply, declared_tool_names);

  json::Value out_message = {{"role", "assistant"}};
  // Three cases: with native calls, an empty text is written as null; a call found in the content
  // itself makes the content null, so the client does not see the call as text; a plain answer
  // stays a string even when empty.
  if (answer.native_calls != nullptr) {
    out_message["content"] = answer.text.empty() ? json::Value(nullptr) : json::Value(answer.text);
  } else if (answer.content_call) {
    out_message["content"] = nullptr;
  } else {
    out_message["content"] = answer.text;
  }
  json::Value tool_calls = json::Value::array();
  // Gathered before the finish reason is chosen, because a non-empty list decides it.
  for (protocol::EngineToolCall& call : engine_tool_calls(answer, "call_"))
    tool_calls.push_back(chat_tool_call(std::move(call)));
  if (answer.reasoning) out_message["reasoning_content"] = *answer.reasoning;
  if (!tool_calls.empty()) out_message["tool_calls"] = tool_calls;

  // Any tool call overrides the engine's own reason: a reply marked "stop" that holds one call is
  // reported as "tool_calls". Without calls the engine's reason is used, and "stop" only if it
  // gave none.
  std::string finish_reason = "stop";
  if (!tool_calls.empty()) {
    finish_reason = "tool_calls";
  } else if (const std::string* f = protocol::engine_finish_reason(answer)) {
    finish_reason = *f;
  }

  // Each count falls back separately. With 120 prompt tokens reported, no completion count and a
  // fallback of 30, the total is 150; it is the sum of the two figures used, not a total taken
  // from the engine.
  const protocol::EngineUsage usage = protocol::read_engine_usage(reply);
  const std::uint64_t prompt = usage.prompt_tokens.value_or(fallback_prompt_tokens);
  const std::uint64_t completion = usage.completion_tokens.value_or(fallback_completion_tokens);
  json::Value out_usage = {
      {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  // Written only when the engine reported it, so an unknown figure is not shown as zero.
  if (usage.cached_tokens) out_usage["prompt_tokens_details"] = {{"cached_tokens", *usage.cached_tokens}};
  // The reasoning tokens are a share of the completion count worked out from the character counts
  // of the two texts, not a count of their own. Empty reasoning gets no such entry, though
  // `reasoning_content` is still written.
  if (answer.reasoning && !answer.reasoning->empty()) {
    std::uint64_t reasoning_tokens = protocol::reasoning_token_share(
        completion, protocol::count_chars(*answer.reasoning), protocol::count_chars(answer.text));
    out_usage["completion_tokens_details"] = {{"reasoning_tokens", reasoning_tokens}};
  }

  // The model is the name the caller passed in, not one read from the engine's reply, and there is
  // always exactly one choice.
  return json::Value{
      {"id", protocol::new_prefixed_id("chatcmpl-")},
      {"object", "chat.completion"},
      {"created", unix_seconds_now()},
      {"model", std::string(model)},
      {"choices", json::Value::array({json::Value{
                      {"index", 0}, {"message", std::move(out_message)}, {"finish_reason", finish_reason}}})},
      {"usage", std::move(out_usage)}};
}

}  // namespace zv::openai
