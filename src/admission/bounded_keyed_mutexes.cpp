/*
 * Each new or repeated key ends up at the back of the deque, so the eviction scan from the front
 * meets the least recently requested lock first.
 */
#include "admission/bounded_keyed_mutexes.hpp"

#include <algorithm>

namespace zv::admission {

std::shared_ptr<async::AsyncMutex> BoundedKeyedMutexes::lock_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) {
    auto entry = std::move(*it);
    entries_.erase(it);
    entries_.push_back(std::move(entry));
    return entries_.back().second;
  }
  auto created = std::make_shared<async::AsyncMutex>();
  entries_.emplace_back(key, created);
  while (capacity_ && entries_.size() > *capacity_) {
    // Only the map (and `created`, for the new entry) refers to a lock nobody uses.
    auto unused = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.second != created && e.second.use_count() == 1; });
    // When callers hold every other lock, nothing can be dropped, and the deque stays over
    // capacity until a later new key runs this loop again.
    if (unused == entries_.end()) break;
    entries_.erase(unused);
  }
  return created;
}

std::size_t BoundedKeyedMutexes::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zv::admission
