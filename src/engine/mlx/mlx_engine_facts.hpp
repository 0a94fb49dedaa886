#pragma once
// What finalization asks of the MLX engine about a serving instance (its load counters, its prefill witness, its
// stderr tail and the prefill figures the tail reports) and the count of requests it finished since its load.
// Questions about the other engine go on to the facts it was given.

#include <memory>

#include "finalize/finalize_hooks.hpp"

namespace zv::engine::mlx {

class MlxServerManager;

class MlxEngineFacts final : public finalize::EngineFacts {
 public:
  MlxEngineFacts(std::shared_ptr<MlxServerManager> manager, std::shared_ptr<finalize::EngineFacts> others);

  std::optional<finalize::InstanceFacts> instance(context::EngineId engine, const std::string& model_id) override;
  std::optional<finalize::CalibrationFit> calibration(context::EngineId engine, const std::string& model_id,
                                                      std::optional<std::uint64_t> n_ctx_per_slot) override;
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId engine,
                                                                const std::string& model_id) override;
  std::optional<finalize::StderrSnapshot> stderr_tail(context::EngineId engine, const std::string& model_id) override;
  boost::asio::awaitable<void> catch_up_stderr(context::EngineId engine, const std::string& model_id) override;
  std::optional<finalize::PrefillTiming> prefill_timing(context::EngineId engine,
                                                        const std::vector<std::string>& lines) override;
  std::optional<finalize::PrefillSample> newest_prefill_sample(context::EngineId engine,
                                                               const std::string& model_id) override;
  void record_dispatch(context::EngineId engine, const std::string& model_id) override;

 private:
  std::shared_ptr<MlxServerManager> manager_;
  std::shared_ptr<finalize::EngineFacts> others_;
};

}  // namespace zv::engine::mlx
