#pragma once
// What the application-data directory holds, category by category: the report the dashboard's Storage tab
// shows, the directory helpers the reclaims and the cache caps share, and the names the catalogs still own.
// Every walk stays inside the directory it was given: a symbolic link is never followed, so it is counted as
// nothing and, when removed, removed as a link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::disk {

// A walk stops after this many entries, so a huge cache cannot stall the report.
inline constexpr std::uint64_t kWalkEntryLimit = 200'000;

// The DFlash2 drafter that Qwen3.8-27B was once paired with: its own directory under "models".
inline constexpr std::string_view kRetiredDrafterDir = "zlab-qwen3.8-27b-dflash-v1";

struct DiskCategory {
  std::string key;
  std::string label;
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  std::optional<std::uint64_t> cap_bytes;
  bool reclaimable = false;
  bool rebuildable = false;
  std::string detail;
};

struct OrphanedDir {
  std::string relative_path;  // "models/x", "python-env/x" or "shared-assets/x"
  std::uint64_t bytes = 0;
  friend bool operator==(const OrphanedDir&, const OrphanedDir&) = default;
};

struct DiskUsageReport {
  std::vector<DiskCategory> categories;
  std::vector<OrphanedDir> orphaned;
  std::uint64_t total_bytes = 0;
};

// Compact JSON, members in declared order.
void write_json(json::Writer& w, const DiskUsageReport& report);
std::string report_json(const DiskUsageReport& report);

// The names that fetched catalog entries own.
struct ManifestReferences {
  std::vector<std::string> model_dirs;
  std::vector<std::string> venv_dirs;
  std::vector<std::string> engine_tags;
  std::vector<std::string> shared_asset_hashes;
};

struct SizeAndCount {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const SizeAndCount&, const SizeAndCount&) = default;
};

// Walks the tree below `root` depth-first without following links (links are skipped, as are entries whose
// type cannot be read) and calls `on_entry` with every entry that is not a directory. Directories and other
// entries alike count towards `limit`: the entry that exceeds it ends the walk.
void walk_without_links(
    const std::filesystem::path& root, std::uint64_t limit,
    const std::function<void(const std::filesystem::directory_entry&, const std::filesystem::file_status&)>& on_entry);

// Bytes and number of entries below `path`; links are skipped, and a `path` that is itself a link counts 0.
SizeAndCount dir_size_and_count(const std::filesystem::path& path);

// Bytes of the direct subdirectories of `root` whose names are listed.
std::uint64_t known_subdirs_size(const std::filesystem::path& root, const std::vector<std::string>& names);

// Free bytes of the volume that holds `path` (or its nearest existing ancestor).
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

// The direct subdirectories of `root` whose names are not listed, in listing order, as "{area}/{name}".
std::vector<OrphanedDir> find_orphaned_subdirs(const std::filesystem::path& root, std::string_view area,
                                               const std::vector<std::string>& known);

// The known-name lists: built-in catalog rows first, then the fetched entries' names.
std::vector<std::string> known_model_dir_names(const std::vector<std::string>& model_dirs);
std::vector<std::string> referenced_engine_tags(const std::vector<std::string>& engine_tags);  // sorted, unique
std::vector<std::string> known_shared_asset_hashes(const std::vector<std::string>& hashes);
std::vector<std::string> known_venv_dir_names(const std::vector<std::string>& venv_dirs);
// The environment names plus their ".new"/".old" variants and the fixed helper directories: what the orphan
// scan of "python-env" leaves alone.
std::vector<std::string> orphan_scan_venv_names(const std::vector<std::string>& venv_dirs);

// The fixed caps (bytes); "free" is the free space of the application-data volume.
std::uint64_t apc_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free);
std::uint64_t kv_slots_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free);
std::uint64_t dflash_l2_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free);

// The report over the application-data directory and the Python-environment base ("python-env" inside it).
// Blocking; never fails: what cannot be read counts as empty.
DiskUsageReport compute_report(const std::filesystem::path& app_data_dir, const std::filesystem::path& python_env_dir,
                               const ManifestReferences& refs);
// The same with the free space given (none: unknown), so the caps can be checked on any machine.
DiskUsageReport compute_report(const std::filesystem::path& app_data_dir, const std::filesystem::path& python_env_dir,
                               const ManifestReferences& refs, std::optional<std::uint64_t> free);

// Whether the file name is a settings-file backup: starts with the state file's name, is longer, and is not
// its unpersisted-warning marker.
bool is_state_backup_name(std::string_view name);

}  // namespace zv::disk
