#include "admission/residency_signals.hpp"

#include "state/app_state.hpp"

namespace zv::admission {

CalibrationCurve UnwiredResidencySignals::calibration(const state::AppState& state, engine::EngineId engine,
                                                      std::string_view model_id) const {
  // A stored record counts as usable here; whether it still matches the running build and tuning is the
  // calibration area's question.
  std::optional<calibration::PowerLawFit> fit;
  if (engine == engine::EngineId::Mlx) {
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

}  // namespace zv::admission
