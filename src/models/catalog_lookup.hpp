#pragma once
// The lookups the GGUF and the MLX catalog share, written once over a catalog's spec type. A usable fetched
// entry (catalog_index.hpp) wins over a built-in row with the same id, and has that row's aliases; a codex alias
// finds a built-in row's model first, and a fetched entry of another id only when no built-in row has it. A
// fetched entry's spec is built once per id and content version and kept for the rest of the process, so every
// pointer a lookup returns stays valid until the process ends (nullptr: no match).
//
// Each catalog keeps one lookup for the whole process and never destroys it.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "models/catalog_index.hpp"

namespace zv::models {

template <class Spec>
class CatalogLookup {
 public:
  // Whether a fetched entry belongs to this catalog and may be used here.
  using UsableEntry = bool (*)(const AdapterManifestEntry&);
  // The model record of a usable entry. The pointer may also own what the record refers to (e.g. its engine build).
  using BuildSpec = std::shared_ptr<const Spec> (*)(const AdapterManifestEntry&);

  CatalogLookup(std::span<const Spec> builtin_rows, UsableEntry usable, BuildSpec build)
      : rows_(builtin_rows), usable_(usable), build_(build) {}

  bool is_usable(const AdapterManifestEntry& entry) const { return usable_(entry); }

  // The first built-in row, in table order, for which `matches` holds.
  template <class Matches>
  const Spec* builtin_row(Matches matches) const {
    auto it = std::find_if(rows_.begin(), rows_.end(), matches);
    return it == rows_.end() ? nullptr : &*it;
  }

  const Spec* builtin_by_id(std::string_view id) const {
    return builtin_row([&](const Spec& row) { return row.id == id; });
  }

  // By catalog id (exact): the usable fetched entry of that id, else the built-in row.
  const Spec* find_spec(const CatalogIndex& index, std::string_view id) {
    if (auto entry = index.get(id); entry && usable_(*entry)) return spec_for_entry(*entry);
    return builtin_by_id(id);
  }

  // By claude alias: the usable fetched entry with that alias, else the built-in row.
  const Spec* find_spec_by_claude_alias(const CatalogIndex& index, std::string_view alias) {
    if (auto entry = index.find_by_claude_alias(alias); entry && usable_(*entry)) return spec_for_entry(*entry);
    return builtin_row([&](const Spec& row) { return row.claude_alias == alias; });
  }

  // By codex alias: the model of the built-in row with that alias (a usable fetched entry of its id takes the row's
  // place, and its alias), else the first usable fetched entry (by id) that has it.
  const Spec* find_spec_by_codex_alias(const CatalogIndex& index, std::string_view alias) {
    if (const Spec* row = builtin_row([&](const Spec& row) { return row.codex_alias == alias; })) {
      return find_spec(index, row->id);
    }
    for (const auto& entry : index.all_entries()) {
      if (!usable_(entry)) continue;
      if (const Spec* spec = spec_for_entry(entry); spec->codex_alias == alias) return spec;
    }
    return nullptr;
  }

  // The built-in ids in table order, then every other fetched id (of any engine) in byte order.
  std::vector<std::string> catalog_ids(const CatalogIndex& index) const {
    std::vector<std::string> ids;
    for (const Spec& row : rows_) ids.push_back(row.id);
    std::vector<std::string> fetched;
    for (const auto& entry : index.all_entries()) {
      if (builtin_by_id(entry.id) == nullptr) fetched.push_back(entry.id);
    }
    std::sort(fetched.begin(), fetched.end());
    ids.insert(ids.end(), fetched.begin(), fetched.end());
    return ids;
  }

  // The spec of a usable entry, built on the first request for its id and content version. A spec built for an
  // older version stays valid for whoever still holds it.
  const Spec* spec_for_entry(const AdapterManifestEntry& entry) {
    if (const Spec* cached = cached_spec(entry)) return cached;
    std::shared_ptr<const Spec> made = build_(entry);
    std::unique_lock lock(mutex_);
    auto it = by_id_.find(entry.id);
    if (it != by_id_.end() && it->second.content_version == entry.content_version) return it->second.spec;
    const Spec* spec = made.get();
    built_.push_back(std::move(made));
    by_id_.insert_or_assign(entry.id, Cached{entry.content_version, spec});
    return spec;
  }

 private:
  struct Cached {
    std::string content_version;
    const Spec* spec = nullptr;
  };

  const Spec* cached_spec(const AdapterManifestEntry& entry) const {
    std::shared_lock lock(mutex_);
    auto it = by_id_.find(entry.id);
    if (it != by_id_.end() && it->second.content_version == entry.content_version) return it->second.spec;
    return nullptr;
  }

  std::span<const Spec> rows_;
  UsableEntry usable_;
  BuildSpec build_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Cached, std::less<>> by_id_;  // the model record of each id's latest content version
  std::vector<std::shared_ptr<const Spec>> built_;    // every spec built, kept for the life of the process
};

}  // namespace zv::models
