/*
 * Keeps the directory of saved KV slots within a disk budget before a server may write to it.
 * Preparation creates the directory, sums up its files, derives the budget from that sum and the
 * free space, and then prunes by age and by size. A failed listing or removal is passed up in
 * place of a directory, so the caller gets no path whose budget wasn't enforced.
 */
#include "engine/llama/slot_files.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace zv::engine::llama {

namespace fs = std::filesystem;

Result<std::vector<SlotFile>> scan_slot_save_files(const fs::path& dir) {
  std::vector<SlotFile> files;
  std::error_code ec;
  // A directory that doesn't exist yet is an empty cache, not an error.
  if (!fs::exists(dir, ec)) return files;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("couldn't read the KV-slot cache directory at {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Looks at the entry itself without following links, so symbolic links and subdirectories are
    // neither counted nor removed.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    auto modified = it->last_write_time(entry_ec);
    // A file whose time can't be read passes as brand new, which puts it last in line for removal.
    if (entry_ec) modified = fs::file_time_type::clock::now();
    files.push_back({it->path(), size, modified});
  }
  return files;
}

std::uint64_t slot_budget_bytes(std::uint64_t existing, std::optional<std::uint64_t> free) {
  if (!free) return kSlotBudgetCeilingBytes;
  // The files already saved count as usable space, so the budget doesn't shrink as the cache
  // fills: 10 GiB saved with 30 GiB free gives 10 GiB, as does an empty cache with 40 GiB free.
  // From 80 GiB upwards the ceiling applies.
  const std::uint64_t sum = existing > std::numeric_limits<std::uint64_t>::max() - *free
                                ? std::numeric_limits<std::uint64_t>::max()
                                : existing + *free;
  return std::min(sum / 4, kSlotBudgetCeilingBytes);
}

Result<SlotBudgetReport> enforce_slot_save_budget(const fs::path& dir, std::uint64_t budget, std::uint64_t max_age_secs,
                                                  fs::file_time_type now) {
  auto scanned = scan_slot_save_files(dir);
  if (!scanned) return std::move(scanned).take_error();
  SlotBudgetReport report;
  auto remove = [&](const SlotFile& file) -> Status {
    std::error_code ec;
    // A file that has vanished since the scan raises no error here and is counted as removed.
    fs::remove(file.path, ec);
    if (ec) {
      return fail(
          fmt::format("couldn't reclaim the KV-slot cache file at {} ({}) \u2014 refusing to enable slot "
                      "saving while its disk budget can't be enforced",
                      file.path.string(), ec.message()));
    }
    report.files_removed += 1;
    report.bytes_removed += file.size;
    return {};
  };
  std::vector<SlotFile> kept;
  const auto max_age = std::chrono::seconds(max_age_secs);
  for (auto& file : *scanned) {
    // A time in the future counts as age zero rather than as a negative age.
    const auto age = file.modified > now ? fs::file_time_type::duration::zero() : now - file.modified;
    if (age > max_age) {
      if (auto removed = remove(file); !removed) return std::move(removed).take_error();
    } else {
      kept.push_back(std::move(file));
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SlotFile& a, const SlotFile& b) { return a.modified < b.modified; });
  std::uint64_t total = 0;
  for (const auto& file : kept) total += file.size;
  std::size_t next = 0;
  // Oldest first, and no further than needed: sizes 4, 5 and 6 with a budget of 10 go from 15 to
  // 11 to 6, which leaves the newest file.
  while (total > budget && next < kept.size()) {
    if (auto removed = remove(kept[next]); !removed) return std::move(removed).take_error();
    total -= kept[next].size;
    ++next;
  }
  report.files_kept = kept.size() - next;
  report.bytes_kept = total;
  return report;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
  fs::path probe = path;
  std::error_code ec;
  // Climbs to the nearest ancestor that exists. The root is its own parent, so that test ends the
  // climb; a relative path may run out and become empty instead.
  while (!probe.empty() && !fs::exists(probe, ec)) {
    if (probe == probe.parent_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  if (probe.empty()) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged users, in units of the fragment size, widened before
  // the product is taken.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<PreparedSlotDir> prepare_slot_save_dir(const fs::path& data_dir) {
  const auto dir = data_dir / "kv-slots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("couldn't create the KV-slot cache directory at {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  auto scanned = scan_slot_save_files(dir);
  if (!scanned) return std::move(scanned).take_error();
  std::uint64_t existing = 0;
  for (const auto& file : *scanned) existing += file.size;
  const auto budget = slot_budget_bytes(existing, available_disk_bytes(dir));
  auto report = enforce_slot_save_budget(dir, budget, kSlotFileMaxAgeSecs, fs::file_time_type::clock::now());
  if (!report) return std::move(report).take_error();
  return PreparedSlotDir{dir, *report};
}

}  // namespace zv::engine::llama
