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
  std::erase_if(marks_, [&](const Mark& m) { return now - m.at > kSlotPinTtl; });

  auto mine = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.model == model && e.conversation == conversation; });
  if (mine != entries_.end()) {
    if (mine->slot >= 1 && mine->slot < slot_count) {
      mine->last_used = now;
      return {mine->slot, false};
    }
    entries_.erase(mine);
  } else if (came_back(model, conversation)) {
    if (!shared_shape(model, shape)) marks_.push_back(Mark{model, {}, shape, now});
  } else if (shape != empty_shape_ && !shared_shape(model, shape)) {
    auto same_shape = [&](const Entry& e) { return e.model == model && e.shape == shape; };
    if (std::count_if(entries_.begin(), entries_.end(), same_shape) == 1) {
      auto stale = std::find_if(entries_.begin(), entries_.end(), same_shape);
      marks_.push_back(Mark{model, stale->conversation, shape, now});
      entries_.erase(stale);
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

bool LlamaSlotAffinity::shared_shape(const std::string& model, std::uint64_t shape) const {
  return std::any_of(marks_.begin(), marks_.end(),
                     [&](const Mark& m) { return m.conversation.empty() && m.model == model && m.shape == shape; });
}

bool LlamaSlotAffinity::came_back(const std::string& model, const std::string& conversation) {
  return std::erase_if(marks_, [&](const Mark& m) {
           return !m.conversation.empty() && m.model == model && m.conversation == conversation;
         }) != 0;
}

std::string slot_reconciled_message(const std::string& requested_name, const std::string& model_id) {
  return fmt::format(
      "{} \u2192 {}: this conversation's fingerprint changed (likely a /compact rewrite) while its system+tools shape "
      "stayed the same \u2014 reconciled its stale id_slot pin (freed within {}s, not held for the full TTL) rather "
      "than forcing a pin onto a possibly-wrong slot; the next turn re-pins normally",
      requested_name, model_id, kSlotPinTtl.count());
}

}  // namespace zv::admission
