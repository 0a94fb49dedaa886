#pragma once
// The recurring system-and-tools shapes of requests, per engine and model: at most 20, each kept two hours from
// its last observation. A shape seen twice is recurring (reported once, so the state file remembers it across
// restarts) and may be claimed once per engine load generation for priming.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "state/app_state.hpp"
#include "util/clock.hpp"

namespace zv::compaction {

struct PrimeCandidate {
  std::optional<json::Value> system;
  std::optional<json::Value> tools;
  std::uint64_t fingerprint = 0;
};

struct InvariantPrefixEntry {
  std::string engine;  // "llama_cpp" or "mlx"
  std::string model;
  std::uint64_t fingerprint = 0;
  std::optional<std::uint64_t> primed_for_load;
  std::optional<json::Value> system;
  std::optional<json::Value> tools;
  std::uint32_t seen_count = 0;
  bool bodies_known = false;
  std::chrono::steady_clock::time_point last_seen;
};

class InvariantPrefixCache {
 public:
  static constexpr std::size_t kCapacity = 20;
  static constexpr std::chrono::seconds kMaxAge{7200};

  explicit InvariantPrefixCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Records one request's shape; true when it just became recurring (to be reported to the state file).
  bool observe(const std::string& engine, const std::string& model, std::uint64_t fingerprint,
               const std::optional<json::Value>& system, const std::optional<json::Value>& tools);
  // Shapes the state file remembers, as unobserved entries (count 1, no bodies).
  void seed_from_persisted(std::vector<state::RecurringPrefix> shapes);
  std::optional<PrimeCandidate> claim_prime_candidate(const std::string& engine, const std::string& model,
                                                      std::uint64_t load_generation);
  void mark_primed(const std::string& engine, const std::string& model, std::uint64_t fingerprint,
                   std::uint64_t load_generation);

  // The entries, oldest first (for tests and diagnostics).
  std::vector<InvariantPrefixEntry> entries() const;

 private:
  void sweep_by_age(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<InvariantPrefixEntry> entries_;  // least recently observed or seeded first
};

}  // namespace zv::compaction
