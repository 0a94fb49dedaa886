#pragma once
// What finalization asks of the llama.cpp engine about a serving instance: its per-slot context and load
// counters, its prefill witness, the stored calibration while it still applies, and the count of requests it
// finished since its load. Stderr figures are not offered here: the stderr timings finalization reads are the MLX
// engine's.

#include <memory>
#include <mutex>

#include "finalize/finalize_hooks.hpp"

namespace zv::state {
class AppState;
}
namespace zv::platform {
class MachineProbe;
}

namespace zv::engine::llama {

class LlamaServerManager;

class LlamaEngineFacts final : public finalize::EngineFacts {
 public:
  explicit LlamaEngineFacts(std::shared_ptr<LlamaServerManager> manager) : manager_(std::move(manager)) {}

  std::optional<finalize::InstanceFacts> instance(context::EngineId engine, const std::string& model_id) override;
  // The settings store and the machine the calibration is checked against; until then no calibration is offered.
  void attach(std::shared_ptr<const state::AppState> state, std::shared_ptr<const platform::MachineProbe> machine);
  std::optional<finalize::CalibrationFit> calibration(context::EngineId engine, const std::string& model_id,
                                                      std::optional<std::uint64_t> n_ctx_per_slot) override;
  std::string calibration_stale_reason(context::EngineId engine, const std::string& model_id) override;
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId engine,
                                                                const std::string& model_id) override;
  std::optional<finalize::StderrSnapshot> stderr_tail(context::EngineId, const std::string&) override {
    return std::nullopt;
  }
  std::optional<finalize::PrefillTiming> prefill_timing(context::EngineId, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::optional<finalize::PrefillSample> newest_prefill_sample(context::EngineId, const std::string&) override {
    return std::nullopt;
  }
  void record_dispatch(context::EngineId engine, const std::string& model_id) override;

 private:
  std::shared_ptr<LlamaServerManager> manager_;
  std::mutex attached_mutex_;
  std::shared_ptr<const state::AppState> state_;
  std::shared_ptr<const platform::MachineProbe> machine_;
};

}  // namespace zv::engine::llama
