#include "admission/residency_signals.hpp"

#include <limits>

#include "state/app_state.hpp"

namespace zv::admission {

CalibrationCurve UnwiredResidencySignals::calibration(const state::AppState& state, engine::EngineId engine,
                                                      std::string_view model_id) const {
  const std::optional<json::Value> record = engine == engine::EngineId::Mlx ? state.get_mlx_calibration(model_id)
                                                                            : state.get_llama_calibration(model_id);
  if (!record) return {};
  CalibrationCurve curve;
  curve.kind = CalibrationCurve::Kind::usable;
  curve.a = std::numeric_limits<double>::quiet_NaN();
  curve.b = std::numeric_limits<double>::quiet_NaN();
  if (record->is_object() && record->contains("prefill_fit") && (*record)["prefill_fit"].is_object()) {
    const json::Value& fit = (*record)["prefill_fit"];
    if (fit.contains("a") && fit["a"].is_number()) curve.a = fit["a"].get<double>();
    if (fit.contains("b") && fit["b"].is_number()) curve.b = fit["b"].get<double>();
  }
  return curve;
}

}  // namespace zv::admission
