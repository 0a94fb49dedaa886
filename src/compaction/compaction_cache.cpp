/*
 * Keeps recent summaries in memory, one per key, and writes the messages they replace to disk
 * under their content hash so that they can be read back. The memory side is a queue in order of
 * storing, guarded by one mutex; entries leave it when found expired, when replaced, or from the
 * front when it is full. The disk side does not touch that queue: a write restricts the directory,
 * writes and restricts the file, then sweeps old ones, on the blocking pool if an executor was
 * given.
 */
#include "compaction/compaction_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "async/blocking_pool.hpp"
#include "sessions/session_observations.hpp"
#include "util/utf8.hpp"

namespace zv::compaction {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Doubled braces are how fmt writes literal ones.
std::string stats_json(const CompactionCacheStats& stats) {
  return fmt::format(R"({{"entry_count":{},"max_entries":{},"hits":{},"misses":{}}})", stats.entry_count,
                     stats.max_entries, stats.hits, stats.misses);
}

CompactionCache::CompactionCache(std::shared_ptr<const Clock> clock, std::optional<fs::path> source_dir,
                                 asio::any_io_executor blocking)
    : clock_(std::move(clock)), source_dir_(std::move(source_dir)), blocking_(std::move(blocking)) {}

std::optional<CompactionCacheEntry> CompactionCache::get(const std::string& key) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // An entry exactly at its time limit still counts as a hit, and a hit does not extend its
    // life.
    if (now - it->stored <= kSummaryCacheTtl) {
      hits_.fetch_add(1);
      return it->entry;
    }
    // Only an expired entry gets here, and it counts as a miss. The loop must stop because erasing
    // invalidates the iterator; `set` keeps one entry per key, so no other could match.
    entries_.erase(it);
    break;
  }
  misses_.fetch_add(1);
  return std::nullopt;
}

void CompactionCache::set(const std::string& key, CompactionCacheEntry entry) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  // Removing the old entry before appending moves a renewed key to the back, so the front is the
  // entry stored longest ago, however often it was read.
  std::erase_if(entries_, [&](const Held& held) { return held.key == key; });
  entries_.push_back(Held{key, std::move(entry), now});
  while (entries_.size() > kSummaryCacheEntries) entries_.pop_front();
}

CompactionCacheStats CompactionCache::stats() const {
  CompactionCacheStats stats;
  {
    std::lock_guard lock(mutex_);
    stats.entry_count = entries_.size();
  }
  // The counters are read outside the lock, so they may be slightly newer than the entry count.
  stats.hits = hits_.load();
  stats.misses = misses_.load();
  return stats;
}

namespace {

// The hash becomes part of a file name; allowing hex digits alone keeps separators and dots out,
// so a look-up cannot leave the source directory.
bool is_hex_hash(const std::string& hash) {
  if (hash.empty()) return false;
  for (char c : hash) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("No such file or directory (os error 2)");
    return fail("Permission denied (os error 13)");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("the file could not be read");
  if (!util::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<std::string> CompactionCache::load_source(const std::string& content_hash) const {
  if (!source_dir_) return fail("this cache was not configured with a source directory \u2014 no recovery is possible");
  if (!is_hex_hash(content_hash)) return fail("invalid content hash \u2014 no recoverable source found");
  auto text = read_text(*source_dir_ / (content_hash + ".json"));
  if (!text) return fail(fmt::format("no recoverable source found for this content hash: {}", text.error()));
  return text;
}

asio::awaitable<Status> CompactionCache::persist_source(std::string content_hash, std::string json_text) {
  // Without a directory nothing is written and the result is still a success.
  if (!source_dir_) co_return Status{};
  const auto now = clock_->now_wall();
  // Without an executor the write runs right here and blocks the calling thread until it is done.
  if (!blocking_) co_return persist_source_blocking(*source_dir_, content_hash, json_text, now);
  try {
    // The job owns its copy of the directory and both strings, so it needs nothing from this
    // object while it runs on another thread.
    auto persisting = async::on_blocking_pool(
        blocking_, [dir = *source_dir_, hash = std::move(content_hash), text = std::move(json_text), now] {
          return persist_source_blocking(dir, hash, text, now);
        });
    co_return co_await std::move(persisting);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("the compaction-source persist task panicked: {}", e.what()));
  }
}

Status persist_source_blocking(const fs::path& dir, const std::string& content_hash, const std::string& json_text,
                               std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("couldn't create compaction-source directory {}: {}", dir.string(), ec.message()));
  // Applied on every write, to an existing directory too, and before any content is written, so a
  // failure here leaves no new file behind.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(
        fmt::format("couldn't tighten permissions on compaction-source directory {} \u2014 refusing to "
                    "persist real conversation content into a directory whose access control couldn't be "
                    "verified",
                    dir.string()));
  }
  const fs::path file = dir / (content_hash + ".json");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(json_text.data(), static_cast<std::streamsize>(json_text.size()));
    if (!out)
      return fail(fmt::format("couldn't write compaction source to {}: {}", file.string(), std::strerror(errno)));
  }
  // The file already exists at this point: a failure is reported but the file stays, and the sweep
  // is skipped.
  if (::chmod(file.c_str(), 0600) != 0) {
    return fail(
        fmt::format("the real conversation content was written to {} but its permissions couldn't be "
                    "tightened \u2014 its access control couldn't be verified",
                    file.string()));
  }
  sweep_compaction_sources(dir, now);
  return {};
}

void sweep_compaction_sources(const fs::path& dir, std::chrono::system_clock::time_point now) {
  // Limited to the extension the writer uses; 259'200 seconds is three days (3 * 86'400).
  sessions::enforce_retention_by_extension(dir, {"json"}, 20, 536'870'912, std::chrono::seconds(259'200), now);
}

}  // namespace zv::compaction
