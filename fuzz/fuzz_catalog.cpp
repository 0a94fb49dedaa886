// The catalog-document reader and the catalog index's apply step: a document is refused whole with a sentence
// that says where, or read; every entry of a read document is then applied or refused with a reason, and what
// was applied last under each id can be found by that id and by its alias (an entry applied later under the same id
// replaces it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "models/adapter_manifest_fetch.hpp"
#include "models/catalog_index.hpp"

using zv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto document = zv::models::parse_adapter_manifest_document(body);
  if (!document.ok()) {
    require(!document.error().empty(), "a refusal says why");
    require(document.error().find(" at line ") != std::string::npos, "a refusal says where", document.error());
    return 0;
  }
  zv::models::CatalogIndex index;
  const auto outcomes = index.apply_entries(document->entries);
  require(outcomes.size() == document->entries.size(), "every entry gets an outcome");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& outcome = outcomes[i];
    if (!outcome.applied()) {
      require(!outcome.refusal->empty(), "a refused entry says why", outcome.id);
      continue;
    }
    const auto later = std::find_if(outcomes.begin() + static_cast<std::ptrdiff_t>(i) + 1, outcomes.end(),
                                    [&](const auto& next) { return next.applied() && next.id == outcome.id; });
    if (later != outcomes.end()) continue;
    require(index.get(outcome.id).has_value(), "an applied entry is found by its id", outcome.id);
    require(index.find_by_claude_alias(outcome.claude_alias).has_value(), "an applied entry is found by its alias",
            outcome.claude_alias);
  }
  return 0;
}
