/*
 * Remembers which system-and-tools prefixes come back, so that a loaded model can be primed with
 * the one seen most. Observations add or refresh entries, a claim picks a recurring entry and ties
 * it to one load generation, and entries from the state file start one observation short of
 * recurring. One mutex guards the list, whose front is the first to go when it is over capacity.
 */
#include "compaction/invariant_prefix_cache.hpp"

#include <algorithm>
#include <limits>

namespace zv::compaction {

namespace {

constexpr std::uint32_t kRecurring = 2;

bool same_key(const InvariantPrefixEntry& e, const std::string& engine, const std::string& model, std::uint64_t fp) {
  return e.engine == engine && e.model == model && e.fingerprint == fp;
}

}  // namespace

void InvariantPrefixCache::sweep_by_age(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const InvariantPrefixEntry& e) { return now - e.last_seen > kMaxAge; });
}

bool InvariantPrefixCache::observe(const std::string& engine, const std::string& model, std::uint64_t fingerprint,
                                   const std::optional<json::Value>& system, const std::optional<json::Value>& tools) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  sweep_by_age(now);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const InvariantPrefixEntry& e) { return same_key(e, engine, model, fingerprint); });
  if (found == entries_.end()) {
    entries_.push_back(InvariantPrefixEntry{engine, model, fingerprint, std::nullopt, system, tools, 1, true, now});
    while (entries_.size() > kCapacity) entries_.pop_front();
    return false;
  }
  // Two different prefixes that share a fingerprint: the first one keeps the entry.
  if (found->bodies_known && (found->system != system || found->tools != tools)) return false;
  // Moved out before the erase, which invalidates the iterator, and pushed back at the end, so the
  // list stays ordered by last observation and the front is the right one to evict.
  InvariantPrefixEntry entry = std::move(*found);
  entries_.erase(found);
  const std::uint32_t old_count = entry.seen_count;
  // Stops at the maximum; wrapping to 0 would make the shape non-recurring and report it a second
  // time later.
  if (entry.seen_count < std::numeric_limits<std::uint32_t>::max()) ++entry.seen_count;
  if (!entry.bodies_known) {
    entry.system = system;
    entry.tools = tools;
    entry.bodies_known = true;
  }
  entry.last_seen = now;
  // True just on the step from 1 to 2: a third sighting has old_count 2 and reports nothing. A
  // seeded entry takes this step at its first observation after a restart.
  const bool report = entry.seen_count >= kRecurring && old_count < kRecurring;
  entries_.push_back(std::move(entry));
  return report;
}

void InvariantPrefixCache::seed_from_persisted(std::vector<state::RecurringPrefix> shapes) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  for (auto& shape : shapes) {
    if (shape.engine != "llama_cpp" && shape.engine != "mlx") continue;
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const InvariantPrefixEntry& e) {
      return same_key(e, shape.engine, shape.model_id, shape.fingerprint);
    });
    // A live entry keeps its count and bodies over the remembered one.
    if (known) continue;
    entries_.push_back(InvariantPrefixEntry{std::move(shape.engine), std::move(shape.model_id), shape.fingerprint,
                                            std::nullopt, std::nullopt, std::nullopt, 1, false, now});
  }
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::optional<PrimeCandidate> InvariantPrefixCache::claim_prime_candidate(const std::string& engine,
                                                                          const std::string& model,
                                                                          std::uint64_t load_generation) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  sweep_by_age(now);
  InvariantPrefixEntry* best = nullptr;
  for (auto& e : entries_) {
    // A count of 2 is reached only through observe, which fills in the bodies, so a claimed entry
    // has them.
    if (e.engine != engine || e.model != model || e.seen_count < kRecurring) continue;
    if (e.primed_for_load == load_generation) continue;
    if (best == nullptr || e.seen_count >= best->seen_count) best = &e;  // later entries win ties
  }
  if (best == nullptr) return std::nullopt;
  // Marked under the same lock as the search, so two tasks for one load can't claim the same
  // entry.
  best->primed_for_load = load_generation;
  return PrimeCandidate{best->system, best->tools, best->fingerprint};
}

// Does nothing when the entry has been evicted meanwhile.
void InvariantPrefixCache::mark_primed(const std::string& engine, const std::string& model, std::uint64_t fingerprint,
                                       std::uint64_t load_generation) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (same_key(e, engine, model, fingerprint)) {
      e.primed_for_load = load_generation;
      return;
    }
  }
}

std::vector<InvariantPrefixEntry> InvariantPrefixCache::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace zv::compaction
