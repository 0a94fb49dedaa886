#include "disk/manifest_references.hpp"

#include "models/catalog_index.hpp"
#include "state/app_state.hpp"

namespace zv::disk {

ManifestReferences manifest_references(const std::vector<std::string>& applied_ids,
                                       const std::vector<models::AdapterManifestEntry>& entries) {
  ManifestReferences refs;
  for (const std::string& id : applied_ids) {
    refs.model_dirs.push_back(id);
    refs.venv_dirs.push_back("mlx-" + id);
  }
  for (const models::AdapterManifestEntry& entry : entries) {
    if (entry.engine_channel) {
      refs.model_dirs.push_back(entry.id);
      refs.engine_tags.push_back(entry.engine_channel->tag);
    }
    if (entry.prefill_step_size) {
      refs.model_dirs.push_back(entry.dir_name.value_or(entry.id));
      refs.venv_dirs.push_back("mlx-" + entry.id);
    }
    if (entry.drafter && entry.drafter->storage.is_own_directory()) {
      refs.model_dirs.push_back(entry.drafter->storage.directory);
    }
    for (const auto& asset : entry.shared_assets) refs.shared_asset_hashes.push_back(asset.content_sha256);
  }
  return refs;
}

ManifestReferences manifest_references_for_disk_usage(const state::AppState& state) {
  const auto fetched = state.get_adapter_manifest_last_fetch_result();
  return manifest_references(fetched ? fetched->applied_ids : std::vector<std::string>{}, models::all_entries());
}

}  // namespace zv::disk
