/*
 * Answers questions about llama-server models from two sources: live instances held by the
 * manager, and stored calibrations read from the application state. The state and the machine
 * probe come later through attach, so a mutex guards those two pointers, and the calibration
 * lookups copy them under the lock and work on the copies. Calls that name another engine get an
 * empty answer or do nothing.
 */
#include "engine/llama/llama_engine_facts.hpp"

#include "capability/calibration_validity.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "models/llama_catalog.hpp"
#include "platform/machine_probe.hpp"
#include "state/app_state.hpp"

namespace zv::engine::llama {

std::optional<finalize::InstanceFacts> LlamaEngineFacts::instance(context::EngineId engine,
                                                                  const std::string& model_id) {
  if (engine != context::EngineId::LlamaCpp) return std::nullopt;
  // The instance is looked up on each call, so a model without one simply has no facts.
  const auto found = manager_->find_instance(model_id);
  if (!found) return std::nullopt;
  // The four values are copied inside one read_status call, so the caller gets a plain value and
  // no reference into the instance.
  return found->read_status([](const ServerStatus& status) {
    return finalize::InstanceFacts{status.real_n_ctx_per_slot, status.model_id, status.dispatches_since_load,
                                   status.load_generation};
  });
}

std::shared_ptr<const stream::PrefillWitness> LlamaEngineFacts::prefill_witness(context::EngineId engine,
                                                                                const std::string& model_id) {
  if (engine != context::EngineId::LlamaCpp) return nullptr;
  const auto found = manager_->find_instance(model_id);
  if (!found) return nullptr;
  // The function is passed along so that the instance can build the witness from its own stderr
  // tail; this class keeps none itself.
  return found->prefill_witness(llama_prefill_witness);
}

// Meant to run at start-up, once the state exists. Calling it again replaces both pointers, while
// lookups already under way keep the objects they copied.
void LlamaEngineFacts::attach(std::shared_ptr<const state::AppState> state,
                              std::shared_ptr<const platform::MachineProbe> machine) {
  std::lock_guard lock(attached_mutex_);
  state_ = std::move(state);
  machine_ = std::move(machine);
}

std::optional<finalize::CalibrationFit> LlamaEngineFacts::calibration(context::EngineId engine,
                                                                      const std::string& model_id,
                                                                      std::optional<std::uint64_t> n_ctx_per_slot) {
  if (engine != context::EngineId::LlamaCpp) return std::nullopt;
  std::shared_ptr<const state::AppState> state;
  std::shared_ptr<const platform::MachineProbe> machine;
  {
    // The lock covers just the copying. The shared pointers keep both objects alive during the
    // lookup, which then runs without blocking attach or other readers.
    std::lock_guard lock(attached_mutex_);
    state = state_;
    machine = machine_;
  }
  // Nothing is attached yet. A missing machine is no reason to stop, because the conditions can be
  // read without one.
  if (!state) return std::nullopt;
  const auto record = capability::usable_llama_calibration_by_id(
      *state, model_id, cached_llama_conditions(machine.get()), n_ctx_per_slot);
  if (!record) return std::nullopt;
  return finalize::CalibrationFit{record->measured_at_ms, record->prefill_fit.a, record->prefill_fit.b,
                                  record->decode_tok_s_mean};
}

// An empty text covers several cases: another engine, no state attached, an unknown model or no
// stored calibration. It therefore does not prove that a usable calibration exists.
std::string LlamaEngineFacts::calibration_stale_reason(context::EngineId engine, const std::string& model_id) {
  if (engine != context::EngineId::LlamaCpp) return {};
  std::shared_ptr<const state::AppState> state;
  std::shared_ptr<const platform::MachineProbe> machine;
  {
    std::lock_guard lock(attached_mutex_);
    state = state_;
    machine = machine_;
  }
  const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(model_id);
  if (!state || spec == nullptr) return {};
  // Reads the stored record directly and not through the usable-calibration lookup, since the
  // question here is why a record that exists does not fit.
  const auto record = state->get_llama_calibration(spec->id);
  if (!record) return {};
  return capability::llama_calibration_mismatch_reason(*state, *spec, *record, cached_llama_conditions(machine.get()));
}

// Forwards the count to the manager; dispatches of other engines are ignored.
void LlamaEngineFacts::record_dispatch(context::EngineId engine, const std::string& model_id) {
  if (engine == context::EngineId::LlamaCpp) manager_->record_dispatch(model_id);
}

}  // namespace zv::engine::llama
