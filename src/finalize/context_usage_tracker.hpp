#pragma once
// How full each model's context window was at each client's last request: at most 24 readings, one per
// (backend, real model, client label), newest last, each measured, estimated or taken from the engine's prefill
// progress, with an in-flight marker while its request runs. Shown on the dashboard, read by eviction.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "util/clock.hpp"

namespace zv::stream {
class StreamRegistry;
}

namespace zv::finalize {

// The expected duration of a cold model's first prefill, from its calibration.
struct ColdStartEta {
  std::optional<double> eta_seconds_low;
  std::optional<double> eta_seconds_high;
  std::optional<std::uint64_t> calibration_age_ms;
  std::string basis = "none";  // "calibrated", "degenerate" or "none"
};

struct ContextUsageEntry {
  std::string backend;  // "llama_cpp" or "mlx"
  std::string real_model;
  std::string client_label;
  std::string claude_alias;
  std::string conversation_fingerprint;
  std::uint64_t input_tokens = 0;
  std::uint64_t context_length = 0;
  double pct_of_ceiling = 0;
  std::optional<double> compaction_threshold_pct;
  std::string count_basis = "measured";  // "measured", "estimated" or "progress"
  std::optional<double> eta_seconds_low;
  std::optional<double> eta_seconds_high;
  std::optional<std::uint64_t> calibration_age_ms;
  std::string eta_basis = "none";
  std::optional<std::uint64_t> in_flight_since_ms;
  std::optional<std::uint64_t> stream_id;
  std::uint64_t updated_at_ms = 0;
  std::uint64_t requests_in_conversation = 0;
};

// Where compaction starts on a window of `context_length` tokens, as a percentage of it; none for a zero window
// or a model neither catalog holds.
std::optional<double> compaction_threshold_pct(const std::string& backend, const std::string& real_model,
                                               std::uint64_t context_length);

class ContextUsageTracker {
 public:
  static constexpr std::size_t kMaxEntries = 24;

  explicit ContextUsageTracker(std::shared_ptr<const Clock> clock = system_clock());

  void record(ContextUsageEntry entry);
  void clear_in_flight(const std::string& backend, const std::string& real_model, const std::string& client_label);
  void update_in_flight_progress(const std::string& backend, const std::string& real_model,
                                 const std::string& client_label, std::uint64_t input_tokens, const std::string& basis,
                                 std::uint64_t now_ms);
  // Newest first.
  std::vector<ContextUsageEntry> recent() const;

  // A measured reading.
  void record_context_usage(std::uint64_t input_tokens, std::uint64_t context_length, const std::string& backend,
                            const std::string& real_model, const std::string& client_label, const ColdStartEta& eta,
                            const std::string& claude_alias, const std::string& conversation_fingerprint);
  // A reading of a request still running, from the gateway's own estimate.
  void record_context_usage_in_flight(std::uint64_t estimated_tokens, std::uint64_t context_length,
                                      const std::string& backend, const std::string& real_model,
                                      const std::string& client_label, const ColdStartEta& eta,
                                      const std::string& claude_alias, std::uint64_t stream_id,
                                      const std::string& conversation_fingerprint);

 private:
  ContextUsageEntry build(std::uint64_t input_tokens, std::uint64_t context_length, const std::string& backend,
                          const std::string& real_model, const std::string& client_label, const ColdStartEta& eta,
                          const std::string& claude_alias, const std::string& conversation_fingerprint) const;

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<ContextUsageEntry> entries_;  // oldest first
};

// The serving instance's counters of a row, when an instance was found.
struct InstanceCounters {
  std::uint64_t dispatches_since_load = 0;
  std::uint64_t load_generation = 0;
};
// (backend, real model) -> the serving instance's counters, or none.
using InstanceLookup = std::function<std::optional<InstanceCounters>(const std::string&, const std::string&)>;

// The dashboard row of one entry: 21 keys in byte order.
json::Value context_usage_row(const ContextUsageEntry& entry, const InstanceLookup& instances,
                              const stream::StreamRegistry& registry);
// Every entry's row, newest first.
json::Value context_usage_rows(const ContextUsageTracker& tracker, const InstanceLookup& instances,
                               const stream::StreamRegistry& registry);

}  // namespace zv::finalize
