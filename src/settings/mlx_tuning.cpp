#include "settings/mlx_tuning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "models/mlx_catalog.hpp"
#include "settings/llama_tuning.hpp"
#include "util/text.hpp"

namespace zv::settings {

namespace {

template <class F>
void for_each_mlx_member(F&& f) {
  using T = MlxTuning;
  using P = MlxTuningPatch;
  f("mlx_kv_bits", &T::mlx_kv_bits, &P::mlx_kv_bits);
  f("mlx_kv_quant_scheme", &T::mlx_kv_quant_scheme, &P::mlx_kv_quant_scheme);
  f("mlx_kv_group_size", &T::mlx_kv_group_size, &P::mlx_kv_group_size);
  f("mlx_quantized_kv_start", &T::mlx_quantized_kv_start, &P::mlx_quantized_kv_start);
  f("mlx_dflash_block_tokens", &T::mlx_dflash_block_tokens, &P::mlx_dflash_block_tokens);
  f("mlx_dflash_draft_bits", &T::mlx_dflash_draft_bits, &P::mlx_dflash_draft_bits);
}

template <class T, std::size_t N>
std::string list_text(const std::array<T, N>& values) {
  return util::debug_list(std::vector<T>(values.begin(), values.end()));
}

template <class T, std::size_t N>
bool contains(const std::array<T, N>& values, T v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// The first rule on a non-zero `mlx_kv_bits`: range, then granularity, then the uniform scheme's bit widths.
std::optional<std::string> check_kv_bits_shape(double bits, std::string_view scheme) {
  const std::string shown = util::display_f64(bits);
  if (bits < 1.0 || bits > 8.0) {
    return fmt::format("mlx_kv_bits must be 0 (unset, fp16 KV cache) or between {} and {} — got {}", 1, 8, shown);
  }
  if (std::abs(2.0 * bits - std::round(2.0 * bits)) > 0.000001) {
    return fmt::format(
        "mlx_kv_bits must be a whole number or a half-integer (e.g. 4 or 3.5) — mlx_vlm's own TurboQuant validation "
        "rejects any finer granularity — got {}",
        shown);
  }
  if (scheme != "turboquant" && bits == std::floor(bits) && !contains(MLX_UNIFORM_KV_BITS, bits)) {
    return fmt::format(
        "mlx_kv_bits {} with mlx_kv_quant_scheme \"uniform\" must be one of {} (mx.quantize's real affine-mode bit "
        "widths) — an out-of-set value would spawn successfully and only fail once a request crosses "
        "mlx_quantized_kv_start tokens",
        shown, list_text(MLX_UNIFORM_KV_BITS));
  }
  return std::nullopt;
}

template <class FindSpec>
std::uint32_t start_bound_over_catalog(FindSpec&& find_spec) {
  std::uint64_t largest = 0;
  for (const models::MlxModelSpec& row : models::MLX_CATALOG) {
    const models::MlxModelSpec* spec = find_spec(row.id);
    largest = std::max(largest, spec != nullptr ? spec->context_length : row.context_length);
  }
  return mlx_quantized_kv_start_bound_from(largest);
}

}  // namespace

MlxTuning MlxTuning::from_json(const json::Object& o) {
  MlxTuning t;
  for_each_mlx_member([&](std::string_view key, auto member, auto) {
    using V = std::remove_reference_t<decltype(t.*member)>;
    t.*member = o.value_or<V>(key, t.*member);
  });
  return t;
}

void write_json(json::Writer& w, const MlxTuning& t) {
  w.begin_object();
  for_each_mlx_member([&](std::string_view key, auto member, auto) { w.field(key, t.*member); });
  w.end_object();
}

MlxTuningPatch MlxTuningPatch::from_json(const json::Object& o) {
  std::vector<std::string_view> keys;
  for_each_mlx_member([&](std::string_view key, auto, auto) { keys.push_back(key); });
  o.refuse_unknown(keys);
  MlxTuningPatch p;
  for_each_mlx_member([&](std::string_view key, auto, auto patch_member) {
    using V = typename std::remove_reference_t<decltype(p.*patch_member)>::value_type;
    p.*patch_member = o.optional<V>(key);
  });
  return p;
}

void write_json(json::Writer& w, const MlxTuningPatch& p) {
  w.begin_object();
  for_each_mlx_member([&](std::string_view key, auto, auto patch_member) {
    if (const auto& v = p.*patch_member) w.field(key, *v);
  });
  w.end_object();
}

std::uint32_t mlx_quantized_kv_start_bound_from(std::uint64_t largest_context_length) {
  constexpr std::uint32_t kFloor = 262144;
  const auto largest = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(largest_context_length, std::numeric_limits<std::uint32_t>::max()));
  return std::max(largest, kFloor);
}

std::uint32_t mlx_quantized_kv_start_bound() {
  return start_bound_over_catalog([](std::string_view id) { return models::mlx_catalog::find_spec(id); });
}

std::uint32_t mlx_quantized_kv_start_bound(const models::CatalogIndex& index) {
  return start_bound_over_catalog([&](std::string_view id) { return models::mlx_catalog::find_spec(index, id); });
}

SettingsMessages MlxTuning::validate() const {
  SettingsMessages out;
  auto add = [&](std::optional<std::string> message) {
    if (message) out.push_back(std::move(*message));
  };
  if (mlx_kv_bits != 0.0) add(check_kv_bits_shape(mlx_kv_bits, mlx_kv_quant_scheme));
  add(validate_one_of("mlx_kv_quant_scheme", mlx_kv_quant_scheme, MLX_KV_QUANT_SCHEMES));
  if (mlx_kv_group_size != 0 && !contains(MLX_KV_GROUP_SIZES, mlx_kv_group_size)) {
    add(fmt::format(
        "mlx_kv_group_size must be 0 (unset, use mlx_vlm's own 64 default) or one of {} — mx.quantize's real "
        "affine-mode group sizes — got {}",
        list_text(MLX_KV_GROUP_SIZES), mlx_kv_group_size));
  }
  if (mlx_quantized_kv_start != 0) {
    const std::uint32_t bound = mlx_quantized_kv_start_bound();
    if (mlx_quantized_kv_start > bound) {
      add(
          fmt::format("mlx_quantized_kv_start must be 0 (unset, use mlx_vlm's own 5000 default) or between {} and {} "
                      "— got {}",
                      1, bound, mlx_quantized_kv_start));
    }
  }
  if (mlx_dflash_block_tokens > 8) {
    add(fmt::format(
        "mlx_dflash_block_tokens must be 0 (unset, inherit the drafter checkpoint's own block_size) or between 1 and "
        "{} — got {}. Upstream clamps anything above the checkpoint's width down to it, so a larger value would be "
        "silently ignored rather than honoured",
        8, mlx_dflash_block_tokens));
  }
  if (!contains(MLX_DFLASH_DRAFT_BITS, mlx_dflash_draft_bits)) {
    add(fmt::format("mlx_dflash_draft_bits must be one of {} (0 = the drafter's own bf16 weights) — got {}",
                    list_text(MLX_DFLASH_DRAFT_BITS), mlx_dflash_draft_bits));
  }
  if (mlx_kv_bits != 0.0) {
    add(fmt::format(
        "mlx_kv_bits is not yet supported: mlx_calibration::kv_bytes_per_token_from_config_json still hardcodes fp16 "
        "(2 bytes/element) and has not been wired to read a real per-tuning value, so turning on KV quantization "
        "here would silently corrupt Zorvane's own context-window sizing, compaction thresholds, and RAM-fit "
        "admission checks — got {}. Blocked until that wiring lands; see MlxTuning::mlx_kv_bits's own doc comment.",
        util::display_f64(mlx_kv_bits)));
  }
  return out;
}

MlxTuning apply_mlx_tuning_patch_unchecked(const MlxTuning& base, const MlxTuningPatch& patch) {
  MlxTuning merged = base;
  for_each_mlx_member([&](std::string_view, auto member, auto patch_member) {
    if (const auto& v = patch.*patch_member) merged.*member = *v;
  });
  return merged;
}

Checked<MlxTuning> merge_and_validate_mlx_tuning_patch(const MlxTuning& base, const MlxTuningPatch& patch) {
  MlxTuning merged = apply_mlx_tuning_patch_unchecked(base, patch);
  SettingsMessages messages = merged.validate();
  if (!messages.empty()) return Checked<MlxTuning>::refused(std::move(messages));
  return Checked<MlxTuning>::accepted(std::move(merged));
}

}  // namespace zv::settings
