#include "protocol/request_members.hpp"

namespace zv::protocol {

namespace {

using content_block::FieldFault;
using content_block::invalid_type;
using json::Value;

std::optional<FieldFault> mistyped_strings(const Value& value, const std::string& pointer, std::string_view expected) {
  if (!value.is_array()) return invalid_type(value, pointer, expected);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) return invalid_type(value[i], json::pointer_append(pointer, i), "a string");
  }
  return std::nullopt;
}

// Which tools a list holds.
enum class ToolList {
  named,                 // tools whose name, when given, is a string
  function,              // the same, the name under each one's "function" object
  grouped,               // the same, and namespaces, which are named and hold such a list of their own
  grouped_in_namespace,  // the tools of a namespace: each named, none a namespace
};

// Tools are objects; a name, when given, is a string (a tool without one is a kind the engine cannot use, and is
// left out as such). A namespace offers its tools to the engine under its name, so it has one, and so does each of
// its tools; a namespace inside a namespace is none of the client protocol's.
std::optional<FieldFault> mistyped_tools(const Value& tools, const std::string& pointer, ToolList list) {
  if (!tools.is_array()) return invalid_type(tools, pointer, "an array of tools");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Where the tool's name is held: written out for a refusal only.
    const auto at = [&] {
      const std::string tool = json::pointer_append(pointer, i);
      return list == ToolList::function ? json::pointer_append(tool, "function") : tool;
    };
    const Value* holder = &tools[i];
    if (!holder->is_object()) return invalid_type(*holder, json::pointer_append(pointer, i), "a tool");
    if (list == ToolList::function) {
      holder = content_block::member(*holder, "function");
      if (holder == nullptr || holder->is_null()) continue;
      if (!holder->is_object()) return invalid_type(*holder, at(), "an object");
    }
    const bool is_namespace =
        list != ToolList::named && list != ToolList::function && content_block::is_type(*holder, "namespace");
    if (is_namespace && list == ToolList::grouped_in_namespace) {
      return FieldFault{json::pointer_append(at(), "type"),
                        "invalid value: string \"namespace\", expected a tool that is not a namespace"};
    }
    const bool named = is_namespace || list == ToolList::grouped_in_namespace;
    const Value* name = content_block::member(*holder, "name");
    if (name == nullptr && named) return FieldFault{at(), "missing field `name`"};
    if (name != nullptr && (named || !name->is_null()) && !name->is_string()) {
      return invalid_type(*name, json::pointer_append(at(), "name"), "a string");
    }
    const Value* grouped_tools = content_block::member(*holder, "tools");
    if (is_namespace && grouped_tools != nullptr && !grouped_tools->is_null()) {
      if (auto fault = mistyped_tools(*grouped_tools, "", ToolList::grouped_in_namespace)) {
        return std::move(content_block::prefix_pointer(*fault, json::pointer_append(at(), "tools")));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldFault> mistyped_member(const Value& value, std::string pointer, MemberShape shape) {
  if (value.is_null()) return std::nullopt;
  switch (shape) {
    case MemberShape::string:
      if (!value.is_string()) return invalid_type(value, std::move(pointer), "a string");
      break;
    case MemberShape::number:
      if (!value.is_number()) return invalid_type(value, std::move(pointer), "a number");
      break;
    case MemberShape::object:
      if (!value.is_object()) return invalid_type(value, std::move(pointer), "an object");
      break;
    case MemberShape::string_or_object:
      if (!value.is_string() && !value.is_object()) {
        return invalid_type(value, std::move(pointer), "a string or an object");
      }
      break;
    case MemberShape::strings: return mistyped_strings(value, pointer, "an array of strings");
    case MemberShape::string_or_strings:
      if (value.is_string()) break;
      return mistyped_strings(value, pointer, "a string or an array of strings");
    case MemberShape::named_tools: return mistyped_tools(value, pointer, ToolList::named);
    case MemberShape::grouped_tools: return mistyped_tools(value, pointer, ToolList::grouped);
    case MemberShape::function_tools: return mistyped_tools(value, pointer, ToolList::function);
  }
  return std::nullopt;
}

std::optional<FieldFault> first_mistyped_member(const Value& request, std::span<const CheckedMember> members) {
  if (!request.is_object()) return std::nullopt;
  for (const CheckedMember& checked : members) {
    auto it = request.find(checked.name);
    if (it == request.end()) continue;
    if (auto fault = mistyped_member(*it, json::pointer_append("", checked.name), checked.shape)) return fault;
  }
  return std::nullopt;
}

}  // namespace zv::protocol
