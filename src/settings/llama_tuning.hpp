#pragma once
// The global launch tuning of the llama.cpp engine and its partial form, which is both the tuning update body and
// the per-model override kept in the state file.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "settings/guard_settings.hpp"

namespace zv::models {
class CatalogIndex;
}

namespace zv::settings {

inline constexpr std::array<std::string_view, 3> LLAMA_FLASH_ATTN_VALUES = {"on", "off", "auto"};
inline constexpr std::array<std::string_view, 5> LLAMA_LOAD_MODE_VALUES = {"none", "mmap", "mlock", "mmap+mlock",
                                                                           "dio"};
inline constexpr std::array<std::string_view, 9> LLAMA_CACHE_TYPE_VALUES = {"f32",  "f16",    "bf16", "q8_0", "q4_0",
                                                                            "q4_1", "iq4_nl", "q5_0", "q5_1"};
inline constexpr std::array<std::string_view, 10> LLAMA_SPEC_TYPE_VALUES = {
    "none",         "draft-simple", "draft-eagle3",  "draft-mtp", "draft-dflash",
    "ngram-simple", "ngram-map-k",  "ngram-map-k4v", "ngram-mod", "ngram-cache"};

// 0 in a numeric member means "not set": the option is not passed and llama-server uses its own default.
struct LlamaTuning {
  static constexpr std::string_view json_name = "LlamaTuning";

  std::string llama_flash_attn = "on";
  std::string llama_cache_type_k = "f16";
  std::string llama_cache_type_v = "f16";
  std::string llama_spec_type = "ngram-map-k4v";
  bool swa_full = false;
  std::uint32_t llama_ubatch_size = 1536;
  bool llama_mlock = true;
  bool llama_no_mmap = false;
  std::string llama_load_mode;  // empty: the two booleans above decide
  bool llama_slot_save = false;
  std::uint32_t llama_cache_reuse = 0;
  std::uint32_t llama_cache_ram_mib = 12800;
  std::uint32_t llama_batch_size = 0;
  bool llama_kv_unified = false;
  std::uint32_t llama_threads = 0;
  bool llama_cache_idle_slots = true;
  bool llama_cache_ram_disabled = false;
  std::uint32_t llama_spec_draft_n_max = 0;
  std::uint32_t llama_spec_ngram_size_m = 0;

  // Absent members take their defaults; unknown keys are skipped; null, wrong types and repeats are errors.
  // Values are taken as stored, without validation.
  static LlamaTuning from_json(const json::Object& o);

  // Every failing rule's message, in rule order; empty when the tuning is valid. A non-zero
  // `llama_cache_ram_mib` is checked against the catalog-derived ceiling.
  SettingsMessages validate() const;

  bool operator==(const LlamaTuning&) const = default;
};

void write_json(json::Writer& w, const LlamaTuning& t);

// Same members, all optional; `llama_cache_ram_disabled` comes last in this record's order.
struct LlamaTuningPatch {
  static constexpr std::string_view json_name = "LlamaTuningPatch";

  std::optional<std::string> llama_flash_attn;
  std::optional<std::string> llama_cache_type_k;
  std::optional<std::string> llama_cache_type_v;
  std::optional<std::string> llama_spec_type;
  std::optional<bool> swa_full;
  std::optional<std::uint32_t> llama_ubatch_size;
  std::optional<bool> llama_mlock;
  std::optional<bool> llama_no_mmap;
  std::optional<std::string> llama_load_mode;
  std::optional<bool> llama_slot_save;
  std::optional<std::uint32_t> llama_cache_reuse;
  std::optional<std::uint32_t> llama_cache_ram_mib;
  std::optional<std::uint32_t> llama_batch_size;
  std::optional<bool> llama_kv_unified;
  std::optional<std::uint32_t> llama_threads;
  std::optional<bool> llama_cache_idle_slots;
  std::optional<std::uint32_t> llama_spec_draft_n_max;
  std::optional<std::uint32_t> llama_spec_ngram_size_m;
  std::optional<bool> llama_cache_ram_disabled;

  // Refuses every key outside the 19 (listed in patch order), wrong types and repeats; null means not set.
  static LlamaTuningPatch from_json(const json::Object& o);

  bool operator==(const LlamaTuningPatch&) const = default;
};

// Only the set members, in patch order; an empty patch is "{}".
void write_json(json::Writer& w, const LlamaTuningPatch& p);

// One message when `value` is not byte for byte one of `allowed`; `member` only names the setting in the message.
std::optional<std::string> validate_one_of(std::string_view member, std::string_view value,
                                           std::span<const std::string_view> allowed);

// The comma-separated technique list of `llama_spec_type`: one message at most.
std::optional<std::string> validate_spec_type_list(std::string_view value);

// 0 always passes; anything else must not exceed the catalog-derived ceiling.
std::optional<std::string> validate_llama_cache_ram_mib(std::uint32_t value);

// The ceiling of `llama_cache_ram_mib` from the largest required RAM among the built-in GGUF models (a fetched
// catalog entry that replaces one counts with its own figure). Computed afresh at every call.
std::uint32_t llama_cache_ram_mib_max();
std::uint32_t llama_cache_ram_mib_max(const models::CatalogIndex& index);

// The ceiling rule itself: the largest RAM requirement in MiB rounded up to a power of two, at least 32768.
std::uint32_t llama_cache_ram_ceiling_from_bytes(std::uint64_t largest_required_ram_bytes);

// A copy of `base` with every member that `patch` sets replaced. Validates nothing.
LlamaTuning apply_llama_tuning_patch_unchecked(const LlamaTuning& base, const LlamaTuningPatch& patch);

// The patch's own members are checked first (without the batch/ubatch multiple rule); only when they all pass is
// the patch merged and the whole result validated.
Checked<LlamaTuning> merge_and_validate_llama_tuning_patch(const LlamaTuning& base, const LlamaTuningPatch& patch);

}  // namespace zv::settings
