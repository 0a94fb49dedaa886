#pragma once
// The names the last catalog fetch and the catalog index still own, so that the report does not call their
// directories leftover and the reclaims spare them.

#include <vector>

#include "disk/disk_usage.hpp"
#include "models/adapter_manifest_fetch.hpp"

namespace zv::state {
class AppState;
}

namespace zv::disk {

ManifestReferences manifest_references(const std::vector<std::string>& applied_ids,
                                       const std::vector<models::AdapterManifestEntry>& entries);

// From the state's last fetch result and the process-wide catalog index; never fails.
ManifestReferences manifest_references_for_disk_usage(const state::AppState& state);

}  // namespace zv::disk
