/*
 * Measures what the application-data directory holds and turns it into rows with sizes, caps and
 * flags, plus a list of directories that no known name claims. compute_report first merges the
 * built-in catalogs with the fetched references into known-name lists, then sizes each area
 * against them; for models and shared assets one list decides both what is in use and what is an
 * orphan. Most sizes come from walk_without_links through dir_size_and_count, and filesystem
 * errors yield smaller numbers instead of failures. A cache is measured before its space-dependent
 * cap, because the cap formula takes the current size.
 */
#include "disk/disk_usage.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "engine/llama/slot_files.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "util/utf8.hpp"

namespace zv::disk {

namespace fs = std::filesystem;

namespace {

// Already 64 bits wide, so the products below cannot overflow a 32-bit int: 60 * kGiB is
// 64'424'509'440.
constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kApcCeiling = 60 * kGiB;
constexpr std::uint64_t kTwentyGiB = 20 * kGiB;
constexpr std::string_view kStateFileName = "zorvane-state.json";
constexpr std::string_view kUnpersistedSuffix = ".unpersisted-warning";

// Clamps at the largest 64-bit value instead of wrapping. The test subtracts from the maximum,
// which cannot underflow: with b = 5 and a = max - 1, a exceeds max - 5 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A quarter of the space the cache could occupy, its own bytes included, so the result stays put
// while the cache eats into the free space: 0 GiB cached with 48 free and 8 cached with 40 free
// both give 12 GiB.
std::uint64_t quarter(std::uint64_t cache_bytes, std::uint64_t free) { return saturating_add(cache_bytes, free) / 4; }

// Needs symlink_status, which inspects the link itself; plain status would follow it and report
// the target's type. A path that cannot be read gives false, and the callers then treat a failed
// listing as empty.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The direct subdirectories of `root` (following links, as the catalogs' directories may be links) with a
// UTF-8 name, in listing order.
template <class Fn>
void for_each_subdir(const fs::path& root, Fn&& fn) {
  // A root that is missing or cannot be opened produces no calls, so callers see an empty area.
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // The separate error code lets one unreadable entry be skipped, whereas `ec` ends the listing.
    // is_directory follows links, so a linked directory does reach `fn`, and dir_size_and_count
    // then gives it 0 bytes.
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    fn(it->path(), name);
  }
}

// Counts what scan_slot_save_files returns rather than walking the tree. A linked directory or a
// failed scan gives zero bytes and zero files.
SizeAndCount slot_files_size(const fs::path& dir) {
  SizeAndCount out;
  if (is_link(dir)) return out;
  auto files = engine::llama::scan_slot_save_files(dir);
  if (!files) return out;
  for (const auto& f : *files) {
    out.bytes += f.size;
    ++out.files;
  }
  return out;
}

DiskCategory category(std::string key, std::string label, SizeAndCount size, std::optional<std::uint64_t> cap,
                      bool reclaimable, bool rebuildable, std::string detail) {
  // Filled by position, so this order must match the fields of DiskCategory; the two adjacent
  // bools could be swapped without a compile error.
  return DiskCategory{std::move(key), std::move(label), size.bytes,       size.files, cap,
                      reclaimable,    rebuildable,      std::move(detail)};
}

}  // namespace

void write_json(json::Writer& w, const DiskUsageReport& report) {
  w.begin_object().key("categories").begin_array();
  for (const DiskCategory& c : report.categories) {
    w.begin_object();
    w.key("key").string(c.key).key("label").string(c.label);
    w.key("bytes").unsigned_integer(c.bytes).key("item_count").unsigned_integer(c.item_count);
    // The key is written even without a cap, with null as its value, so every category object has
    // the same members.
    w.key("cap_bytes");
    if (c.cap_bytes) {
      w.unsigned_integer(*c.cap_bytes);
    } else {
      w.null();
    }
    w.key("reclaimable").boolean(c.reclaimable).key("rebuildable").boolean(c.rebuildable);
    w.key("detail").string(c.detail).end_object();
  }
  w.end_array().key("orphaned").begin_array();
  for (const OrphanedDir& o : report.orphaned) {
    w.begin_object().key("relative_path").string(o.relative_path).key("bytes").unsigned_integer(o.bytes).end_object();
  }
  w.end_array().key("total_bytes").unsigned_integer(report.total_bytes).end_object();
}

std::string report_json(const DiskUsageReport& report) {
  json::Writer w;
  write_json(w, report);
  return w.take();
}

void walk_without_links(const fs::path& root, std::uint64_t limit,
                        const std::function<void(const fs::directory_entry&, const fs::file_status&)>& on_entry) {
  std::uint64_t seen = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    // Moved out before pop_back destroys the element. Keeping pending directories in a vector also
    // means that a deep tree costs heap memory, not call depth.
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Only this directory is given up; the others on the stack are still walked. The same goes for
    // an error while advancing, and a missing root simply makes no calls.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec || fs::is_symlink(status)) continue;
      // Tested before the entry is handled: with a limit of 3, three entries are processed and the
      // fourth ends the whole walk, leaving the stacked directories unvisited. Sums built by the
      // callback are then a lower bound.
      if (++seen > limit) return;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else {
        on_entry(*it, status);
      }
    }
  }
}

SizeAndCount dir_size_and_count(const fs::path& path) {
  SizeAndCount out;
  // The walk opens its root with directory_iterator, which would follow a link, so the root itself
  // has to be checked here.
  if (is_link(path)) return out;
  walk_without_links(path, kWalkEntryLimit, [&](const fs::directory_entry& entry, const fs::file_status& status) {
    std::error_code size_ec;
    // file_size is asked only of regular files; other kinds, such as sockets, count as one entry
    // of 0 bytes. If the size cannot be read, for instance because the file vanished during the
    // walk, the entry is left out of both totals.
    const std::uint64_t size = fs::is_regular_file(status) ? entry.file_size(size_ec) : 0;
    if (size_ec) return;
    out.bytes += size;
    ++out.files;
  });
  return out;
}

std::uint64_t known_subdirs_size(const fs::path& root, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  std::uint64_t bytes = 0;
  for_each_subdir(root, [&](const fs::path& path, const std::string& name) {
    // The loop runs over directories, not names, so a name listed twice still adds its bytes once.
    if (contains(names, name)) bytes += dir_size_and_count(path).bytes;
  });
  return bytes;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
  return engine::llama::available_disk_bytes(path);
}

std::vector<OrphanedDir> find_orphaned_subdirs(const fs::path& root, std::string_view area,
                                               const std::vector<std::string>& known) {
  std::vector<OrphanedDir> out;
  // With area "models" and only "a" known, subdirectories "a" and "b" give the single entry
  // "models/b". A linked directory is listed as well, with 0 bytes.
  for_each_subdir(root, [&](const fs::path& path, const std::string& name) {
    if (contains(known, name)) return;
    out.push_back({std::string(area) + "/" + name, dir_size_and_count(path).bytes});
  });
  return out;
}

std::vector<std::string> known_model_dir_names(const std::vector<std::string>& model_dirs) {
  std::vector<std::string> out;
  for (const auto& row : models::LLAMA_CATALOG) out.push_back(row.id);
  for (const auto& row : models::MLX_CATALOG) out.push_back(row.dir_name);
  for (const auto& row : models::MLX_CATALOG) {
    // A drafter without a directory of its own contributes no name.
    if (row.drafter && row.drafter->storage.is_own_directory()) out.push_back(row.drafter->storage.directory);
  }
  // Listed so that the orphan scan of "models" passes over it.
  out.emplace_back(kRetiredDrafterDir);
  out.insert(out.end(), model_dirs.begin(), model_dirs.end());
  return out;
}

std::vector<std::string> referenced_engine_tags(const std::vector<std::string>& engine_tags) {
  std::vector<std::string> out;
  for (const auto& row : models::LLAMA_CATALOG) out.push_back(row.engine_build->tag);
  out.insert(out.end(), engine_tags.begin(), engine_tags.end());
  // The order matters beyond tidiness: compute_report looks tags up with binary_search, and on an
  // unsorted list it could miss a tag and present an engine in use as stale.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> known_shared_asset_hashes(const std::vector<std::string>& hashes) {
  std::vector<std::string> out;
  for (const auto& row : models::LLAMA_CATALOG) {
    if (row.mmproj_sha256) out.push_back(*row.mmproj_sha256);
  }
  out.insert(out.end(), hashes.begin(), hashes.end());
  return out;
}

std::vector<std::string> known_venv_dir_names(const std::vector<std::string>& venv_dirs) {
  std::vector<std::string> out;
  // A row without an explicit directory name falls back to its id, so id "x" gives "mlx-x".
  for (const auto& row : models::MLX_CATALOG) out.push_back(row.venv_dir_name.value_or("mlx-" + row.id));
  out.insert(out.end(), venv_dirs.begin(), venv_dirs.end());
  return out;
}

std::vector<std::string> orphan_scan_venv_names(const std::vector<std::string>& venv_dirs) {
  std::vector<std::string> out = known_venv_dir_names(venv_dirs);
  // Fixed before the loop because the loop appends to the same vector; testing out.size() instead
  // would go on to "a.new.new" and never end. As it stands, "a" gains just "a.new" and "a.old".
  const std::size_t named = out.size();
  for (std::size_t i = 0; i < named; ++i) {
    out.push_back(out[i] + ".new");
    out.push_back(out[i] + ".old");
  }
  for (const char* helper :
       {"mlx_qwen35_patches", "mlx_gemma4_patches", "mlx_dflash_patches", "voduredova", "__pycache__"}) {
    out.emplace_back(helper);
  }
  return out;
}

// Follows the disk up to 60 GiB: 10 GiB cached with 90 free gives 25 GiB, while 10 with 390 free
// would give 100 and is held to 60. Unknown free space yields the ceiling itself.
std::uint64_t apc_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free) {
  return free ? std::min(quarter(cache_bytes, *free), kApcCeiling) : kApcCeiling;
}

std::uint64_t kv_slots_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free) {
  return free ? std::min(quarter(cache_bytes, *free), kTwentyGiB) : kTwentyGiB;
}

// Unlike the other two caps, a quarter below 1 GiB becomes 0 instead of a tiny cap: 1 GiB cached
// with 2 free gives 0.75 GiB, hence 0, while 1 with 7 free gives 2 GiB. Unknown free space yields
// 20 GiB.
std::uint64_t dflash_l2_cap_bytes(std::uint64_t cache_bytes, std::optional<std::uint64_t> free) {
  if (!free) return kTwentyGiB;
  const std::uint64_t q = quarter(cache_bytes, *free);
  return q < kGiB ? 0 : std::min(q, kTwentyGiB);
}

// "zorvane-state.json.bak" qualifies. "zorvane-state.json" itself fails the length test, which
// keeps the live file out of the backups, and "zorvane-state.json.unpersisted-warning" fails the
// suffix test.
bool is_state_backup_name(std::string_view name) {
  if (!util::is_valid_utf8(name)) return false;
  return name.size() > kStateFileName.size() && name.starts_with(kStateFileName) && !name.ends_with(kUnpersistedSuffix);
}

DiskUsageReport compute_report(const fs::path& app_data_dir, const fs::path& python_env_dir,
                               const ManifestReferences& refs) {
  // Free space is read once, before any walk, so all space-dependent caps in a report rest on the
  // same figure.
  return compute_report(app_data_dir, python_env_dir, refs, available_disk_bytes(app_data_dir));
}

DiskUsageReport compute_report(const fs::path& data, const fs::path& python_env_dir, const ManifestReferences& refs,
                               std::optional<std::uint64_t> free) {
  const std::vector<std::string> model_dirs = known_model_dir_names(refs.model_dirs);
  const std::vector<std::string> tags = referenced_engine_tags(refs.engine_tags);
  const std::vector<std::string> hashes = known_shared_asset_hashes(refs.shared_asset_hashes);

  DiskUsageReport report;
  auto& rows = report.categories;
  // Judged by bytes, not by item count, so a directory holding nothing but empty files is not
  // offered for clearing.
  const auto some = [](const SizeAndCount& s) { return s.bytes > 0; };

  const SizeAndCount compaction = dir_size_and_count(data / "compaction-sources");
  rows.push_back(category("compaction_sources", "Compaction recovery cache", compaction, 536'870'912, some(compaction),
                          false,
                          "Recently compacted-away messages, kept for a few days so they can be recovered. Clearing "
                          "loses that recovery window early."));

  const SizeAndCount apc = dir_size_and_count(data / "apc-cache");
  rows.push_back(category("apc_cache", "MLX prefix cache", apc, apc_cap_bytes(apc.bytes, free), some(apc), true,
                          "Speeds up repeated MLX prompts. Safe to clear \u2014 it rebuilds automatically."));

  const SizeAndCount slots = slot_files_size(data / "kv-slots");
  rows.push_back(category("kv_slots", "llama.cpp KV-cache snapshots", slots, kv_slots_cap_bytes(slots.bytes, free),
                          some(slots), true,
                          "Reserved for a future feature (llama.cpp session save/restore) \u2014 not yet wired up. "
                          "This directory should be empty."));

  // Here `files` counts whole engine directories, not the files in them. The engine_runtime row
  // below uses the same tags with the opposite test, so a directory falls into one row or the
  // other.
  SizeAndCount stale;
  for_each_subdir(data / "llama-engine", [&](const fs::path& path, const std::string& name) {
    if (std::binary_search(tags.begin(), tags.end(), name)) return;
    stale.bytes += dir_size_and_count(path).bytes;
    ++stale.files;
  });
  rows.push_back(category("llama_engine_stale", "Old llama.cpp engine versions", stale, std::nullopt, some(stale), true,
                          "Left behind by past Zorvane updates. The version currently in use is never touched."));

  SizeAndCount backups;
  {
    std::error_code ec;
    fs::directory_iterator it(data, ec);
    // Lists the top level only, without descending. Checking `ec` in the condition covers both a
    // failed open and a failed advance.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) || !is_state_backup_name(it->path().filename().string())) continue;
      std::error_code size_ec;
      // Looks at the entry itself, so a link named like a backup counts as one item of 0 bytes
      // instead of adding its target's size.
      const fs::file_status status = it->symlink_status(size_ec);
      const std::uint64_t size = !size_ec && fs::is_regular_file(status) ? it->file_size(size_ec) : 0;
      if (size_ec) continue;
      backups.bytes += size;
      ++backups.files;
    }
  }
  rows.push_back(category("state_backups", "Settings-file backups", backups, std::nullopt, some(backups), false,
                          "Preserved copies of the settings file \u2014 some from Zorvane's own corrupt-file recovery, "
                          "some from manual backups made outside the app. Safe to delete once you're confident "
                          "nothing needs recovering."));

  rows.push_back(category("logs", "Diagnostic logs", dir_size_and_count(data / "logs"), std::nullopt, false, true,
                          "Rotated automatically; not manually clearable here."));

  rows.push_back(category("generated", "Generated images and audio (removed feature)",
                          dir_size_and_count(data / "generated"), std::nullopt, true, false,
                          "Left over from the image/audio generation feature, removed in 2026-08. Nothing writes "
                          "these any more, and they are safe to reclaim."));

  const SizeAndCount observations = dir_size_and_count(data / "session-observations");
  rows.push_back(category("session_observations", "Session identity observations", observations, 67'108'864,
                          some(observations), true,
                          "Diagnostic records of explicit per-conversation session ids, for a small number of "
                          "coding-agent clients that send one. Safe to clear at any time."));

  const SizeAndCount dflash = dir_size_and_count(data / "dflash-prefix-l2");
  rows.push_back(category("dflash_prefix_l2", "DFlash2 prefix cache (SSD tier)", dflash,
                          dflash_l2_cap_bytes(dflash.bytes, free), some(dflash), true,
                          "Disk-backed prefix cache written by the DFlash2 engine. Clearing it costs re-prefill time "
                          "on the next few requests, nothing more."));

  // Tests the fetched names alone, since model_dirs always contains this directory. If a fetched
  // entry claims it, it is in use and must not be offered as retired.
  if (!contains(refs.model_dirs, kRetiredDrafterDir)) {
    // Reaches "models" through the parent of python_env_dir, so that path must sit directly in the
    // data directory and have no trailing slash: parent_path of "d/python-env/" is "d/python-env",
    // not "d".
    const SizeAndCount retired = dir_size_and_count(python_env_dir.parent_path() / "models" / kRetiredDrafterDir);
    if (retired.bytes > 0) {
      rows.push_back(category("retired_drafter", "Retired speculative-decoding drafter (Qwen3.8-27B)", retired,
                              std::nullopt, true, false,
                              "Downloaded by Zorvane v0.4.3/v0.4.4, which paired Qwen3.8-27B with a DFlash2 drafter. "
                              "That pairing was retired, so nothing loads or downloads this any more. Reclaiming it "
                              "is permanent."));
    }
  }

  // known_subdirs_size yields bytes only, so an item count of 0 in this row and the next two means
  // not counted, not empty.
  rows.push_back(category("model_weights", "Model weights", {known_subdirs_size(data / "models", model_dirs), 0},
                          std::nullopt, false, false,
                          "The models you downloaded. Remove one from the Local Models panel to free its space."));
  rows.push_back(category("shared_assets", "Shared model assets",
                          {known_subdirs_size(data / "shared-assets", hashes), 0}, std::nullopt, false, false,
                          "Files shared between models, such as projectors. Freed with the last model that "
                          "references them."));
  rows.push_back(category("engine_runtime", "llama.cpp engine (in use)",
                          {known_subdirs_size(data / "llama-engine", tags), 0}, std::nullopt, false, true,
                          "The engine builds your models are pinned to. Older unused versions appear separately and "
                          "can be cleared."));

  // The area text becomes the first part of relative_path, which is what a reclaim request sends
  // back. "llama-engine" is not scanned here because its unclaimed directories already form the
  // stale row.
  report.orphaned = find_orphaned_subdirs(data / "models", "models", model_dirs);
  for (auto& o : find_orphaned_subdirs(python_env_dir, "python-env", orphan_scan_venv_names(refs.venv_dirs))) {
    report.orphaned.push_back(std::move(o));
  }
  for (auto& o : find_orphaned_subdirs(data / "shared-assets", "shared-assets", hashes)) {
    report.orphaned.push_back(std::move(o));
  }

  for (const auto& c : report.categories) report.total_bytes += c.bytes;
  for (const auto& o : report.orphaned) report.total_bytes += o.bytes;
  return report;
}

}  // namespace zv::disk
