#pragma once
// The catalog document published by the update service: its records and its strict reader.
// The reader checks form only (presence, JSON types, integer widths, enumerations); content checks belong
// to the catalog index (catalog_index.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/mlx_sampling_defaults.hpp"
#include "models/provider_shared.hpp"
#include "util/result.hpp"

namespace zv::models {

// The engine a catalog entry names. JSON form exactly "llama" or "mlx". (Named apart from the engines'
// own EngineId so both headers can meet in one file.)
enum class ManifestEngineId { llama, mlx };
std::string_view to_string(ManifestEngineId engine);
Result<ManifestEngineId> parse_manifest_engine_id(std::string_view text);

// One archive of an engine build.
struct EngineAsset {
  std::string filename;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const EngineAsset&, const EngineAsset&) = default;

  static constexpr std::string_view json_name = "EngineAsset";
  static EngineAsset from_json(const json::Object& o);
};

// The llama.cpp engine build an entry runs on.
struct EngineChannel {
  std::string tag;
  std::string download_base;  // after the catalog index applied the entry: the normalised URL it checked
  std::optional<EngineAsset> macos_aarch64;
  std::optional<EngineAsset> macos_x86_64;
  friend bool operator==(const EngineChannel&, const EngineChannel&) = default;

  static constexpr std::string_view json_name = "EngineChannel";
  static EngineChannel from_json(const json::Object& o);
};

// A file several models share, kept once under "shared-assets/<content_sha256>/<filename>".
struct SharedAssetRef {
  std::string content_sha256;
  std::string filename;
  std::string source_repo_id;
  friend bool operator==(const SharedAssetRef&, const SharedAssetRef&) = default;

  static constexpr std::string_view json_name = "SharedAssetRef";
  static SharedAssetRef from_json(const json::Object& o);
};

// JSON forms: {"own_directory": "<dir>"} or "same_dir_as_base_model".
using ManifestDrafterStorage = DrafterStorage;

struct ManifestDrafterSpec {
  std::string display_name;
  std::string repo_id;
  std::optional<std::string> filename;
  std::uint64_t size_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  ManifestDrafterStorage storage;
  DrafterRiskTier risk_tier = DrafterRiskTier::experimental;
  std::optional<DrafterKind> kind;
  friend bool operator==(const ManifestDrafterSpec&, const ManifestDrafterSpec&) = default;

  static constexpr std::string_view json_name = "ManifestDrafterSpec";
  static ManifestDrafterSpec from_json(const json::Object& o);
};

// MlxSamplingDefaults (mlx_sampling_defaults.hpp) is read by a Reader specialisation below: top_k must fit
// 32 bits, the three penalties are optional.

// Streaming of a mixture-of-experts model's experts from disk (llama.cpp).
struct MoeStreamConfig {
  std::uint32_t cache_gib = 0;
  std::uint32_t io_threads = 0;
  std::array<float, 2> decode_tok_s_range{};
  std::optional<std::array<float, 2>> decode_tok_s_with_drafter_range;
  friend bool operator==(const MoeStreamConfig&, const MoeStreamConfig&) = default;

  static constexpr std::string_view json_name = "MoeStreamConfig";
  static MoeStreamConfig from_json(const json::Object& o);
};

// A GGUF model's launch-setting preset; a set field replaces the LlamaTuning setting of the same name.
struct TuningOverride {
  std::optional<std::uint32_t> llama_spec_draft_n_max;
  std::optional<std::string> llama_flash_attn;
  std::optional<std::string> llama_cache_type_k;
  std::optional<std::string> llama_cache_type_v;
  std::optional<std::string> llama_spec_type;
  std::optional<bool> swa_full;
  friend bool operator==(const TuningOverride&, const TuningOverride&) = default;
};

// One model-catalog entry (28 document members, declaration order), plus the claude alias the catalog
// index derives when it applies the entry and a tuning-preset slot that fetched entries never fill.
struct AdapterManifestEntry {
  std::string schema_version;
  std::string content_version;
  std::string id;
  std::string gguf_architecture;
  std::string repo_id;
  std::string display_name;
  std::string gguf_filename;
  std::optional<std::string> mmproj_filename;
  std::uint64_t size_bytes = 0;
  std::uint64_t required_ram_bytes = 0;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::string quantization;
  std::string params_string;
  std::string family;
  std::optional<ManifestEngineId> engine;
  ModelRole role = ModelRole::primary;
  bool reasoning_capable = false;
  std::optional<EngineChannel> engine_channel;
  std::optional<ManifestDrafterSpec> drafter;
  std::optional<MoeStreamConfig> moe_stream;
  std::vector<std::string> required_core_capabilities;
  std::optional<std::string> dir_name;
  bool vision = false;
  std::optional<std::uint64_t> prefill_step_size;
  std::optional<MlxSamplingDefaults> default_sampling;
  std::optional<std::uint64_t> memory_limit_bytes;
  std::vector<SharedAssetRef> shared_assets;

  std::string claude_alias;                       // empty until applied
  std::optional<TuningOverride> tuning_override;  // never set by reading

  static constexpr std::string_view json_name = "AdapterManifestEntry";
  static AdapterManifestEntry from_json(const json::Object& o);
};

// Which engine's catalog may use an entry (the capability check is separate):
//   engine "llama": engine_channel present;  engine "mlx": never;
//   engine absent:  engine_channel present and prefill_step_size absent.
bool is_llama_entry(const AdapterManifestEntry& entry);
//   engine "mlx": prefill_step_size present;  engine "llama": never;
//   engine absent:  prefill_step_size present and engine_channel absent.
bool is_mlx_entry(const AdapterManifestEntry& entry);

struct AdapterManifestDocument {
  std::string schema_version;
  std::vector<AdapterManifestEntry> entries;

  static constexpr std::string_view json_name = "AdapterManifestDocument";
  static AdapterManifestDocument from_json(const json::Object& o);
};

// Reads a whole response body. Any violation refuses the whole document; the error names the problem and
// ends in " at line L column C".
Result<AdapterManifestDocument> parse_adapter_manifest_document(std::string_view body);

}  // namespace zv::models

namespace zv::json {
template <>
struct Reader<models::ManifestEngineId> {
  static models::ManifestEngineId read(const Value& v, const Location& l);
};
template <>
struct Reader<models::ManifestDrafterStorage> {
  static models::ManifestDrafterStorage read(const Value& v, const Location& l);
};
template <>
struct Reader<models::MlxSamplingDefaults> {
  static models::MlxSamplingDefaults read(const Value& v, const Location& l);
};
}  // namespace zv::json
