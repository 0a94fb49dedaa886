#pragma once
// The built-in MLX catalog and its lookups (by id, client alias and weights path). Same rules as the GGUF
// catalog (llama_catalog.hpp): a usable fetched entry wins; lookups return pointers to immutable specs that
// live until the process ends, nullptr when nothing matches.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "models/llama_catalog.hpp"
#include "models/provider_shared.hpp"

namespace zv::models {

// A chat template pinned for a model and written into its weights directory at set-up.
struct PinnedChatTemplate {
  std::string_view name;          // e.g. "QWEN3_6_PINNED_CHAT_TEMPLATE"
  std::string_view content;       // the Jinja template (supplied with the set-up assets)
  std::string_view placeholder;   // "ZORVANE_PRESERVE_THINKING_IN_HISTORY"
  std::string_view stock_sha256;  // SHA-256 of the stock template this pin was verified against
};

extern const PinnedChatTemplate QWEN3_6_PINNED_CHAT_TEMPLATE;
extern const PinnedChatTemplate BONSAI_27B_PINNED_CHAT_TEMPLATE;
extern const PinnedChatTemplate QWEN3_8_PINNED_CHAT_TEMPLATE;

// One MLX model as the system knows it.
struct MlxModelSpec {
  std::string id;
  std::string claude_alias;
  std::string codex_alias;
  std::string repo_id;
  std::string display_name;
  std::string dir_name;
  std::string params_string;
  std::string quantization;
  std::string family;
  std::uint64_t size_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> memory_limit_bytes;
  std::optional<std::uint64_t> memory_estimate_base_bytes;
  std::optional<std::uint64_t> memory_estimate_bytes_per_token;
  std::optional<MlxSamplingDefaults> default_sampling;
  std::uint64_t prefill_step_size = 0;
  const PinnedChatTemplate* pinned_chat_template = nullptr;
  std::optional<std::string> venv_dir_name;
  std::optional<std::string> reasoning_effort_high_remap;
  bool vision = false;
  ModelRole role = ModelRole::primary;
  bool reasoning_capable = false;
  std::optional<LicenseStatus> license_status;
  std::optional<Architecture> architecture;
  std::optional<std::pair<float, float>> measured_decode_tok_s;
  std::optional<float> measured_decode_at_depth_tok_s;
  std::optional<MeasuredUnder> measured_under;
  std::optional<float> swe_bench_verified;
  std::optional<std::string> speed_band_floor;
  std::optional<DrafterSpec> drafter;
};

// The seven built-in rows, in listing order. Do not read it from another file's static initialisers.
extern const std::array<MlxModelSpec, 7> MLX_CATALOG;

}  // namespace zv::models

namespace zv::models::mlx_catalog {

// A fetched entry is usable here when it passes the capability check and is an MLX entry (is_mlx_entry).
bool is_usable_mlx_entry(const AdapterManifestEntry& entry);

const MlxModelSpec* find_spec(std::string_view id);
const MlxModelSpec* find_spec(const CatalogIndex& index, std::string_view id);

const MlxModelSpec* find_spec_by_claude_alias(std::string_view alias);
const MlxModelSpec* find_spec_by_claude_alias(const CatalogIndex& index, std::string_view alias);

// By codex alias: the built-in row with that alias, else the usable fetched entry that has it.
const MlxModelSpec* find_spec_by_codex_alias(std::string_view alias);
const MlxModelSpec* find_spec_by_codex_alias(const CatalogIndex& index, std::string_view alias);

// "models/<dir_name>" (a fetched entry without dir_name: "models/<id>"); no normalisation.
const MlxModelSpec* find_spec_by_relative_path(std::string_view path);
const MlxModelSpec* find_spec_by_relative_path(const CatalogIndex& index, std::string_view path);

std::string mlx_claude_alias(const MlxModelSpec& spec);

// The seven built-in ids in table order, then the other fetched ids (any engine) in byte order.
std::vector<std::string> resolve_mlx_catalog_ids();
std::vector<std::string> resolve_mlx_catalog_ids(const CatalogIndex& index);

// The model-list row of a running MLX model (name "models/<dir_name>").
Model model_row(const MlxModelSpec& spec);

// The MlxModelSpec of a usable fetched MLX entry, built once per id and content_version.
const MlxModelSpec* leaked_spec_for_manifest_entry(const AdapterManifestEntry& entry);

// How many catalog entries other than `model_id` (built-in GGUF and MLX rows, fetched entries) declare
// `dir_name` as a model directory or a drafter's own directory; each entry counts once.
std::uint32_t own_directory_drafter_reference_count(std::string_view model_id, std::string_view dir_name);
std::uint32_t own_directory_drafter_reference_count(const CatalogIndex& index, std::string_view model_id,
                                                    std::string_view dir_name);

}  // namespace zv::models::mlx_catalog
