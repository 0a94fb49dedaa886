/*
 * Keeps the latest context-window reading per backend, model and client label, and turns the
 * readings into JSON rows. A request on a cold instance may first leave an in-flight estimate,
 * which progress updates can correct; the measured reading then replaces it. Both kinds go through
 * build and then record, which carries the conversation's request count over. One mutex guards the
 * deque, and readers get a copy of it.
 */
#include "finalize/context_usage_tracker.hpp"

#include <cmath>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "stream/stream_registry.hpp"
#include "util/saturating.hpp"

namespace zv::finalize {

namespace {

// A zero window means the size is unknown and yields 0 instead of a division by zero. The result
// is not capped: 50000 tokens of 200000 give 25.0, and more tokens than the window give over 100.
double pct_of(std::uint64_t tokens, std::uint64_t window) {
  return window == 0 ? 0.0 : static_cast<double>(tokens) / static_cast<double>(window) * 100.0;
}

bool same_key(const ContextUsageEntry& a, const std::string& backend, const std::string& real_model,
              const std::string& client_label) {
  return a.backend == backend && a.real_model == real_model && a.client_label == client_label;
}

// JSON has no NaN or infinity, so such a value becomes null, like a missing one.
json::Value real_or_null(std::optional<double> v) {
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

template <class T>
json::Value or_null(const std::optional<T>& v) {
  if (v) return *v;
  return nullptr;
}

}  // namespace

std::optional<double> compaction_threshold_pct(const std::string& backend, const std::string& real_model,
                                               std::uint64_t context_length) {
  if (context_length == 0) return std::nullopt;
  std::optional<bool> thinking;
  if (backend == "llama_cpp") {
    if (const auto* spec = models::llama_catalog::find_spec(real_model)) thinking = spec->reasoning_capable;
  } else if (backend == "mlx") {
    if (const auto* spec = models::mlx_catalog::find_spec_by_relative_path(real_model)) {
      thinking = spec->reasoning_capable;
    }
  }
  // Unset means no catalog entry was found, which differs from an entry that says the model cannot
  // reason.
  if (!thinking) return std::nullopt;
  const std::uint64_t reserve = *thinking ? 5120 : 1024;
  const std::uint64_t t =
      util::saturating_sub(util::saturating_sub(util::saturating_sub(context_length, 6144), reserve), 512);
  return static_cast<double>(t) * 100.0 / static_cast<double>(context_length);
}

// A null clock falls back to the system clock, so build can use clock_ without a check.
ContextUsageTracker::ContextUsageTracker(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

// Replaces the key's old entry and overwrites the caller's requests_in_conversation. The count
// carries on while the fingerprint stays the same and starts again from 0 when it changes.
void ContextUsageTracker::record(ContextUsageEntry entry) {
  std::lock_guard lock(mutex_);
  std::uint64_t count = 0;
  for (const auto& e : entries_) {
    if (same_key(e, entry.backend, entry.real_model, entry.client_label)) {
      if (e.conversation_fingerprint == entry.conversation_fingerprint) count = e.requests_in_conversation;
      // A key has at most one entry, because the old one is erased before each push, so the first
      // match settles it.
      break;
    }
  }
  // An in-flight entry leaves the count alone and the finished one adds 1, so a request recorded
  // at both stages counts once: 4 stays 4 while it runs and becomes 5 at the end.
  if (!entry.in_flight_since_ms) ++count;
  entry.requests_in_conversation = count;
  // The old count must be read before this erase. Erasing and pushing again also moves the key to
  // the newest end, so the limit drops the key that was recorded longest ago.
  std::erase_if(entries_, [&](const ContextUsageEntry& e) {
    return same_key(e, entry.backend, entry.real_model, entry.client_label);
  });
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

// Removes only the marker: the token figures, the stream id and the entry's place in the order
// stay as they were.
void ContextUsageTracker::clear_in_flight(const std::string& backend, const std::string& real_model,
                                          const std::string& client_label) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (same_key(e, backend, real_model, client_label)) {
      e.in_flight_since_ms.reset();
      return;
    }
  }
}

// Corrects the entry in place, without moving it to the newest end or touching its request count.
void ContextUsageTracker::update_in_flight_progress(const std::string& backend, const std::string& real_model,
                                                    const std::string& client_label, std::uint64_t input_tokens,
                                                    const std::string& basis, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (!same_key(e, backend, real_model, client_label)) continue;
    // A late progress figure must not overwrite the reading of a request that is no longer in
    // flight.
    if (!e.in_flight_since_ms) return;
    e.input_tokens = input_tokens;
    e.pct_of_ceiling = pct_of(input_tokens, e.context_length);
    e.count_basis = basis;
    e.updated_at_ms = now_ms;
    return;
  }
}

// Returns a copy made under the lock, so callers can walk it while other threads record.
std::vector<ContextUsageEntry> ContextUsageTracker::recent() const {
  std::lock_guard lock(mutex_);
  return std::vector<ContextUsageEntry>(entries_.rbegin(), entries_.rend());
}

// Leaves count_basis at its default "measured" and the request count at 0; record fills in the
// count. It reads no shared entry and so needs no lock.
ContextUsageEntry ContextUsageTracker::build(std::uint64_t input_tokens, std::uint64_t context_length,
                                             const std::string& backend, const std::string& real_model,
                                             const std::string& client_label, const ColdStartEta& eta,
                                             const std::string& claude_alias,
                                             const std::string& conversation_fingerprint) const {
  ContextUsageEntry e;
  e.backend = backend;
  e.real_model = real_model;
  e.client_label = client_label;
  e.claude_alias = claude_alias;
  e.conversation_fingerprint = conversation_fingerprint;
  e.input_tokens = input_tokens;
  e.context_length = context_length;
  e.pct_of_ceiling = pct_of(input_tokens, context_length);
  e.compaction_threshold_pct = compaction_threshold_pct(backend, real_model, context_length);
  e.eta_seconds_low = eta.eta_seconds_low;
  e.eta_seconds_high = eta.eta_seconds_high;
  e.calibration_age_ms = eta.calibration_age_ms;
  e.eta_basis = eta.basis;
  e.updated_at_ms = clock_->now_unix_ms();
  return e;
}

void ContextUsageTracker::record_context_usage(std::uint64_t input_tokens, std::uint64_t context_length,
                                               const std::string& backend, const std::string& real_model,
                                               const std::string& client_label, const ColdStartEta& eta,
                                               const std::string& claude_alias,
                                               const std::string& conversation_fingerprint) {
  record(build(input_tokens, context_length, backend, real_model, client_label, eta, claude_alias,
               conversation_fingerprint));
}

void ContextUsageTracker::record_context_usage_in_flight(std::uint64_t estimated_tokens, std::uint64_t context_length,
                                                         const std::string& backend, const std::string& real_model,
                                                         const std::string& client_label, const ColdStartEta& eta,
                                                         const std::string& claude_alias, std::uint64_t stream_id,
                                                         const std::string& conversation_fingerprint) {
  ContextUsageEntry e = build(estimated_tokens, context_length, backend, real_model, client_label, eta, claude_alias,
                              conversation_fingerprint);
  e.count_basis = "estimated";
  // Must be set before record, which takes an entry without this marker for a finished request and
  // counts it.
  e.in_flight_since_ms = clock_->now_unix_ms();
  e.stream_id = stream_id;
  record(std::move(e));
}

json::Value context_usage_row(const ContextUsageEntry& e, const InstanceLookup& instances,
                              const stream::StreamRegistry& registry) {
  // An empty lookup function would throw when called, so it is treated as finding no instance.
  const std::optional<InstanceCounters> instance =
      instances ? instances(e.backend, e.real_model) : std::optional<InstanceCounters>();
  json::Value progress = nullptr;
  // Progress is looked up by alias, not by the entry's stream id.
  if (auto p = registry.prefill_progress(e.claude_alias)) {
    progress = json::Value{{"tokens_done", p->first}, {"tokens_total", p->second}};
  }
  json::Value row = json::Value::object();
  row["backend"] = e.backend;
  row["calibration_age_ms"] = or_null(e.calibration_age_ms);
  row["claude_alias"] = e.claude_alias;
  row["client_label"] = e.client_label;
  row["compaction_threshold_pct"] = real_or_null(e.compaction_threshold_pct);
  row["context_length"] = e.context_length;
  row["count_basis"] = e.count_basis;
  row["dispatches_since_load"] = instance ? instance->dispatches_since_load : 0;
  row["eta_basis"] = e.eta_basis;
  row["eta_seconds_high"] = real_or_null(e.eta_seconds_high);
  row["eta_seconds_low"] = real_or_null(e.eta_seconds_low);
  row["in_flight_since_ms"] = or_null(e.in_flight_since_ms);
  row["input_tokens"] = e.input_tokens;
  // Without an instance this is false even though dispatches_since_load shows 0. With one, the
  // counts 0, 1 and 2 are cold.
  row["is_cold_start"] = instance && instance->dispatches_since_load < 3;
  row["load_generation"] = instance ? instance->load_generation : 0;
  row["pct_of_ceiling"] = real_or_null(e.pct_of_ceiling);
  row["prefill_progress"] = std::move(progress);
  row["real_model"] = e.real_model;
  row["requests_in_conversation"] = e.requests_in_conversation;
  row["stream_id"] = or_null(e.stream_id);
  row["updated_at_ms"] = e.updated_at_ms;
  return row;
}

json::Value context_usage_rows(const ContextUsageTracker& tracker, const InstanceLookup& instances,
                               const stream::StreamRegistry& registry) {
  json::Value rows = json::Value::array();
  for (const auto& e : tracker.recent()) rows.push_back(context_usage_row(e, instances, registry));
  return rows;
}

}  // namespace zv::finalize
