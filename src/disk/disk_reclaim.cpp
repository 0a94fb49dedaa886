#include "disk/disk_reclaim.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "disk/cache_caps.hpp"
#include "engine/llama/slot_files.hpp"
#include "util/path_check.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::disk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRecognized = "Not a recognized orphaned-directory path.";

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes a directory tree (a link: the link only) after measuring it; the OS error text on failure.
Result<std::uint64_t> measure_and_remove(const fs::path& path) {
  if (!exists_no_follow(path)) return std::uint64_t{0};
  const std::uint64_t bytes = dir_size_and_count(path).bytes;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return bytes;
}

// The size of one non-directory entry, read without following links; none when unreadable.
std::optional<std::uint64_t> entry_size(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(status)) return std::uint64_t{0};
  const std::uint64_t size = entry.file_size(ec);
  if (ec) return std::nullopt;
  return size;
}

// Every entry of `dir` that `select` picks, removed; failures skipped; the bytes actually removed.
template <class Select>
std::uint64_t remove_selected_entries(const fs::path& dir, Select&& select) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::uint64_t freed = 0;
  for (const auto& entry : entries) {
    std::optional<std::uint64_t> size = select(entry);
    if (!size) continue;
    std::error_code rm_ec;
    fs::remove_all(entry.path(), rm_ec);
    if (!rm_ec) freed += *size;
  }
  return freed;
}

bool is_directory_following_links(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

Result<std::uint64_t> reclaim_compaction_sources(const fs::path& data) {
  return remove_selected_entries(data / "compaction-sources", [](const fs::directory_entry& e) {
    return is_directory_following_links(e) ? std::optional(dir_size_and_count(e.path()).bytes) : entry_size(e);
  });
}

Result<std::uint64_t> reclaim_stale_engines(const fs::path& data, const ManifestReferences& refs) {
  const std::vector<std::string> tags = referenced_engine_tags(refs.engine_tags);
  return remove_selected_entries(data / "llama-engine",
                                 [&](const fs::directory_entry& e) -> std::optional<std::uint64_t> {
                                   if (!is_directory_following_links(e)) return std::nullopt;
                                   const std::string name = e.path().filename().string();
                                   if (!util::is_valid_utf8(name) || std::binary_search(tags.begin(), tags.end(), name))
                                     return std::nullopt;
                                   return dir_size_and_count(e.path()).bytes;
                                 });
}

Result<std::uint64_t> reclaim_state_backups(const fs::path& data) {
  return remove_selected_entries(data, [](const fs::directory_entry& e) -> std::optional<std::uint64_t> {
    if (is_directory_following_links(e) || !is_state_backup_name(e.path().filename().string())) return std::nullopt;
    return entry_size(e);
  });
}

Result<std::uint64_t> reclaim_kv_slots(const fs::path& data) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(data / "kv-slots", ec))) return measure_and_remove(data / "kv-slots");
  auto report = engine::llama::enforce_slot_save_budget(data / "kv-slots", 0, 0, fs::file_time_type::clock::now());
  if (!report) return std::move(report).take_error();
  return report->bytes_removed;
}

Result<std::uint64_t> reclaim_dflash(const fs::path& data, bool mlx_starting_or_running) {
  const fs::path dir = data / "dflash-prefix-l2";
  if (!exists_no_follow(dir)) return std::uint64_t{0};
  if (mlx_starting_or_running) return fail("DFlash2 is starting or running \u2014 stop that model, then reclaim it");
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return measure_and_remove(dir);  // a link goes as a link
  const std::uint64_t bytes = dir_size_and_count(dir).bytes;
  auto outcome = with_dflash_l2_writer_lock(dir, [&]() -> Result<std::uint64_t> {
    std::error_code rm_ec;
    fs::remove_all(dir, rm_ec);
    if (rm_ec) return fail(rm_ec.message());
    return bytes;
  });
  if (!outcome) return fail("DFlash2 is using this cache right now \u2014 stop that model, then reclaim it");
  return std::move(*outcome);
}

Result<std::uint64_t> reclaim_retired_drafter(const fs::path& python_env_dir, const ManifestReferences& refs) {
  if (std::find(refs.model_dirs.begin(), refs.model_dirs.end(), kRetiredDrafterDir) != refs.model_dirs.end()) {
    return fail("this drafter is declared by a fetched catalog entry, so it is in use \u2014 it cannot be reclaimed");
  }
  return measure_and_remove(python_env_dir.parent_path() / "models" / kRetiredDrafterDir);
}

}  // namespace

Result<std::uint64_t> reclaim_category(const fs::path& data, const fs::path& python_env_dir, std::string_view key,
                                       const ManifestReferences& refs, bool mlx_starting_or_running) {
  if (key == "compaction_sources") return reclaim_compaction_sources(data);
  if (key == "apc_cache") return measure_and_remove(data / "apc-cache");
  if (key == "generated") return measure_and_remove(data / "generated");
  if (key == "session_observations") return measure_and_remove(data / "session-observations");
  if (key == "kv_slots") return reclaim_kv_slots(data);
  if (key == "llama_engine_stale") return reclaim_stale_engines(data, refs);
  if (key == "state_backups") return reclaim_state_backups(data);
  if (key == "dflash_prefix_l2") return reclaim_dflash(data, mlx_starting_or_running);
  if (key == "retired_drafter") return reclaim_retired_drafter(python_env_dir, refs);
  return fail(util::quoted_excerpt(key, '"') + " is not a reclaimable disk category.");
}

Result<std::uint64_t> reclaim_orphaned_dir(const fs::path& data, const fs::path& python_env_dir,
                                           std::string_view relative_path, const ManifestReferences& refs) {
  struct Area {
    std::string_view prefix;
    std::string_view name;
  };
  constexpr std::array<Area, 3> kAreas{
      {{"models/", "models"}, {"python-env/", "python-env"}, {"shared-assets/", "shared-assets"}}};
  const auto area =
      std::find_if(kAreas.begin(), kAreas.end(), [&](const Area& a) { return relative_path.starts_with(a.prefix); });
  if (area == kAreas.end()) return fail(std::string(kNotRecognized));
  const std::string_view name = relative_path.substr(area->prefix.size());
  if (!util::is_safe_path_component(name)) return fail(std::string(kNotRecognized));

  fs::path root;
  std::vector<std::string> known;
  std::vector<std::string> scan_known;
  if (area->name == "models") {
    root = data / "models";
    known = scan_known = known_model_dir_names(refs.model_dirs);
  } else if (area->name == "python-env") {
    root = python_env_dir;
    known = known_venv_dir_names(refs.venv_dirs);
    scan_known = orphan_scan_venv_names(refs.venv_dirs);
  } else {
    root = data / "shared-assets";
    known = scan_known = known_shared_asset_hashes(refs.shared_asset_hashes);
  }
  if (std::ranges::find(known, name) != known.end()) {
    return fail("That directory belongs to a real catalog entry \u2014 use its own Delete button instead.");
  }
  const fs::path dir = root / std::string(name);
  if (!exists_no_follow(dir)) return std::uint64_t{0};

  // Only a directory that a fresh scan lists as leftover is removed, never anything else that happens to sit
  // at that path.
  const auto orphans = find_orphaned_subdirs(root, area->name, scan_known);
  const bool listed = std::any_of(orphans.begin(), orphans.end(),
                                  [&](const OrphanedDir& o) { return o.relative_path == relative_path; });
  if (!listed) return fail(std::string(kNotRecognized));

  auto freed = measure_and_remove(dir);
  if (!freed) return freed;
  std::error_code ec;
  fs::remove(data / "logs" / ("mlx_provision_download_" + std::string(name) + "_stderr.log"), ec);
  return freed;
}

}  // namespace zv::disk
