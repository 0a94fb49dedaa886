/*
 * Keeps one held note per conversation key in a mutex-guarded deque searched from front to back,
 * where position stands for recency.
 */
#include "compaction/seg0_anchor_cache.hpp"

#include <algorithm>

namespace zv::compaction {

std::pair<std::string, bool> Seg0AnchorCache::anchor(const std::string& key, const std::string& prefix_hash,
                                                     const std::string& text, std::uint32_t format_version) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Held& held) { return held.key == key; });
  if (found != entries_.end() && now - found->used <= kTtl && found->anchor.prefix_hash == prefix_hash) {
    Held held = std::move(*found);
    entries_.erase(found);
    // A change of format version alone also counts as a difference, though the held text is
    // returned either way.
    const bool differs = held.anchor.text != text || held.anchor.format_version != format_version;
    held.used = now;
    std::string anchored = held.anchor.text;
    entries_.push_back(std::move(held));
    return {std::move(anchored), differs};
  }
  // An expired entry or one with another prefix hash goes before the push, so a key never has two
  // entries.
  if (found != entries_.end()) entries_.erase(found);
  entries_.push_back(Held{key, Seg0Anchor{text, prefix_hash, format_version}, now});
  while (entries_.size() > kCapacity) entries_.pop_front();
  return {text, false};
}

std::size_t Seg0AnchorCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zv::compaction
