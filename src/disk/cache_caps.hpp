#pragma once
// Holding the MLX prefix cache ("apc-cache") and the DFlash2 SSD prefix cache ("dflash-prefix-l2") to their
// caps by deleting their oldest files. The DFlash2 cache is shared with its engine through an advisory lock on
// ".dflash_l2.lock": a sweep that finds it held elsewhere skips, a reclaim refuses. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zv::disk {

inline constexpr std::string_view kDflashLockName = ".dflash_l2.lock";

struct CapSweep {
  std::uint64_t freed_bytes = 0;
  std::uint64_t cap_bytes = 0;
  friend bool operator==(const CapSweep&, const CapSweep&) = default;
};

struct AgedFile {
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
  std::filesystem::path path;
};

// Regular files below `root` (links skipped), oldest first; walk order among equal times.
std::vector<AgedFile> files_oldest_first(const std::filesystem::path& root);
// Deletes files in list order until `total` is at most `cap`; a file that cannot be deleted is passed over.
std::uint64_t delete_oldest_until_under(const std::vector<AgedFile>& files, std::uint64_t total, std::uint64_t cap);
// Removes the empty direct subdirectories of `dir`.
void remove_empty_namespace_dirs(const std::filesystem::path& dir);

Result<CapSweep> enforce_apc_disk_cap(const std::filesystem::path& app_data_dir, std::uint64_t base_cap,
                                      std::optional<std::uint64_t> free);
// Sweeps only when "apc-cache" or one of its namespace directories changed since the stamp the caller keeps.
Result<CapSweep> enforce_apc_disk_cap_if_changed(const std::filesystem::path& app_data_dir, std::uint64_t base_cap,
                                                 std::optional<std::filesystem::file_time_type>& stamp);

// Runs `action` under the writer lock and gives its result, or the lock file's trouble as the error. None when
// another holder has the lock (the action does not run).
std::optional<Result<std::uint64_t>> with_dflash_l2_writer_lock(const std::filesystem::path& dir,
                                                                const std::function<Result<std::uint64_t>()>& action);

// The bytes freed (or the lock file's trouble); none when the writer lock is held elsewhere.
std::optional<Result<std::uint64_t>> enforce_dflash_l2_cap(const std::filesystem::path& dir, std::uint64_t cap);

}  // namespace zv::disk
