#pragma once
// Clearing one reclaimable category of the disk report, or one leftover directory that no catalog owns.
// Blocking. Only what the report would list is removed: an orphan's name must be one a fresh scan returns,
// and a symbolic link is removed as a link, its target untouched.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "disk/disk_usage.hpp"
#include "util/result.hpp"

namespace zv::disk {

// The bytes freed, or the refusal or failure text.
Result<std::uint64_t> reclaim_category(const std::filesystem::path& app_data_dir,
                                       const std::filesystem::path& python_env_dir, std::string_view key,
                                       const ManifestReferences& refs, bool mlx_starting_or_running);

Result<std::uint64_t> reclaim_orphaned_dir(const std::filesystem::path& app_data_dir,
                                           const std::filesystem::path& python_env_dir, std::string_view relative_path,
                                           const ManifestReferences& refs);

}  // namespace zv::disk
