#pragma once
// The "kv-slots" directory where llama-server may save its slots' KV caches: created private and pruned before
// every start that enables it (files older than 14 days, then the oldest until the rest fits the budget).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "util/result.hpp"

namespace zv::engine::llama {

inline constexpr std::uint64_t kSlotFileMaxAgeSecs = 1'209'600;
inline constexpr std::uint64_t kSlotBudgetCeilingBytes = 21'474'836'480;

struct SlotFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
};

struct SlotBudgetReport {
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_removed = 0;
  std::uint64_t files_kept = 0;
  std::uint64_t bytes_kept = 0;
  friend bool operator==(const SlotBudgetReport&, const SlotBudgetReport&) = default;
};

Result<std::vector<SlotFile>> scan_slot_save_files(const std::filesystem::path& dir);

// min((existing + free) / 4, 20 GiB); 20 GiB when the free space is unknown.
std::uint64_t slot_budget_bytes(std::uint64_t existing, std::optional<std::uint64_t> free);

Result<SlotBudgetReport> enforce_slot_save_budget(const std::filesystem::path& dir, std::uint64_t budget,
                                                  std::uint64_t max_age_secs, std::filesystem::file_time_type now);

struct PreparedSlotDir {
  std::filesystem::path dir;
  SlotBudgetReport report;
};

Result<PreparedSlotDir> prepare_slot_save_dir(const std::filesystem::path& data_dir);

// Space available to this user on the volume of the nearest existing ancestor of `path`.
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

}  // namespace zv::engine::llama
