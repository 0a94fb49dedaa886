/*
 * Lays a model preset's tuning over a copy of the global one, member by member. Presence decides,
 * not the value, so a preset holding false or 0 still wins; members without a line here stay
 * global.
 */
#include "settings/engine_facts.hpp"

namespace zv::settings {

LlamaTuning effective_llama_tuning(const LlamaTuning& global, const std::optional<models::TuningOverride>& preset) {
  LlamaTuning tuning = global;
  if (!preset) return tuning;
  if (preset->llama_flash_attn) tuning.llama_flash_attn = *preset->llama_flash_attn;
  if (preset->llama_cache_type_k) tuning.llama_cache_type_k = *preset->llama_cache_type_k;
  if (preset->llama_cache_type_v) tuning.llama_cache_type_v = *preset->llama_cache_type_v;
  if (preset->llama_spec_type) tuning.llama_spec_type = *preset->llama_spec_type;
  if (preset->swa_full) tuning.swa_full = *preset->swa_full;
  if (preset->llama_spec_draft_n_max) tuning.llama_spec_draft_n_max = *preset->llama_spec_draft_n_max;
  return tuning;
}

}  // namespace zv::settings
