#pragma once
// What model residency reads of the other subsystems when it decides which resident model may be stopped: the
// requests in flight per admission key, running calibrations, each model's last dispatch and the instant its
// engine last brought it up, the largest recent prompt per model, and the stored calibration curves with whether
// they still apply. Each comes from the subsystem that owns it, read by `ServiceResidencySignals`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/engine_id.hpp"

namespace zv::calibration {
class Calibrator;
}

namespace zv::engine {
struct EngineSet;
}
namespace zv::finalize {
class ContextUsageTracker;
class EngineFacts;
}  // namespace zv::finalize

namespace zv::state {
class AppState;
}

namespace zv::admission {
struct AdmissionServices;
}
namespace zv::context {
struct Services;
}

namespace zv::residency {

// A stored calibration as eviction scoring sees it.
struct CalibrationCurve {
  enum class Kind { none_stored, usable, stale };
  Kind kind = Kind::none_stored;
  double a = 0;  // usable: prefill seconds = a * tokens^b
  double b = 0;
  std::string stale_reason;  // stale: why the stored measurement no longer applies
};

class ResidencySignals {
 public:
  virtual ~ResidencySignals() = default;
  // Requests holding a permit of this per-model admission key.
  virtual std::uint64_t in_flight(std::string_view admission_key) const = 0;
  virtual bool is_calibrating(context::EngineId engine, std::string_view model_id) const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> last_dispatch(std::string_view claude_alias) const = 0;
  // When the engine last brought the model up (its running instant).
  virtual std::optional<std::chrono::steady_clock::time_point> activity_instant(context::EngineId engine,
                                                                                std::string_view model_id) const = 0;
  // The largest prompt of the recent context-usage readings of this engine-side model name.
  virtual std::optional<std::uint64_t> largest_recent_input_tokens(context::EngineId engine,
                                                                   std::string_view engine_model_name) const = 0;
  virtual CalibrationCurve calibration(const state::AppState& state, context::EngineId engine,
                                       std::string_view model_id) const = 0;
};

// The signals from their owners: per-model admission's in-flight counters and last dispatches, the engines' running
// instants and what they say of a stored calibration, the context-usage readings and each engine's calibration
// runs (none without its calibrator).
class ServiceResidencySignals final : public ResidencySignals {
 public:
  ServiceResidencySignals(std::shared_ptr<zv::admission::AdmissionServices> admission,
                          std::shared_ptr<engine::EngineSet> engines,
                          std::shared_ptr<finalize::ContextUsageTracker> context_usage,
                          std::shared_ptr<finalize::EngineFacts> engine_facts,
                          std::shared_ptr<const calibration::Calibrator> llama_calibrations = nullptr,
                          std::shared_ptr<const calibration::Calibrator> mlx_calibrations = nullptr)
      : admission_(std::move(admission)),
        engines_(std::move(engines)),
        context_usage_(std::move(context_usage)),
        engine_facts_(std::move(engine_facts)),
        llama_calibrations_(std::move(llama_calibrations)),
        mlx_calibrations_(std::move(mlx_calibrations)) {}

  std::uint64_t in_flight(std::string_view admission_key) const override;
  bool is_calibrating(context::EngineId engine, std::string_view model_id) const override;
  std::optional<std::chrono::steady_clock::time_point> last_dispatch(std::string_view claude_alias) const override;
  std::optional<std::chrono::steady_clock::time_point> activity_instant(context::EngineId engine,
                                                                        std::string_view model_id) const override;
  std::optional<std::uint64_t> largest_recent_input_tokens(context::EngineId engine,
                                                           std::string_view engine_model_name) const override;
  // None stored; usable, with the fit the engine hands out for it; or stale, with the engine's reason.
  CalibrationCurve calibration(const state::AppState& state, context::EngineId engine,
                               std::string_view model_id) const override;

  const std::shared_ptr<finalize::EngineFacts>& engine_facts() const { return engine_facts_; }

 private:
  std::shared_ptr<admission::AdmissionServices> admission_;
  std::shared_ptr<engine::EngineSet> engines_;
  std::shared_ptr<finalize::ContextUsageTracker> context_usage_;
  std::shared_ptr<finalize::EngineFacts> engine_facts_;
  std::shared_ptr<const calibration::Calibrator> llama_calibrations_;
  std::shared_ptr<const calibration::Calibrator> mlx_calibrations_;
};

// The signals of a gateway's own services: its admission, engines, context-usage readings and engine facts, with
// the calibration runs of both engines.
std::shared_ptr<const ResidencySignals> service_residency_signals(
    const context::Services& services, std::shared_ptr<const calibration::Calibrator> llama_calibrations,
    std::shared_ptr<const calibration::Calibrator> mlx_calibrations);

}  // namespace zv::residency
