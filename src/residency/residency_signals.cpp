#include "residency/residency_signals.hpp"

#include "admission/admission_services.hpp"
#include "calibration/calibrator.hpp"
#include "engine/local_engine.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "state/app_state.hpp"

namespace zv::residency {

CalibrationCurve UnwiredResidencySignals::calibration(const state::AppState& state, context::EngineId engine,
                                                      std::string_view model_id) const {
  // A stored record counts as usable here; whether it still matches the running build and tuning is the
  // calibration area's question.
  std::optional<calibration::PowerLawFit> fit;
  if (engine == context::EngineId::Mlx) {
    if (auto record = state.get_mlx_calibration(model_id)) fit = record->prefill_fit;
  } else if (auto record = state.get_llama_calibration(model_id)) {
    fit = record->prefill_fit;
  }
  if (!fit) return {};
  CalibrationCurve curve;
  curve.kind = CalibrationCurve::Kind::usable;
  curve.a = fit->a;
  curve.b = fit->b;
  return curve;
}

std::uint64_t ServiceResidencySignals::in_flight(std::string_view admission_key) const {
  return admission_->admission.in_flight_count(std::string(admission_key));
}

bool ServiceResidencySignals::is_calibrating(context::EngineId engine, std::string_view model_id) const {
  const auto& calibrations = engine == context::EngineId::Mlx ? mlx_calibrations_ : llama_calibrations_;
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
    if (entry.backend != context::engine_log_name(engine) || entry.real_model != engine_model_name) continue;
    if (!largest || entry.input_tokens > *largest) largest = entry.input_tokens;
  }
  return largest;
}

}  // namespace zv::residency
