#include "admission/slot_affinity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace zv::admission {

LlamaSlotAffinity::LlamaSlotAffinity(std::shared_ptr<const Clock> clock, std::uint64_t empty_shape)
    : clock_(std::move(clock)), empty_shape_(empty_shape) {}

SlotAssignment LlamaSlotAffinity::assign_slot(const std::string& model, const std::string& conversation,
                                              std::uint64_t shape, std::uint32_t slot_count) {
  if (slot_count <= 1) return {};
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return now - e.last_used > kSlotPinTtl; });

  auto mine = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.model == model && e.conversation == conversation; });
  if (mine != entries_.end()) {
    if (mine->slot >= 1 && mine->slot < slot_count) {
      mine->last_used = now;
      return {mine->slot, false};
    }
    entries_.erase(mine);
  } else if (shape != empty_shape_) {
    auto same_shape = [&](const Entry& e) { return e.model == model && e.shape == shape; };
    if (std::count_if(entries_.begin(), entries_.end(), same_shape) == 1) {
      entries_.erase(std::find_if(entries_.begin(), entries_.end(), same_shape));
      return {std::nullopt, true};
    }
  }

  std::set<std::uint32_t> used;
  for (const auto& e : entries_) {
    if (e.model == model) used.insert(e.slot);
  }
  for (std::uint32_t slot = 1; slot < slot_count; ++slot) {
    if (used.count(slot) == 0) {
      entries_.push_back(Entry{model, conversation, shape, slot, now});
      return {slot, false};
    }
  }
  return {};
}

std::string slot_reconciled_message(const std::string& requested_name, const std::string& model_id) {
  return fmt::format(
      "{} \u2192 {}: this conversation's fingerprint changed (likely a /compact rewrite) while its system+tools shape "
      "stayed the same \u2014 reconciled its stale id_slot pin (freed within {}s, not held for the full TTL) rather "
      "than forcing a pin onto a possibly-wrong slot; the next turn re-pins normally",
      requested_name, model_id, kSlotPinTtl.count());
}

}  // namespace zv::admission
