#include "protocol/raw_tool_inputs.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "json/json.hpp"
#include "json/raw_scan.hpp"

namespace zv::protocol {

namespace {

using json::Value;

// The body is read from its raw text, so that each input's bytes can be kept as they are. Only the members
// that lead to the inputs are read: "messages", each message's "content", each block's "id", "type" and
// "input"; everything else is skipped.

// A raw value of an accepted body as a generic value (values nested too deep stand as null inside it).
Value raw_to_value(std::string_view raw) {
  auto doc = json::parse_document(raw, json::ParseOptions{.defer_too_deep = true});
  return doc ? std::move(doc->root) : Value();
}

[[noreturn]] void refuse_raw_type(std::string_view raw, std::string_view expected) {
  json::throw_invalid_type(raw_to_value(raw), expected);
}

// Refuses the first of `fields` that occurs twice among the members of the raw object.
void refuse_repeated_fields(std::string_view raw_object, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> seen;
  for (auto& m : json::raw::object_members(raw_object)) {
    if (std::find(fields.begin(), fields.end(), m.key) == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) {
      throw json::ReadError("duplicate field `" + m.key + "`");
    }
    seen.push_back(std::move(m.key));
  }
}

// Optional text member of a block: null is absent; anything but a string is refused.
std::optional<std::string> shadow_text(std::string_view raw) {
  if (raw == "null") return std::nullopt;
  Value v = raw_to_value(raw);
  if (!v.is_string()) json::throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string_view> shadow_raw(std::string_view raw) {
  if (raw == "null") return std::nullopt;
  return raw;
}

struct ShadowBlock {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string_view> input;
};

ShadowBlock read_shadow_block(std::string_view raw) {
  ShadowBlock b;
  if (raw.front() == '[') {
    auto elements = json::raw::array_elements(raw);
    if (elements.size() > 3) json::throw_invalid_length(elements.size(), "struct ShadowBlock with 3 elements");
    if (elements.size() > 0) b.id = shadow_text(elements[0]);
    if (elements.size() > 1) b.type = shadow_text(elements[1]);
    if (elements.size() > 2) b.input = shadow_raw(elements[2]);
    return b;
  }
  if (raw.front() != '{') refuse_raw_type(raw, "struct ShadowBlock");
  refuse_repeated_fields(raw, {"id", "type", "input"});
  for (const auto& m : json::raw::object_members(raw)) {
    if (m.key == "id") b.id = shadow_text(m.value);
    if (m.key == "type") b.type = shadow_text(m.value);
    if (m.key == "input") b.input = shadow_raw(m.value);
  }
  return b;
}

// The raw content text of each message (none when absent or null).
std::vector<std::optional<std::string_view>> read_shadow_request(std::string_view body) {
  std::string_view raw = json::raw::trim_ws(body);
  std::string_view raw_messages = "null";
  if (raw.front() == '[') {
    auto elements = json::raw::array_elements(raw);
    if (elements.size() > 1) json::throw_invalid_length(elements.size(), "struct ShadowRequest with 1 element");
    if (!elements.empty()) raw_messages = elements[0];
  } else if (raw.front() == '{') {
    refuse_repeated_fields(raw, {"messages"});
    for (const auto& m : json::raw::object_members(raw)) {
      if (m.key == "messages") raw_messages = m.value;
    }
  } else {
    refuse_raw_type(raw, "struct ShadowRequest");
  }
  std::vector<std::optional<std::string_view>> contents;
  if (raw_messages == "null") return contents;
  if (raw_messages.front() != '[') refuse_raw_type(raw_messages, "a sequence");
  for (std::string_view message : json::raw::array_elements(raw_messages)) {
    std::optional<std::string_view> content;
    if (message.front() == '[') {
      auto elements = json::raw::array_elements(message);
      if (elements.size() > 1) json::throw_invalid_length(elements.size(), "struct ShadowMessage with 1 element");
      if (!elements.empty()) content = shadow_raw(elements[0]);
    } else if (message.front() == '{') {
      refuse_repeated_fields(message, {"content"});
      for (const auto& m : json::raw::object_members(message)) {
        if (m.key == "content") content = shadow_raw(m.value);
      }
    } else {
      refuse_raw_type(message, "struct ShadowMessage");
    }
    contents.push_back(content);
  }
  return contents;
}

// The blocks of a list content; a content that is not a list, or a block that cannot be read, gives none.
std::optional<std::vector<ShadowBlock>> read_shadow_blocks(std::string_view raw_content) {
  if (raw_content.front() != '[') return std::nullopt;
  std::vector<ShadowBlock> blocks;
  try {
    for (std::string_view element : json::raw::array_elements(raw_content)) {
      blocks.push_back(read_shadow_block(element));
    }
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
  return blocks;
}

}  // namespace

Result<RawToolInputs> shadow_parse_raw_tool_use_inputs(std::string_view body) {
  // The scanner relies on well-formed text; a syntax check is enough (and far cheaper than building a tree).
  if (!Value::accept(body)) {
    auto refused = json::parse_document(body, json::ParseOptions{.defer_too_deep = true});
    if (!refused) return std::move(refused).take_error();
  }
  std::vector<std::optional<std::string_view>> contents;
  try {
    contents = read_shadow_request(body);
  } catch (const json::ReadError& e) {
    return fail(e.what());
  }
  RawToolInputs map;
  for (const auto& content : contents) {
    if (!content) continue;
    auto blocks = read_shadow_blocks(*content);
    if (!blocks) continue;
    for (const auto& block : *blocks) {
      if (block.type == "tool_use" && block.id && block.input) map[*block.id] = std::string(*block.input);
    }
  }
  return map;
}

std::optional<std::string_view> lookup_raw_tool_input(const RequestContext& context, std::string_view tool_use_id) {
  if (!context.raw_tool_inputs || context.raw_tool_inputs->empty()) return std::nullopt;
  auto it = context.raw_tool_inputs->find(std::string(tool_use_id));
  if (it == context.raw_tool_inputs->end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace zv::protocol
