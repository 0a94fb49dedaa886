// The strict JSON parser and writer: whatever parses writes back, compact and pretty, to text that parses to the
// same value (integers stay integers of the same value, floats the same float), and writing is a fixpoint. The raw
// span of every value re-parses to that value, and the raw scanner agrees with the parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "json/raw_scan.hpp"

using zv::fuzz::require;
using zv::fuzz::same_value;

namespace {

void check_round_trip(const zv::json::Value& root, const std::string& text, std::string_view form) {
  auto again = zv::json::parse(text);
  require(again.ok(), "written text parses again", std::string(form) + ": " + text);
  require(same_value(root, *again), "written text parses to the same value", std::string(form) + ": " + text);
}

// Walks the tree, writing out each value's pointer, and checks the span the parser noted for it.
void check_spans(std::string_view input, const zv::json::Document& doc) {
  std::vector<std::pair<std::string, const zv::json::Value*>> todo = {{"", &doc.root}};
  while (!todo.empty()) {
    const auto [pointer, value] = todo.back();
    todo.pop_back();
    const bool container = value->is_object() || value->is_array();
    const auto& spans = container ? doc.spans : doc.scalar_spans;
    const auto found = spans.find(pointer);
    require(found != spans.end(), "every value has a span", pointer);
    const zv::json::Span span = found->second;
    require(span.begin <= span.end && span.end <= input.size(), "span inside the input", pointer);
    const std::string_view raw = input.substr(span.begin, span.end - span.begin);
    auto part = zv::json::parse(raw);
    require(part.ok(), "span parses", pointer);
    require(same_value(*part, *value), "span parses to the value at its pointer", pointer);
    if (value->is_object()) {
      const auto members = zv::json::raw::object_members(raw);
      // A repeated key is listed each time it was written, and held once.
      if (doc.repeated_keys(*value) == nullptr) {
        require(members.size() == value->size(), "raw scanner lists every member", pointer);
      }
      for (const auto& member : members) require(value->contains(member.key), "raw scanner key is a member", pointer);
      for (const auto& [key, member] : value->items())
        todo.emplace_back(zv::json::pointer_append(pointer, key), &member);
    } else if (value->is_array()) {
      require(zv::json::raw::array_elements(raw).size() == value->size(), "raw scanner lists every element", pointer);
      for (std::size_t i = 0; i < value->size(); ++i)
        todo.emplace_back(zv::json::pointer_append(pointer, i), &(*value)[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = zv::json::parse_document(input, zv::json::ParseOptions{.record_spans = true});
  if (!doc.ok()) {
    require(!doc.error().empty(), "a refusal says why");
    return 0;
  }
  const std::string compact = zv::json::dump(doc->root);
  check_round_trip(doc->root, compact, "compact");
  check_round_trip(doc->root, zv::json::dump_pretty(doc->root), "pretty");
  require(zv::json::dump(*zv::json::parse(compact)) == compact, "compact writing is a fixpoint", compact);
  check_spans(input, *doc);

  // The record readers' mode skips what nests too deep; everything shallower reads the same.
  auto deferred = zv::json::parse_document(input, zv::json::ParseOptions{.defer_too_deep = true});
  require(deferred.ok(), "what parses strictly parses with deferred depth");
  require(deferred->too_deep.empty(), "an accepted document has nothing too deep");
  return 0;
}
