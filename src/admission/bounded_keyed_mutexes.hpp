#pragma once
// One async mutex per key (a conversation, for compaction), handed out as a shared handle. At most `capacity`
// keys are kept while nobody holds a handle to their lock, least recently used dropped first; a key whose lock
// is still held is never dropped, so the map may grow past the capacity while its locks are in use.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/async_mutex.hpp"

namespace zv::admission {

class BoundedKeyedMutexes {
 public:
  explicit BoundedKeyedMutexes(std::optional<std::size_t> capacity) : capacity_(capacity) {}

  // The key's mutex, created on first use; the caller locks it and may hold it across awaits.
  std::shared_ptr<async::AsyncMutex> lock_for(const std::string& key);
  std::size_t size() const;

 private:
  std::optional<std::size_t> capacity_;
  mutable std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<async::AsyncMutex>>> entries_;  // least recently used first
};

}  // namespace zv::admission
