/*
 * Estimates what it would cost to evict a running local model, in re-prefill time, recency and
 * reload time, and picks the cheapest candidate. Candidates come from asking both engines what is
 * running and matching the rows to the catalogs; pinned, busy or calibrating models are then
 * filtered out. Scoring reads the shared signals, the reload costs and the guard settings, and
 * changes none of them itself. Stopping a model is a separate step that reports whether the model
 * is really down.
 */
#include "residency/eviction.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/tool_text.hpp"
#include "settings/calibration_provenance.hpp"
#include "state/app_state.hpp"

namespace zv::residency {

namespace asio = boost::asio;

// Text for the basis that scoring stored beside the re-prefill estimate. `reason` is used only for
// a stale calibration, so the other kinds may leave it empty.
std::string ReprefillBasis::describe() const {
  switch (kind) {
    case Kind::calibrated: return "calibrated";
    case Kind::no_calibration:
      return "ESTIMATED (no per-model calibration yet \u2014 using the measured ~1.556ms/token fallback rate)";
    case Kind::stale:
      return fmt::format(
          "ESTIMATED (this model IS calibrated, but that measurement no longer applies: {} \u2014 re-run calibration "
          "to restore it; using the measured ~1.556ms/token fallback rate)",
          reason);
    case Kind::unusable_curve:
      return "ESTIMATED (a calibration exists but its curve is unusable \u2014 using the measured ~1.556ms/token "
             "fallback rate)";
  }
  return "calibrated";
}

namespace {

// Linear estimate: at 2 ms per token, 10,000 tokens would take 20 seconds. A candidate without a
// known architecture gets the non-dense rate.
double fallback_reprefill_secs(const EvictionCandidate& candidate, std::uint64_t tokens) {
  const bool dense = candidate.architecture && candidate.architecture->kind == models::Architecture::Kind::dense;
  const double ms_per_token = dense ? kDenseFallbackMsPerToken : kOtherFallbackMsPerToken;
  return static_cast<double>(tokens) * ms_per_token / 1000.0;
}

// The IEEE-754 total order of two doubles, as a key: negative values reversed, NaN at the ends.
std::int64_t total_order_key(double value) {
  // Copying the bytes reads the bit pattern without breaking the aliasing rules. Flipping every
  // bit but the sign turns the order of negative values round: -2.0 gets a smaller key than -1.0,
  // and -0.0 gets -1, just below the 0 of +0.0.
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

// Without a recorded conversation size the re-prefill part and its basis keep their defaults;
// recency and reload are still scored. `inputs.signals` and `inputs.reload_costs` are dereferenced
// unchecked, so both must be set.
EvictionScore score_eviction_candidate(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                       const EvictionCandidate& candidate) {
  EvictionScore score;
  const ResidencySignals& signals = *inputs.signals;

  // Re-prefill of the largest recent conversation.
  if (auto tokens = signals.largest_recent_input_tokens(candidate.engine, candidate.engine_model_name)) {
    const CalibrationCurve curve = signals.calibration(*ctx.state, candidate.engine, candidate.model_id);
    // Cleared only by a curve that gives a real estimate, so every other outcome ends at the
    // fallback rate while the basis records why.
    bool fallback = true;
    switch (curve.kind) {
      case CalibrationCurve::Kind::none_stored:
        score.reprefill_basis.kind = ReprefillBasis::Kind::no_calibration;
        break;
      case CalibrationCurve::Kind::stale:
        score.reprefill_basis.kind = ReprefillBasis::Kind::stale;
        score.reprefill_basis.reason = curve.stale_reason.empty()
                                           ? std::string(settings::CalibrationProvenance::conditions_changed_reason())
                                           : curve.stale_reason;
        break;
      case CalibrationCurve::Kind::usable:
        // Both coefficients must be positive; a NaN fails the test too. The estimate is a power
        // law: a = 0.0005 and b = 1.25 at 10,000 tokens give 0.0005 × 100,000 = 50 seconds.
        if (curve.a > 0 && curve.b > 0) {
          score.reprefill_secs = curve.a * std::pow(static_cast<double>(*tokens), curve.b);
          score.reprefill_basis.kind = ReprefillBasis::Kind::calibrated;
          fallback = false;
        } else {
          score.reprefill_basis.kind = ReprefillBasis::Kind::unusable_curve;
        }
        break;
    }
    if (fallback) score.reprefill_secs = fallback_reprefill_secs(candidate, *tokens);
  }

  // Recency: a model used within the idle-unload window is plausibly mid-conversation.
  const std::uint64_t idle = ctx.state->get_guard_settings().idle_unload_secs;
  std::optional<std::chrono::steady_clock::time_point> last = signals.last_dispatch(candidate.claude_alias);
  // The later of the last dispatch and the candidate's own activity counts. With neither known,
  // the model is scored as if recently used.
  if (candidate.activity_instant && (!last || *candidate.activity_instant > *last)) last = candidate.activity_instant;
  if (!last) {
    score.recency_penalty = kRecencyPenalty;
  } else {
    const double elapsed = std::chrono::duration<double>(ctx.clock->now_monotonic() - *last).count();
    // A step, not a slope: with a window of 600 seconds, 599 seconds idle takes the full penalty
    // and 600 takes none. A window of 0 lifts it for any model whose last use is known.
    score.recency_penalty = elapsed >= static_cast<double>(idle) ? 0.0 : kRecencyPenalty;
  }

  // Reload.
  score.reload_secs =
      inputs.reload_costs->get(candidate.engine, candidate.model_id)
          .value_or(candidate.engine == context::EngineId::Mlx ? kDefaultMlxReloadSecs : kDefaultLlamaReloadSecs);
  return score;
}

// `candidates` must not be empty, since the first one is scored unconditionally. The strict
// comparison keeps the earlier candidate on a tie, and comparing keys gives NaN totals a fixed
// place, where a plain `<` would make the result depend on the order.
std::pair<std::size_t, EvictionScore> pick_eviction_candidate(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                                              const std::vector<EvictionCandidate>& candidates) {
  std::size_t best = 0;
  EvictionScore best_score = score_eviction_candidate(ctx, inputs, candidates.front());
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    EvictionScore score = score_eviction_candidate(ctx, inputs, candidates[i]);
    if (total_order_key(score.total()) < total_order_key(best_score.total())) {
      best = i;
      best_score = std::move(score);
    }
  }
  return {best, std::move(best_score)};
}

namespace {

template <class Drafter>
std::uint64_t catalog_ram(std::uint64_t required, const std::optional<Drafter>& drafter) {
  // A drafter's memory counts along with its model's; without one, nothing is added.
  return platform::saturating_add(required, drafter ? drafter->required_ram_bytes : 0);
}

}  // namespace

// Running models without a catalog entry are skipped, so they never become candidates.
// `activity_instant` is left empty here and filled in by all_evictable_local_candidates.
asio::awaitable<std::vector<EvictionCandidate>> running_catalog_models(context::AppCtx& ctx) {
  std::vector<EvictionCandidate> out;
  const engine::EngineSet& engines = *ctx.services.engines;
  const std::vector<models::Model> mlx_rows = co_await engines.mlx.runtime->running_models(ctx);
  for (const auto& row : mlx_rows) {
    const models::MlxModelSpec* spec = models::mlx_catalog::find_spec_by_relative_path(row.name);
    if (!spec) continue;
    // The last value is the name under which the signals are looked up: the directory under
    // "models/" for MLX, the plain catalog id for llama.cpp.
    out.push_back(EvictionCandidate{context::EngineId::Mlx, spec->id, spec->display_name, spec->claude_alias,
                                    catalog_ram(spec->required_ram_bytes, spec->drafter), spec->architecture,
                                    std::nullopt, "models/" + spec->dir_name});
  }
  const std::vector<models::Model> llama_rows = co_await engines.llama.runtime->running_models(ctx);
  for (const auto& row : llama_rows) {
    const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(row.name);
    if (!spec) continue;
    out.push_back(EvictionCandidate{context::EngineId::LlamaCpp, spec->id, spec->display_name, spec->claude_alias,
                                    catalog_ram(spec->required_ram_bytes, spec->drafter), spec->architecture,
                                    std::nullopt, spec->id});
  }
  co_return out;
}

bool eviction_candidate_is_eligible(context::AppCtx& ctx, const ResidencyInputs& inputs,
                                    const EvictionCandidate& candidate) {
  if (ctx.state->is_pinned(candidate.claude_alias)) return false;
  const ResidencySignals& signals = *inputs.signals;
  if (signals.in_flight(candidate.engine_model_name) != 0) return false;
  // Side calls of a llama.cpp model are counted under a name of their own: model "x" is idle only
  // when both "x" and "x:sidecall" have nothing in flight.
  if (candidate.engine == context::EngineId::LlamaCpp &&
      signals.in_flight(candidate.engine_model_name + ":sidecall") != 0) {
    return false;
  }
  return !signals.is_calibrating(candidate.engine, candidate.model_id);
}

asio::awaitable<std::vector<EvictionCandidate>> all_evictable_local_candidates(context::AppCtx& ctx,
                                                                               const ResidencyInputs& inputs) {
  std::vector<EvictionCandidate> running = co_await running_catalog_models(ctx);
  std::vector<EvictionCandidate> out;
  // Eligibility is checked after the engines have answered, with no suspension between the checks
  // and the return. A later await by the caller can let a request start, so the list is only a
  // snapshot.
  for (auto& candidate : running) {
    candidate.activity_instant = inputs.signals->activity_instant(candidate.engine, candidate.model_id);
    if (eviction_candidate_is_eligible(ctx, inputs, candidate)) out.push_back(std::move(candidate));
  }
  co_return out;
}

// The result rests on a status asked for after the stop: still running or starting gives false,
// any other state true. `candidate` is held by reference across both awaits and must outlive them.
asio::awaitable<bool> stop_and_confirm(context::AppCtx& ctx, const EvictionCandidate& candidate) {
  const auto& runtime = ctx.services.engines->of(candidate.engine).runtime;
  co_await runtime->stop(ctx, candidate.model_id);
  const engine::InstanceStatus status = co_await runtime->status(ctx, candidate.model_id);
  co_return status.state != settings::ServerState::running&& status.state != settings::ServerState::starting;
}

}  // namespace zv::residency
