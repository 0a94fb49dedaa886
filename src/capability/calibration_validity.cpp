/*
 * Decides whether a stored calibration may be used now, and words the reason when it may not. For
 * each engine the present conditions are gathered into a provenance value and compared with the
 * one saved in the record. The llama.cpp path then checks the per-slot context, and the MLX path
 * checks the KV size derived from the weights directory. State is only read here, so a refused
 * record is withheld from the caller and not deleted.
 */
#include "capability/calibration_validity.hpp"

#include <fmt/format.h>

#include "calibration/kv_bytes_per_token.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::capability {

settings::CalibrationProvenance current_llama_conditions(const state::AppState& state,
                                                         const models::LlamaModelSpec& spec,
                                                         const LlamaConditionSources& sources) {
  settings::CalibrationProvenance current;
  // Both levels must be filled: a probe that has not run and one that found no build fall back
  // alike to the pinned tag, if the entry has one.
  if (sources.probed_build && *sources.probed_build) {
    current.engine_version = **sources.probed_build;
  } else if (spec.engine_build != nullptr) {
    current.engine_version = spec.engine_build->tag;
  }
  current.chip = sources.chip;
  // Without a signature function the field stays unset. The effective tuning is computed afresh,
  // so a changed setting shows up in the next comparison.
  if (sources.tuning_signature) {
    current.tuning_signature = sources.tuning_signature(settings::effective_llama_tuning_for_model(state, spec));
  }
  return current;
}

bool llama_calibration_applies(const calibration::LlamaCalibrationRecord& record,
                               const settings::CalibrationProvenance& current,
                               std::optional<std::uint64_t> required_ctx) {
  if (record.provenance && !settings::CalibrationProvenance::still_matches(*record.provenance, current)) return false;
  // Exact match, not a minimum: a record measured at 8192 per slot is refused for 4096 as well as
  // for 16384. Without a required context, a measurement at any size passes.
  return !required_ctx || *required_ctx == record.real_n_ctx_per_slot_at_measurement;
}

// For a caller that already holds the record: it is judged as passed in, and the state serves only
// to build the current conditions.
std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration_for(
    const state::AppState& state, const models::LlamaModelSpec& spec, const calibration::LlamaCalibrationRecord& record,
    const LlamaConditionSources& sources, std::optional<std::uint64_t> required_ctx) {
  if (!llama_calibration_applies(record, current_llama_conditions(state, spec, sources), required_ctx)) {
    return std::nullopt;
  }
  return record;
}

std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration(const state::AppState& state,
                                                                            const models::LlamaModelSpec& spec,
                                                                            const LlamaConditionSources& sources,
                                                                            std::optional<std::uint64_t> required_ctx) {
  auto record = state.get_llama_calibration(spec.id);
  if (!record) return std::nullopt;
  if (!llama_calibration_applies(*record, current_llama_conditions(state, spec, sources), required_ctx)) {
    return std::nullopt;
  }
  return record;
}

std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration_by_id(
    const state::AppState& state, std::string_view model_id, const LlamaConditionSources& sources,
    std::optional<std::uint64_t> required_ctx) {
  const models::LlamaModelSpec* spec = models::llama_catalog::find_spec(model_id);
  if (spec == nullptr) return std::nullopt;
  return usable_llama_calibration(state, *spec, sources, required_ctx);
}

std::string llama_calibration_mismatch_reason(const state::AppState& state, const models::LlamaModelSpec& spec,
                                              const calibration::LlamaCalibrationRecord& record,
                                              const LlamaConditionSources& sources) {
  if (record.provenance) {
    auto reason = settings::CalibrationProvenance::mismatch_reason(*record.provenance,
                                                                   current_llama_conditions(state, spec, sources));
    if (reason) return *std::move(reason);
  }
  // Reached when the record has no provenance or when no condition differs, as when only the
  // required context ruled it out.
  return std::string(settings::CalibrationProvenance::conditions_changed_reason());
}

std::filesystem::path mlx_weights_dir(const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec) {
  // parent_path drops the last component, so "/data/python-env" leads to "/data/models/<dir>". The
  // base must carry no trailing slash, or only that slash would be dropped. An entry without a
  // dir_name uses its id.
  return python_env_base.parent_path() / "models" / (spec.dir_name.empty() ? spec.id : spec.dir_name);
}

settings::CalibrationProvenance current_mlx_conditions(const state::AppState& state, std::string_view model_id,
                                                       const MlxConditionSources& sources) {
  settings::CalibrationProvenance current;
  // Without engine facts both the version and the tuning signature stay unset; the chip is filled
  // in either way.
  if (sources.engine != nullptr) {
    current.engine_version = sources.engine->installed_mlx_vlm_version(model_id);
    current.tuning_signature = settings::mlx_tuning_signature_live(state, *sources.engine, model_id);
  }
  current.chip = sources.chip;
  return current;
}

std::string mlx_calibration_mismatch_reason(const state::AppState& state, std::string_view model_id,
                                            const MlxConditionSources& sources) {
  // Looks the record up itself, unlike the llama.cpp counterpart; a model with no record gets the
  // general sentence.
  const auto record = state.get_mlx_calibration(model_id);
  if (record && record->provenance) {
    auto reason = settings::CalibrationProvenance::mismatch_reason(*record->provenance,
                                                                   current_mlx_conditions(state, model_id, sources));
    if (reason) return *std::move(reason);
  }
  return std::string(settings::CalibrationProvenance::conditions_changed_reason());
}

std::optional<calibration::MlxCalibrationRecord> usable_mlx_calibration(const state::AppState& state,
                                                                        log::LogStore& log, std::string_view model_id,
                                                                        const MlxConditionSources& sources) {
  auto record = state.get_mlx_calibration(model_id);
  if (!record) return std::nullopt;
  // Checked before the KV size, so a record that fails on conditions is refused without reading
  // config.json and without a log line.
  if (record->provenance && !settings::CalibrationProvenance::still_matches(
                                *record->provenance, current_mlx_conditions(state, model_id, sources))) {
    return std::nullopt;
  }
  const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(model_id);
  if (spec == nullptr) return record;
  const auto derived = calibration::kv_bytes_per_token(mlx_weights_dir(sources.python_env_base, *spec));
  // The ok() test must come first, since the value may be read only on success. A failed
  // derivation is no evidence against the record, so it is kept.
  if (!derived.ok() || *derived == record->kv_bytes_per_token) return record;

  const std::uint64_t stored = record->kv_bytes_per_token;
  // The model id is part of the key, so one model's notice does not silence another's.
  log.push_rate_limited(fmt::format("mlx_calibration_kv_discard:{}", model_id), KV_DISCARD_NOTICE_INTERVAL,
                        log::LogCategory::MlxCalibration, "warn", [&](std::uint64_t) {
                          return fmt::format(
                              "Discarded {}'s calibration: it stored kv_bytes_per_token={} but this build derives {} "
                              "from the model's own config. Re-run Calibrate for accurate context sizing.",
                              model_id, stored, *derived);
                        });
  return std::nullopt;
}

}  // namespace zv::capability
