#pragma once
// The newest summary per conversation (at most 20, each usable for two hours) with hit and miss counters, and
// the on-disk copies of what compaction replaced: "<content hash>.json" files (0600) in the sources directory
// (0700), pruned to 3 days, 20 files and 512 MiB after every write.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::compaction {

inline constexpr std::size_t kSummaryCacheEntries = 20;
inline constexpr std::chrono::seconds kSummaryCacheTtl{7200};

struct CompactionCacheEntry {
  std::string summary;
  std::string prefix_hash;  // content hash of the covered messages
  std::uint64_t prefix_len = 0;

  friend bool operator==(const CompactionCacheEntry&, const CompactionCacheEntry&) = default;
};

struct CompactionCacheStats {
  std::uint64_t entry_count = 0;
  std::uint64_t max_entries = kSummaryCacheEntries;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};
// {"entry_count", "max_entries", "hits", "misses"} in that order.
std::string stats_json(const CompactionCacheStats& stats);

class CompactionCache {
 public:
  // Without a source directory nothing is persisted and no source can be loaded.
  CompactionCache(std::shared_ptr<const Clock> clock, std::optional<std::filesystem::path> source_dir,
                  boost::asio::any_io_executor blocking = {});
  // The pool persisting runs on; without one it runs on the calling thread.
  void set_blocking_executor(boost::asio::any_io_executor blocking) { blocking_ = std::move(blocking); }

  std::optional<CompactionCacheEntry> get(const std::string& key);
  void set(const std::string& key, CompactionCacheEntry entry);
  CompactionCacheStats stats() const;

  // The stored text of one source file, read on the calling thread.
  Result<std::string> load_source(const std::string& content_hash) const;
  // Writes the file on the blocking pool.
  boost::asio::awaitable<Status> persist_source(std::string content_hash, std::string json_text);

  const std::optional<std::filesystem::path>& source_dir() const { return source_dir_; }

 private:
  struct Held {
    std::string key;
    CompactionCacheEntry entry;
    std::chrono::steady_clock::time_point stored;
  };
  std::shared_ptr<const Clock> clock_;
  std::optional<std::filesystem::path> source_dir_;
  boost::asio::any_io_executor blocking_;
  mutable std::mutex mutex_;
  std::deque<Held> entries_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

// Creates the directory (then 0700), writes "<hash>.json" in place (then 0600) and runs the sources sweep.
Status persist_source_blocking(const std::filesystem::path& dir, const std::string& content_hash,
                               const std::string& json_text, std::chrono::system_clock::time_point now);

// The sweep of the sources directory: 3 days, 20 files, 512 MiB.
void sweep_compaction_sources(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

}  // namespace zv::compaction
