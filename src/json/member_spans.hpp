#pragma once
// Parsing that also keeps where the values of the members with one given name stand in the text, so that a
// reader can take such a value's bytes exactly as written from the same pass that builds the tree.

#include <string_view>
#include <unordered_map>

#include "json/json.hpp"

namespace zv::json {

// The object holding a member of the given name -> the raw text span of that member's value, whatever its
// type (a repeated key keeps its later value; a value skipped for nesting too deep is spanned too). The key
// is the address of the object's member map, which stays where it is when the object's value is moved.
using MemberSpans = std::unordered_map<const Value::object_t*, Span>;

// parse_document, recording into `spans` the value of every object member named `span_key`.
Result<Document> parse_document(std::string_view text, const ParseOptions& options, std::string_view span_key,
                                MemberSpans& spans);

}  // namespace zv::json
