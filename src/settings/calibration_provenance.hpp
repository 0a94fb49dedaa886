#pragma once
// The conditions a calibration was measured under (engine version, chip, tuning signature), the checks that tell
// whether a stored calibration still holds, the MLX tuning signatures and the tunings a model really starts with.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "settings/engine_facts.hpp"
#include "settings/guard_settings.hpp"
#include "settings/llama_tuning.hpp"
#include "settings/mlx_tuning.hpp"

namespace zv::settings {

// An absent member was not recorded; the checks skip a condition that either side did not record.
struct CalibrationProvenance {
  static constexpr std::string_view json_name = "CalibrationProvenance";

  std::optional<std::string> engine_version;
  std::optional<std::string> chip;
  std::optional<std::string> tuning_signature;

  static CalibrationProvenance from_json(const json::Object& o);

  static bool still_matches(const CalibrationProvenance& stored, const CalibrationProvenance& current);
  // The first condition that no longer holds, stored value first; none exactly when `still_matches`.
  static std::optional<std::string> mismatch_reason(const CalibrationProvenance& stored,
                                                    const CalibrationProvenance& current);
  // Shown for a calibration that carries no provenance at all.
  static std::string_view unverifiable_note();
  // Why a stored calibration does not apply when no changed condition can be named.
  static constexpr std::string_view conditions_changed_reason() {
    return "the conditions it was measured under have changed";
  }

  bool operator==(const CalibrationProvenance&) const = default;
};

// All three members, absent ones as null.
void write_json(json::Writer& w, const CalibrationProvenance& p);

// "b8500" -> "8500", "version: 8500 (1a2b3c4)" -> "8500"; none for anything else (MLX versions included).
std::optional<std::string> llama_build_number(std::string_view version);

// Whether two signatures describe the same tuning: an absent side always agrees; otherwise the white-space
// separated tokens must match position by position, with both spellings of the llama.cpp load mode made one.
bool same_tuning_signature(const std::optional<std::string>& stored, const std::optional<std::string>& current);

// "--no-mmap" -> "-lm none"; "--mlock" -> "-lm mlock", swallowing a "--no-mmap" right after it.
std::vector<std::string> normalize_llama_load_mode_tokens(const std::vector<std::string>& tokens);

// "kv_bits=<bits> scheme=<scheme> group=<n> start=<n>", then the extra tokens, then " speculative=<flag>" when
// the flag is given.
std::string mlx_tuning_signature_of(const MlxTuning& tuning, const std::vector<std::string>& extra_tokens,
                                    std::optional<bool> speculative);

// The configured signature of a model from its effective tuning, its spec (null when unknown) and the
// `mlx_speculative` guard setting.
std::string configured_mlx_tuning_signature(const MlxTuning& effective, const models::MlxModelSpec* spec,
                                            bool mlx_speculative);

// The live signature: what the running instance applied, or without one what a start would engage.
std::string live_mlx_tuning_signature(const MlxTuning& effective, const models::MlxModelSpec* spec,
                                      bool mlx_speculative, const MlxEngineFacts& engine, std::string_view model_id);

// The settings store as the effective tunings and signatures read it (AppState, or a stand-in in tests).
template <class S>
concept TuningSettingsSource = requires(const S& s, std::string_view id) {
  { s.get_guard_settings() } -> std::convertible_to<GuardSettings>;
  { s.get_llama_tuning() } -> std::convertible_to<LlamaTuning>;
  { s.get_llama_tuning_override(id) } -> std::convertible_to<std::optional<LlamaTuningPatch>>;
  { s.get_mlx_tuning() } -> std::convertible_to<MlxTuning>;
  { s.get_mlx_tuning_override(id) } -> std::convertible_to<std::optional<MlxTuningPatch>>;
};

// The global MLX tuning with the override stored under exactly `model_id` applied. Validates nothing.
template <TuningSettingsSource S>
MlxTuning effective_mlx_tuning(const S& state, std::string_view model_id) {
  MlxTuning global = state.get_mlx_tuning();
  std::optional<MlxTuningPatch> override_patch = state.get_mlx_tuning_override(model_id);
  if (!override_patch) return global;
  return apply_mlx_tuning_patch_unchecked(global, *override_patch);
}

// The global llama.cpp tuning, then the model's built-in preset, then the user's override for the model's catalog id.
// Validates nothing.
template <TuningSettingsSource S>
LlamaTuning effective_llama_tuning_for_model(const S& state, const models::LlamaModelSpec& spec) {
  LlamaTuning with_preset = effective_llama_tuning(state.get_llama_tuning(), spec.tuning_override);
  std::optional<LlamaTuningPatch> override_patch = state.get_llama_tuning_override(spec.id);
  if (!override_patch) return with_preset;
  return apply_llama_tuning_patch_unchecked(with_preset, *override_patch);
}

template <TuningSettingsSource S>
std::string mlx_tuning_signature(const S& state, std::string_view model_id) {
  const MlxTuning effective = effective_mlx_tuning(state, model_id);
  const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(model_id);
  return configured_mlx_tuning_signature(effective, spec, state.get_guard_settings().mlx_speculative);
}

template <TuningSettingsSource S>
std::string mlx_tuning_signature_live(const S& state, const MlxEngineFacts& engine, std::string_view model_id) {
  const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(model_id);
  const bool mlx_speculative = state.get_guard_settings().mlx_speculative;
  return live_mlx_tuning_signature(effective_mlx_tuning(state, model_id), spec, mlx_speculative, engine, model_id);
}

}  // namespace zv::settings
