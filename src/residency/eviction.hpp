#pragma once
// Which resident model to stop when memory must be freed: the one cheapest to bring back. Its cost is the time
// its users will pay later, in seconds: prefilling its largest recent conversation again, loading it again, and a
// large penalty while it was used within the idle-unload window.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/engine_id.hpp"
#include "models/provider_shared.hpp"
#include "residency/reload_cost.hpp"
#include "residency/residency_signals.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::residency {

// What residency decisions read besides the application context; the signals are always given.
struct ResidencyInputs {
  std::shared_ptr<ReloadCostTracker> reload_costs = std::make_shared<ReloadCostTracker>();
  std::shared_ptr<const ResidencySignals> signals;
};

// A running catalog model that could be stopped to make room.
struct EvictionCandidate {
  context::EngineId engine = context::EngineId::LlamaCpp;
  std::string model_id;  // the catalog id
  std::string display_name;
  std::string claude_alias;
  std::uint64_t catalog_ram = 0;  // the catalog entry's RAM plus its drafter's
  std::optional<models::Architecture> architecture;
  std::optional<std::chrono::steady_clock::time_point> activity_instant;
  std::string engine_model_name;  // the catalog id for the RIZE Viraro, "models/" + directory for MLX
};

// How a re-prefill estimate was obtained.
struct ReprefillBasis {
  enum class Kind { calibrated, no_calibration, stale, unusable_curve };
  Kind kind = Kind::calibrated;
  std::string reason;  // stale only

  // The text the eviction lines quote.
  std::string describe() const;
};

struct EvictionScore {
  ReprefillBasis reprefill_basis;
  double reload_secs = 0;
  double reprefill_secs = 0;
  double recency_penalty = 0;
  double total() const { return (reload_secs + reprefill_secs) + recency_penalty; }
};

inline constexpr double kRecencyPenalty = 100000.0;
inline constexpr double kDenseFallbackMsPerToken = 1000.0 / 91.0;
inline constexpr double kOtherFallbackMsPerToken = 1.556;
inline constexpr double kDefaultLlamaReloadSecs = 2.85;
inline constexpr double kDefaultMlxReloadSecs = 4.8;

EvictionScore score_eviction_candidate(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                       const EvictionCandidate& candidate);
// The candidate with the lowest total (IEEE total order); the earlier one on a tie. `candidates` is not empty.
std::pair<std::size_t, EvictionScore> pick_eviction_candidate(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                                              const std::vector<EvictionCandidate>& candidates);

// Every running model with a catalog entry, MLX first, in each engine's listing order.
boost::asio::awaitable<std::vector<EvictionCandidate>> running_catalog_models(context::AppCtx& ctx);
// Unpinned, nothing in flight (a RIZE Viraro model's side-call key included), not calibrating.
bool eviction_candidate_is_eligible(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                    const EvictionCandidate& candidate);
boost::asio::awaitable<std::vector<EvictionCandidate>> all_evictable_local_candidates(context::AppCtx& ctx,
                                                                                      const ResidencyInputs& inputs);
// Stops the model on its engine; true when the engine then reports it neither running nor starting.
boost::asio::awaitable<bool> stop_and_confirm(context::AppCtx& ctx, const EvictionCandidate& candidate);

}  // namespace zv::residency
