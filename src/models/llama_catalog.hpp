#pragma once
// The built-in GGUF catalog and the lookups every part of the gateway uses to resolve a GGUF model.
// A usable fetched catalog entry (catalog_index.hpp) wins over a built-in row with the same id or claude
// alias. Every lookup returns a pointer to an immutable spec that lives until the process ends (nullptr when
// nothing matches): built-in rows are constant data, specs made from fetched entries are built once per id
// and content version and never freed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "models/provider_shared.hpp"

namespace zv::models {
class CatalogIndex;
}

namespace zv::models {

// A speculative-decoding drafter of a catalog model (GGUF and MLX rows alike).
struct DrafterSpec {
  std::optional<LicenseStatus> license_status;
  std::string display_name;
  std::string repo_id;
  std::optional<std::string> filename;
  std::uint64_t size_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  DrafterStorage storage;
  DrafterRiskTier risk_tier = DrafterRiskTier::experimental;
  DrafterKind kind = DrafterKind::llama_gguf;
};

// One pinned llama.cpp release build.
struct LlamaEngineBuild {
  std::string tag;            // "b" + build number
  std::string download_base;  // archive URL = download_base + "/" + filename
  std::optional<EngineAsset> macos_aarch64;
  std::optional<EngineAsset> macos_x86_64;
};

// The two built-in builds: the default one (b10276) and the second one (b10412).
const LlamaEngineBuild& default_llama_engine_build();
const LlamaEngineBuild& second_llama_engine_build();

// One GGUF model as the system knows it.
struct LlamaModelSpec {
  std::string id;
  std::string claude_alias;
  std::string codex_alias;
  std::string repo_id;
  std::string display_name;
  std::string gguf_filename;
  std::string quantization;
  std::string params_string;
  std::string family;
  const LlamaEngineBuild* engine_build = nullptr;  // never null in a catalog spec
  std::optional<std::string> mmproj_filename;
  std::optional<std::string> mmproj_sha256;
  std::uint64_t size_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::uint32_t n_slots = 1;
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
  std::optional<TuningOverride> tuning_override;
  std::optional<MoeStreamConfig> moe_stream;
  std::optional<DrafterSpec> drafter;
};

// The nine built-in rows, in listing order. Do not read it from another file's static initialisers.
extern const std::array<LlamaModelSpec, 9> LLAMA_CATALOG;

}  // namespace zv::models

namespace zv::models::llama_catalog {

// A fetched entry is usable here when it passes the capability check and is a llama.cpp entry
// (is_llama_entry).
bool is_usable_llama_entry(const AdapterManifestEntry& entry);

// By catalog id (exact, case-sensitive): the usable fetched entry of that id, else the built-in row.
const LlamaModelSpec* find_spec(std::string_view id);
const LlamaModelSpec* find_spec(const CatalogIndex& index, std::string_view id);

// By claude alias: the usable fetched entry with that alias, else the built-in row.
const LlamaModelSpec* find_spec_by_claude_alias(std::string_view alias);
const LlamaModelSpec* find_spec_by_claude_alias(const CatalogIndex& index, std::string_view alias);

// By codex alias: the built-in row with that alias, else the usable fetched entry that has it.
const LlamaModelSpec* find_spec_by_codex_alias(std::string_view alias);
const LlamaModelSpec* find_spec_by_codex_alias(const CatalogIndex& index, std::string_view alias);

std::string llama_claude_alias(const LlamaModelSpec& spec);

// The nine built-in ids in table order, then the other fetched ids (any engine) in byte order.
std::vector<std::string> resolve_llama_catalog_ids();
std::vector<std::string> resolve_llama_catalog_ids(const CatalogIndex& index);

// "<data>/models/<id>/<gguf_filename>".
std::filesystem::path model_path(const std::filesystem::path& data_dir, const LlamaModelSpec& spec);

// The catalog id whose model path, as text, equals `path` byte for byte.
std::optional<std::string> find_catalog_id_for_model_path(const std::filesystem::path& data_dir, std::string_view path);
std::optional<std::string> find_catalog_id_for_model_path(const CatalogIndex& index,
                                                          const std::filesystem::path& data_dir, std::string_view path);

// The LlamaModelSpec of a usable fetched llama.cpp entry, built once per id and content_version.
const LlamaModelSpec* leaked_spec_for_manifest_entry(const AdapterManifestEntry& entry);

// The model-list row of a running GGUF model: the server's real context per slot when it reported one, else
// the catalog's; vision "unverified" only when the model takes images and its projector file is present.
Model model_row(const LlamaModelSpec& spec, std::optional<std::uint64_t> real_n_ctx_per_slot,
                bool projector_file_present);

// Trimmed, ASCII-case-insensitive comparison; a blank declared value matches anything.
bool manifest_gguf_architecture_matches(std::string_view declared, std::string_view actual);

// The GGUF header facts the dense/MoE cross-check reads.
struct GgufExpertCounts {
  std::optional<std::uint64_t> expert_count;
  std::optional<std::uint64_t> expert_used_count;
};
// A warning when the catalog's dense/MoE class disagrees with the GGUF header, or none.
std::optional<std::string> dense_moe_classification_mismatch(const Architecture& catalog, const GgufExpertCounts& gguf);

}  // namespace zv::models::llama_catalog
