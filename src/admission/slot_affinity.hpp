#pragma once
// llama-server slot affinity: each conversation is pinned to one slot of its model, so that returning to it only
// prefills the new turn. Slots 1..n-1 are handed out; slot 0 stays free for side calls. Pins expire 7200 s after
// their last use, vanish when the model runs with fewer slots, and a conversation whose fingerprint changed but
// whose system+tools shape did not (a client-side /compact) gives up its stale pin rather than take a wrong one.
// A conversation whose pin was given up that way and that comes back shows the guess was wrong (two live
// conversations of one client share a shape): that shape is no longer reconciled while such pins live, so the
// two never take turns dropping each other's pin.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace zv::admission {

inline constexpr std::chrono::seconds kSlotPinTtl{7200};

struct SlotAssignment {
  std::optional<std::uint32_t> slot;  // sent as `id_slot`; none lets the engine pick
  bool reconciled = false;            // a stale pin of this conversation was dropped

  friend bool operator==(const SlotAssignment&, const SlotAssignment&) = default;
};

class LlamaSlotAffinity {
 public:
  // `empty_shape` is the shape fingerprint of a request with neither system prompt nor tools.
  LlamaSlotAffinity(std::shared_ptr<const Clock> clock, std::uint64_t empty_shape);

  SlotAssignment assign_slot(const std::string& model, const std::string& conversation, std::uint64_t shape,
                             std::uint32_t slot_count);

 private:
  struct Entry {
    std::string model;
    std::string conversation;
    std::uint64_t shape = 0;
    std::uint32_t slot = 0;
    std::chrono::steady_clock::time_point last_used;
  };
  // A conversation key whose pin was dropped as stale, or a shape seen shared by live conversations.
  struct Mark {
    std::string model;
    std::string conversation;  // empty for a shape mark
    std::uint64_t shape = 0;
    std::chrono::steady_clock::time_point at;
  };
  bool shared_shape(const std::string& model, std::uint64_t shape) const;
  bool came_back(const std::string& model, const std::string& conversation);

  std::shared_ptr<const Clock> clock_;
  std::uint64_t empty_shape_;
  std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::deque<Mark> marks_;     // oldest first
};

// The reconciliation's "info" line (category "session_affinity").
std::string slot_reconciled_message(const std::string& requested_name, const std::string& model_id);

}  // namespace zv::admission
