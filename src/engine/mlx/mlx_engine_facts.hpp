#pragma once
// What finalization asks of the MLX engine about a serving instance (its load counters, its usable calibration, its
// prefill witness, its stderr tail and the prefill figures the tail reports) and the count of requests it finished
// since its load. Questions about the other engine go on to the facts it was given.

#include <filesystem>
#include <memory>
#include <mutex>

#include "finalize/finalize_hooks.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "state/app_state.hpp"

namespace zv::engine::mlx {

class MlxServerManager;

class MlxEngineFacts final : public finalize::EngineFacts {
 public:
  MlxEngineFacts(std::shared_ptr<MlxServerManager> manager, std::shared_ptr<finalize::EngineFacts> others);

  std::optional<finalize::InstanceFacts> instance(context::EngineId engine, const std::string& model_id) override;
  // What the calibration is checked against; until then no calibration is offered.
  void attach(std::shared_ptr<const state::AppState> state, std::shared_ptr<log::LogStore> log,
              std::shared_ptr<const platform::MachineProbe> machine, std::filesystem::path python_env_base);
  std::optional<finalize::CalibrationFit> calibration(context::EngineId engine, const std::string& model_id,
                                                      std::optional<std::uint64_t> n_ctx_per_slot) override;
  std::string calibration_stale_reason(context::EngineId engine, const std::string& model_id) override;
  std::shared_ptr<const stream::PrefillWitness> prefill_witness(context::EngineId engine,
                                                                const std::string& model_id) override;
  std::optional<finalize::StderrSnapshot> stderr_tail(context::EngineId engine, const std::string& model_id) override;
  boost::asio::awaitable<void> catch_up_stderr(context::EngineId engine, const std::string& model_id) override;
  std::optional<finalize::PrefillTiming> prefill_timing(context::EngineId engine,
                                                        const std::vector<std::string>& lines) override;
  std::optional<finalize::PrefillSample> newest_prefill_sample(context::EngineId engine,
                                                               const std::string& model_id) override;
  void record_dispatch(context::EngineId engine, const std::string& model_id) override;

  // Where questions about the other engine go.
  const std::shared_ptr<finalize::EngineFacts>& others() const { return others_; }

 private:
  std::shared_ptr<MlxServerManager> manager_;
  std::shared_ptr<finalize::EngineFacts> others_;
  // What the calibration is checked against, as attached.
  struct Attached {
    std::shared_ptr<const state::AppState> state;
    std::shared_ptr<log::LogStore> log;
    std::shared_ptr<const platform::MachineProbe> machine;
    std::filesystem::path python_env_base;
  };
  Attached attached() const;

  mutable std::mutex attached_mutex_;
  Attached attached_;
};

}  // namespace zv::engine::mlx
