#pragma once
// What finalization asks of the llama.cpp engine about a serving instance: its per-slot context and load
// counters, its prefill witness, and the count of requests it finished since its load. Calibration and stderr
// figures are not offered here: no calibration run stores records yet, and the stderr timings finalization reads
// are the MLX engine's.

#include <memory>

#include "finalize/finalize_hooks.hpp"

namespace zv::engine::llama {

class LlamaServerManager;

class LlamaEngineFacts final : public finalize::EngineFacts {
 public:
  explicit LlamaEngineFacts(std::shared_ptr<LlamaServerManager> manager) : manager_(std::move(manager)) {}

  std::optional<finalize::InstanceFacts> instance(EngineId engine, const std::string& model_id) override;
  std::optional<finalize::CalibrationFit> calibration(EngineId, const std::string&,
                                                      std::optional<std::uint64_t>) override {
    return std::nullopt;
  }
  std::shared_ptr<const admission::PrefillWitness> prefill_witness(EngineId engine,
                                                                   const std::string& model_id) override;
  std::optional<finalize::StderrSnapshot> stderr_tail(EngineId, const std::string&) override { return std::nullopt; }
  std::optional<finalize::PrefillTiming> prefill_timing(EngineId, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::optional<finalize::PrefillSample> newest_prefill_sample(EngineId, const std::string&) override {
    return std::nullopt;
  }
  void record_dispatch(EngineId engine, const std::string& model_id) override;

 private:
  std::shared_ptr<LlamaServerManager> manager_;
};

}  // namespace zv::engine::llama
