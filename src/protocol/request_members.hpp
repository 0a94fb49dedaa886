#pragma once
// The members of a client request that a route's reader would drop, and the engine then run without, when their
// value has the wrong type: the tools, the tool choice, stop sequences, sampling settings, metadata. Each route
// names its members and their shapes; the check is the same for all.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "protocol/content.hpp"

namespace zv::protocol {

// What a member must hold. Null always counts as absent.
enum class MemberShape {
  string,             // "instructions"
  number,             // "top_p"
  object,             // "metadata"
  string_or_object,   // "tool_choice"
  strings,            // "stop_sequences": an array of strings
  string_or_strings,  // "stop"
  named_tools,        // "tools": an array of objects, each one's "name" a string when given
  grouped_tools,      // "tools": the same, and namespaces (the Responses protocol): each named, its own "tools" a
                      // list of named tools that holds no namespace
  function_tools,     // "tools": the same, with the name under each one's "function" object
};

// The first value at fault when `value`, at `pointer`, is not of its shape (the member itself, or an element or a
// tool's name inside it: "/tools/1/name").
std::optional<content_block::FieldFault> mistyped_member(const json::Value& value, std::string pointer,
                                                         MemberShape shape);

// A member a route reads only to check it: a setting clients send that the engine body does not carry.
struct CheckedMember {
  std::string_view name;
  MemberShape shape;
};
// The first of `members` that `request` (an object; anything else has none) holds with a value not of its shape.
std::optional<content_block::FieldFault> first_mistyped_member(const json::Value& request,
                                                               std::span<const CheckedMember> members);

}  // namespace zv::protocol
