#pragma once
// Whether a stored calibration still applies: it is used only while the conditions it was measured under (engine
// build, chip, the model's tuning) still hold, for llama.cpp also only at the per-slot context it was measured at,
// and for MLX only while its KV-cache bytes per token still agree with the model's config.json. A record that
// does not apply stays stored; it is simply not used.
//
// The current conditions are built from caches only (the build probe's cell, the detected chip), never by
// starting a probe: the caller reads those caches and passes their values.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "calibration/calibration_records.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "settings/calibration_provenance.hpp"
#include "settings/engine_facts.hpp"
#include "state/app_state.hpp"

namespace zv::capability {

// What the llama.cpp conditions are built from.
struct LlamaConditionSources {
  // The build probe's set-once cell: empty until the probe ran, then the build it found or none.
  std::optional<std::optional<std::string>> probed_build;
  // The raw brand text of the detected chip; none until detection finished or when no chip was recognised.
  std::optional<std::string> chip;
  // The engine's command-line tuning flags of a tuning, joined with single spaces.
  std::function<std::string(const settings::LlamaTuning&)> tuning_signature;
};

// Engine version: the probed build, else the catalog entry's pinned build tag; the chip as given; the signature of the
// tuning a load of this model starts from.
settings::CalibrationProvenance current_llama_conditions(const state::AppState& state,
                                                         const models::LlamaModelSpec& spec,
                                                         const LlamaConditionSources& sources);

// A record without provenance passes the conditions; a required context must equal the measured one.
bool llama_calibration_applies(const calibration::LlamaCalibrationRecord& record,
                               const settings::CalibrationProvenance& current,
                               std::optional<std::uint64_t> required_ctx);

std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration_for(
    const state::AppState& state, const models::LlamaModelSpec& spec, const calibration::LlamaCalibrationRecord& record,
    const LlamaConditionSources& sources, std::optional<std::uint64_t> required_ctx);
std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration(const state::AppState& state,
                                                                            const models::LlamaModelSpec& spec,
                                                                            const LlamaConditionSources& sources,
                                                                            std::optional<std::uint64_t> required_ctx);
// The catalog entry is found by catalog id; the record is looked up under the entry's own id.
std::optional<calibration::LlamaCalibrationRecord> usable_llama_calibration_by_id(
    const state::AppState& state, std::string_view model_id, const LlamaConditionSources& sources,
    std::optional<std::uint64_t> required_ctx);

// Why a record found unusable does not apply: the first changed condition, else the general sentence.
std::string llama_calibration_mismatch_reason(const state::AppState& state, const models::LlamaModelSpec& spec,
                                              const calibration::LlamaCalibrationRecord& record,
                                              const LlamaConditionSources& sources);

// What the MLX conditions and the KV-size check are built from.
struct MlxConditionSources {
  const settings::MlxEngineFacts* engine = nullptr;  // installed mlx-vlm version, live tuning signature
  std::optional<std::string> chip;
  std::filesystem::path python_env_base;  // "python-env" in the application-data directory
};

// How often the line announcing a discarded MLX calibration is written for one model: it would otherwise be
// written on every request.
inline constexpr std::chrono::minutes KV_DISCARD_NOTICE_INTERVAL{10};

// The model's weights directory: "models/<dir_name>" beside the Python environments.
std::filesystem::path mlx_weights_dir(const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec);

settings::CalibrationProvenance current_mlx_conditions(const state::AppState& state, std::string_view model_id,
                                                       const MlxConditionSources& sources);

// Why the model's stored record does not apply: its first changed condition, else the general sentence (a record
// without provenance, or one refused only for its KV size).
std::string mlx_calibration_mismatch_reason(const state::AppState& state, std::string_view model_id,
                                            const MlxConditionSources& sources);

// The stored record while its conditions hold and its KV bytes per token equal what config.json gives now. A
// config.json that cannot be read, or a model without a catalog spec, keeps the record. A changed KV size is
// announced in the Live Log (at most once per model per interval) and refuses the record.
std::optional<calibration::MlxCalibrationRecord> usable_mlx_calibration(const state::AppState& state,
                                                                        log::LogStore& log, std::string_view model_id,
                                                                        const MlxConditionSources& sources);

}  // namespace zv::capability
