/*
 * Turns the live state of other subsystems into answers for eviction, reading each at the moment
 * of the call and keeping nothing between calls. Calibration is the one signal that joins two
 * sources: the app state says whether a curve is stored, the engine facts whether it still
 * applies.
 */
#include "residency/residency_signals.hpp"

#include "admission/admission_services.hpp"
#include "calibration/calibrator.hpp"
#include "context/services.hpp"
#include "engine/local_engine.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"
#include "state/app_state.hpp"

namespace zv::residency {

CalibrationCurve ServiceResidencySignals::calibration(const state::AppState& state, context::EngineId engine,
                                                      std::string_view model_id) const {
  // Only presence is read from the app state; the curve's numbers come from the engine facts
  // below. Without this check a model that was never calibrated would be reported as stale.
  const bool stored = engine == context::EngineId::Mlx ? state.get_mlx_calibration(model_id).has_value()
                                                       : state.get_llama_calibration(model_id).has_value();
  if (!stored) return {};
  const std::string id(model_id);
  CalibrationCurve curve;
  // Asked without a per-slot context: a stored fit is judged by the conditions it was measured under.
  if (auto fit = engine_facts_->calibration(engine, id, std::nullopt)) {
    curve.kind = CalibrationCurve::Kind::usable;
    curve.a = fit->a;
    // The fit's `p` is the curve's exponent: with a = 0.001 and b = 1, a prompt of 2000 tokens
    // takes 2 seconds to prefill.
    curve.b = fit->p;
  } else {
    curve.kind = CalibrationCurve::Kind::stale;
    curve.stale_reason = engine_facts_->calibration_stale_reason(engine, id);
  }
  return curve;
}

std::uint64_t ServiceResidencySignals::in_flight(std::string_view admission_key) const {
  return admission_->admission.in_flight_count(std::string(admission_key));
}

bool ServiceResidencySignals::is_calibrating(context::EngineId engine, std::string_view model_id) const {
  const auto& calibrations = engine == context::EngineId::Mlx ? mlx_calibrations_ : llama_calibrations_;
  // An engine without a calibrator has no runs to ask about, so a null pointer answers false.
  return calibrations && calibrations->is_calibrating(model_id);
}

std::optional<std::chrono::steady_clock::time_point> ServiceResidencySignals::last_dispatch(
    std::string_view claude_alias) const {
  return admission_->last_dispatch.last_dispatch_instant(std::string(claude_alias));
}

std::optional<std::chrono::steady_clock::time_point> ServiceResidencySignals::activity_instant(
    context::EngineId engine, std::string_view model_id) const {
  return engines_->of(engine).runtime->running_since(std::string(model_id));
}

std::optional<std::uint64_t> ServiceResidencySignals::largest_recent_input_tokens(
    context::EngineId engine, std::string_view engine_model_name) const {
  std::optional<std::uint64_t> largest;
  for (const auto& entry : context_usage_->recent()) {
    // Backend and model must both match, so an equal name under the other engine does not count.
    // Matching readings of 900, 4000 and 1200 give 4000; no match leaves the result empty rather
    // than 0.
    if (entry.backend != context::engine_log_name(engine) || entry.real_model != engine_model_name) continue;
    if (!largest || entry.input_tokens > *largest) largest = entry.input_tokens;
  }
  return largest;
}

std::shared_ptr<const ResidencySignals> service_residency_signals(
    const context::Services& services, std::shared_ptr<const calibration::Calibrator> llama_calibrations,
    std::shared_ptr<const calibration::Calibrator> mlx_calibrations) {
  return std::make_shared<ServiceResidencySignals>(services.admission, services.engines, services.context_usage,
                                                   services.engine_facts, std::move(llama_calibrations),
                                                   std::move(mlx_calibrations));
}

}  // namespace zv::residency
