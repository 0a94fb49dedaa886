/*
 * Reads, checks and builds the content blocks that messages, system prompts and tool results are
 * made of, and turns them into plain text and image lists. Nearly all of it rests on one lookup
 * that answers nullptr for a non-object or an absent key, so callers pass values of unknown shape
 * without testing them first. The checks return a fault whose pointer starts at the value looked
 * at, and each enclosing level puts its own position in front. No state is shared between calls;
 * only the image stripping changes a request, and it does so in place.
 */
#include "protocol/content.hpp"

#include <algorithm>
#include <exception>

#include "util/uuid.hpp"

namespace zv::protocol {

namespace {

using content_block::is_type;
using content_block::string_member;
using json::Value;

// Moves the elements to keep into a new array, in their old order, and then replaces the list with
// it. Elements that are not objects are kept, since is_type is false for them.
void remove_images(Value& list) {
  Value kept = Value::array();
  for (auto& element : list) {
    if (!is_type(element, "image")) kept.push_back(std::move(element));
  }
  list = std::move(kept);
}

}  // namespace

bool content_block::is_type(const Value& block, std::string_view type) {
  const std::string* block_type = string_member(block, "type");
  return block_type != nullptr && *block_type == type;
}

// The result points into `object`, so it must not be used after that value is changed or
// destroyed. A member that is present but null gives a non-null pointer, which lets callers tell
// null from absent.
const Value* content_block::member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* content_block::string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string content_block::joined_texts(const Value& list) {
  std::vector<std::string> texts;
  if (list.is_array()) {
    for (const auto& element : list) {
      // The element's type is not looked at. Elements without a string text add no separator, but
      // an empty text does: "a", "", "b" gives "a\n\nb".
      if (const std::string* text = string_member(element, "text")) texts.push_back(*text);
    }
  }
  return join_texts(texts, "\n");
}

std::string content_block::FieldFault::text() const { return "`" + json::field_path(pointer) + "`: " + message; }

content_block::FieldFault content_block::invalid_type(const Value& value, std::string pointer,
                                                      std::string_view expected) {
  return FieldFault{std::move(pointer),
                    "invalid type: " + json::describe(value) + ", expected " + std::string(expected)};
}

bool content_block::any_element(const Value&) { return true; }

std::optional<content_block::FieldFault> content_block::mistyped_part(const Value& part, const PartKinds& kinds,
                                                                      const std::string** type_out) {
  // Cleared before any return, so the caller never reads a stale pointer when the part is not an
  // object. When set, it points into `part` and lives only as long as that does.
  if (type_out != nullptr) *type_out = nullptr;
  if (!part.is_object()) return invalid_type(part, "", kinds.element);
  const auto& members = part.get_ref<const Value::object_t&>();
  const auto type = members.find("type");
  if (type_out != nullptr && type != members.end() && type->second.is_string()) {
    *type_out = &type->second.get_ref<const std::string&>();
  }
  if (type == members.end() || !type->second.is_string()) {
    // Asked both when "type" is absent and when it is not a string; a yes accepts the element
    // without checking its "text".
    if (kinds.read_untyped != nullptr && kinds.read_untyped(part)) return std::nullopt;
    if (type == members.end()) return FieldFault{"", "missing field `type`"};
    return invalid_type(type->second, "/type", "a string");
  }
  const auto& type_text = type->second.get_ref<const std::string&>();
  if (std::find(kinds.text_kinds.begin(), kinds.text_kinds.end(), type_text) == kinds.text_kinds.end()) {
    return std::nullopt;
  }
  const auto text = members.find("text");
  if (text == members.end()) return FieldFault{"", "missing field `text`"};
  if (!text->second.is_string()) return invalid_type(text->second, "/text", "a string");
  return std::nullopt;
}

// Stops at the first faulty element. Null and an empty list pass here; empty_user_turn is what
// refuses them, and only for the "user" role.
std::optional<content_block::FieldFault> content_block::mistyped_content(const Value& content, const PartKinds& kinds) {
  if (content.is_null() || content.is_string()) return std::nullopt;
  if (!content.is_array()) return invalid_type(content, "", kinds.whole);
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (auto fault = mistyped_part(content[i], kinds)) {
      // A fault at "/text" in element 2 becomes "/2/text". prefix_pointer returns an lvalue
      // reference, so without the move the fault would be copied into the result.
      return std::move(prefix_pointer(*fault, json::pointer_append("", i)));
    }
  }
  return std::nullopt;
}

// An empty string is not refused: only absent, null and empty-list content count as an empty turn.
std::optional<content_block::FieldFault> content_block::empty_user_turn(std::string_view role, const Value* content,
                                                                        const PartKinds& kinds,
                                                                        std::string_view content_pointer) {
  if (role != "user") return std::nullopt;
  if (content == nullptr) return FieldFault{"", "missing field `content`"};
  if (content->is_null()) return invalid_type(*content, std::string(content_pointer), kinds.whole);
  if (content->is_array() && content->empty()) {
    // "a content part" -> "at least one content part"
    const std::string_view noun = kinds.element.substr(kinds.element.find(' ') + 1);
    return FieldFault{std::string(content_pointer), "invalid length 0, expected at least one " + std::string(noun)};
  }
  return std::nullopt;
}

// Apply it from the innermost level outwards, since each call inserts at the front: "/text", then
// "/2/text", then "/content/2/text".
content_block::FieldFault& content_block::prefix_pointer(FieldFault& fault, std::string_view pointer) {
  fault.pointer.insert(0, pointer);
  return fault;
}

Value content_block::text_block(std::string text) { return Value{{"text", std::move(text)}, {"type", "text"}}; }

Value content_block::tool_use_block(std::string id, std::string name, Value input) {
  return Value{{"id", std::move(id)}, {"input", std::move(input)}, {"name", std::move(name)}, {"type", "tool_use"}};
}

namespace {

template <class Parts>
std::string joined(const Parts& parts, std::string_view separator) {
  std::string out;
  std::size_t size = 0;
  // Counts one separator per part, one more than is written, so the reserve is an upper bound:
  // "ab" and "c" with "\n" reserve 5 bytes and use 4.
  for (const auto& part : parts) size += part.size() + separator.size();
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  return joined(parts, separator);
}

std::string join_texts(std::span<const std::string_view> parts, std::string_view separator) {
  return joined(parts, separator);
}

std::string json_text_or_empty(const Value& value) {
  try {
    // Local to the try block, so text written before a failure is dropped rather than returned
    // half done.
    std::string out;
    out.reserve(json::dump_size(value));  // the text of a large content is made once, not grown by doubling
    json::dump_to(out, value);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> system_text(const std::optional<Value>& system) {
  if (!system) return std::nullopt;
  std::string out;
  if (system->is_string()) {
    out = system->get<std::string>();
  } else if (system->is_array()) {
    out = content_block::joined_texts(*system);
  } else {
    return std::nullopt;
  }
  // Tests the joined text, not the number of blocks: one block with "" gives nothing, while two
  // such blocks give "\n", which is returned.
  if (out.empty()) return std::nullopt;
  return out;
}

// Content that is neither null, a string nor a list becomes its JSON text, so 5 gives "5". For a
// list, a tool result contributes its images but not its text.
ExtractedContent extract_content(const Value& content) {
  ExtractedContent out;
  if (content.is_null()) return out;
  if (content.is_string()) {
    out.text = content.get<std::string>();
    return out;
  }
  if (!content.is_array()) {
    out.text = json::dump(content);
    return out;
  }
  auto add_image = [&](const Value& block) {
    // find can be called directly because is_type holds only for objects. The source itself may be
    // of any kind; string_member then yields nullptr and the image is skipped.
    auto source = block.find("source");
    if (source == block.end()) return;
    if (const std::string* data = string_member(*source, "data")) out.images.push_back(*data);
  };
  std::vector<std::string> texts;
  for (const auto& block : content) {
    if (is_type(block, "text")) {
      if (const std::string* text = string_member(block, "text")) texts.push_back(*text);
    } else if (is_type(block, "image")) {
      add_image(block);
    } else if (is_type(block, "tool_result")) {
      auto inner = block.find("content");
      if (inner == block.end() || !inner->is_array()) continue;
      for (const auto& element : *inner) {
        if (is_type(element, "image")) add_image(element);
      }
    }
  }
  // A single text is moved out instead of being copied by the join; the result is the same.
  out.text = texts.size() == 1 ? std::move(texts.front()) : join_texts(texts, "\n");
  return out;
}

std::string content_value_to_text(const Value* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return json::dump(*value);
  return "";
}

// Reaches the message's own list and the lists directly inside its tool results, no deeper. A list
// that held only images stays as an empty list, and its message or tool result is kept.
void strip_images(AnthropicRequest& request) {
  for (auto& message : request.messages) {
    if (!message.content.is_array()) continue;
    remove_images(message.content);
    for (auto& block : message.content) {
      if (!is_type(block, "tool_result")) continue;
      auto inner = block.find("content");
      if (inner != block.end() && inner->is_array()) remove_images(*inner);
    }
  }
}

// Tools without a string name are passed over and repeated names are kept, so positions here need
// not match those in `tools`.
std::vector<std::string> declared_tool_names(const AnthropicRequest& request) {
  std::vector<std::string> names;
  if (!request.tools || !request.tools->is_array()) return names;
  for (const auto& tool : *request.tools) {
    if (const std::string* name = string_member(tool, "name")) names.push_back(*name);
  }
  return names;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "aé" is the three bytes
    // 61 C3 A9 and counts as 2. The count relies on well-formed UTF-8.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Each call makes a new id, so a caller that needs the same id twice must keep it. With "msg_" the
// result is 4 + 36 = 40 characters.
std::string new_prefixed_id(std::string_view prefix) { return std::string(prefix) + util::uuid_v4(); }

}  // namespace zv::protocol
