#include "engine/llama/llama_engine_facts.hpp"

#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_server_manager.hpp"

namespace zv::engine::llama {

std::optional<finalize::InstanceFacts> LlamaEngineFacts::instance(EngineId engine, const std::string& model_id) {
  if (engine != EngineId::LlamaCpp) return std::nullopt;
  const auto found = manager_->find_instance(model_id);
  if (!found) return std::nullopt;
  const ServerStatus status = found->status();
  return finalize::InstanceFacts{status.real_n_ctx_per_slot, status.model_id, status.dispatches_since_load,
                                 status.load_generation};
}

std::shared_ptr<const admission::PrefillWitness> LlamaEngineFacts::prefill_witness(EngineId engine,
                                                                                   const std::string& model_id) {
  if (engine != EngineId::LlamaCpp) return nullptr;
  const auto found = manager_->find_instance(model_id);
  if (!found) return nullptr;
  auto tail = found->stderr_tail();
  return tail ? llama_prefill_witness(std::move(tail)) : nullptr;
}

void LlamaEngineFacts::record_dispatch(EngineId engine, const std::string& model_id) {
  if (engine == EngineId::LlamaCpp) manager_->record_dispatch(model_id);
}

}  // namespace zv::engine::llama
