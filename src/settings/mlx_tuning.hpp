#pragma once
// The global launch tuning of the MLX engine (KV-cache quantisation and the DFlash2 drafter) and its partial form,
// which is both the tuning update body and the per-model override kept in the state file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "settings/guard_settings.hpp"

namespace zv::models {
class CatalogIndex;
}

namespace zv::settings {

inline constexpr std::array<std::string_view, 2> MLX_KV_QUANT_SCHEMES = {"uniform", "turboquant"};
inline constexpr std::array<double, 6> MLX_UNIFORM_KV_BITS = {2.0, 3.0, 4.0, 5.0, 6.0, 8.0};
inline constexpr std::array<std::uint32_t, 3> MLX_KV_GROUP_SIZES = {32, 64, 128};
inline constexpr std::array<std::uint32_t, 3> MLX_DFLASH_DRAFT_BITS = {0, 4, 8};

struct MlxTuning {
  static constexpr std::string_view json_name = "MlxTuning";

  double mlx_kv_bits = 0.0;  // 0: unquantised (fp16) KV cache; validation accepts nothing else
  std::string mlx_kv_quant_scheme = "uniform";
  std::uint32_t mlx_kv_group_size = 0;        // 0: the engine's own 64
  std::uint32_t mlx_quantized_kv_start = 0;   // 0: the engine's own 5000
  std::uint32_t mlx_dflash_block_tokens = 4;  // 0: the drafter checkpoint's own block size
  std::uint32_t mlx_dflash_draft_bits = 4;    // 0: the drafter's own bf16 weights

  // Absent members take their defaults; unknown keys are skipped; null, wrong types and repeats are errors.
  // Values are taken as stored, without validation.
  static MlxTuning from_json(const json::Object& o);

  // Every failing rule's message, in rule order; empty when the tuning is valid. A non-zero
  // `mlx_quantized_kv_start` is checked against the catalog-derived start bound.
  SettingsMessages validate() const;

  bool operator==(const MlxTuning&) const = default;
};

void write_json(json::Writer& w, const MlxTuning& t);

struct MlxTuningPatch {
  static constexpr std::string_view json_name = "MlxTuningPatch";

  std::optional<double> mlx_kv_bits;
  std::optional<std::string> mlx_kv_quant_scheme;
  std::optional<std::uint32_t> mlx_kv_group_size;
  std::optional<std::uint32_t> mlx_quantized_kv_start;
  std::optional<std::uint32_t> mlx_dflash_block_tokens;
  std::optional<std::uint32_t> mlx_dflash_draft_bits;

  // Refuses every key outside the 6 (listed in declaration order), wrong types and repeats; null means not set.
  static MlxTuningPatch from_json(const json::Object& o);

  bool operator==(const MlxTuningPatch&) const = default;
};

// Only the set members, in declaration order; an empty patch is "{}".
void write_json(json::Writer& w, const MlxTuningPatch& p);

// The largest context length among the built-in MLX models (a fetched catalog entry that replaces one counts with
// its own figure), never below 262144. Computed afresh at every call.
std::uint32_t mlx_quantized_kv_start_bound();
std::uint32_t mlx_quantized_kv_start_bound(const models::CatalogIndex& index);

// The bound rule itself over the models' context lengths (saturated to 32 bits).
std::uint32_t mlx_quantized_kv_start_bound_from(std::uint64_t largest_context_length);

// A copy of `base` with every member that `patch` sets replaced. Validates nothing.
MlxTuning apply_mlx_tuning_patch_unchecked(const MlxTuning& base, const MlxTuningPatch& patch);

// Merge first, then validate the merged record as a whole: a stored value that breaks a rule refuses any patch
// that leaves it alone.
Checked<MlxTuning> merge_and_validate_mlx_tuning_patch(const MlxTuning& base, const MlxTuningPatch& patch);

}  // namespace zv::settings
