#pragma once
// The SEG-0 note first sent for each conversation, handed back on later turns so the system segment stays
// byte-identical (and the engine's prompt cache valid) even when a freshly composed note would differ. At most
// 20 conversations, least recently used dropped first; an anchor lives two hours from its last use and is
// replaced when the conversation's leading messages change.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/clock.hpp"

namespace zv::compaction {

struct Seg0Anchor {
  std::string text;
  std::string prefix_hash;
  std::uint32_t format_version = 0;
};

class Seg0AnchorCache {
 public:
  static constexpr std::size_t kCapacity = 20;
  static constexpr std::chrono::seconds kTtl{7200};

  explicit Seg0AnchorCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // The note to inject and whether the anchored one differs from `text`.
  std::pair<std::string, bool> anchor(const std::string& key, const std::string& prefix_hash, const std::string& text,
                                      std::uint32_t format_version);
  std::size_t size() const;

 private:
  struct Held {
    std::string key;
    Seg0Anchor anchor;
    std::chrono::steady_clock::time_point used;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<Held> entries_;  // least recently used first
};

}  // namespace zv::compaction
