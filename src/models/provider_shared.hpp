#pragma once
// The model vocabulary both engines share: the model-list row, roles, licences, architectures, drafter
// types and measurement conditions with their JSON forms, and the client aliases derived from catalog ids.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"
#include "util/uint128.hpp"

namespace zv::models {

// ------------------------------------------------------------------------------------------- enumerations

enum class ModelRole { primary, support_only };
std::string_view to_string(ModelRole role);  // "primary", "support_only"
Result<ModelRole> parse_model_role(std::string_view text);

enum class DrafterKind { dflash2, mlx_mtp, llama_gguf };
std::string_view to_string(DrafterKind kind);     // "dflash2", "mlx_mtp", "llama_gguf"
std::string_view display_name(DrafterKind kind);  // "Dflash2", "MlxMtp", "LlamaGguf" (refusal texts only)
Result<DrafterKind> parse_drafter_kind(std::string_view text);

enum class DrafterRiskTier { experimental, mature };
std::string_view to_string(DrafterRiskTier tier);  // "experimental", "mature"
Result<DrafterRiskTier> parse_drafter_risk_tier(std::string_view text);

// A 32-bit float as the double whose shortest form is the float's own shortest form (0.1f is written "0.1").
double float_for_json(float value);

// ------------------------------------------------------------------------------------------------ records

// The licence of a model's weights. `name` is empty and unused for `unspecified`.
struct LicenseStatus {
  enum class State { confirmed, unconfirmed, unspecified };
  State state = State::unspecified;
  std::string name;

  static LicenseStatus confirmed(std::string name) { return {State::confirmed, std::move(name)}; }
  static LicenseStatus unconfirmed(std::string name) { return {State::unconfirmed, std::move(name)}; }
  static LicenseStatus unspecified() { return {State::unspecified, {}}; }
  friend bool operator==(const LicenseStatus&, const LicenseStatus&) = default;
};
// {"name": ..., "state": "confirmed"} / {"state": "unspecified"}
json::Value to_json(const LicenseStatus& license);

// Dense, or mixture-of-experts with parameter counts in billions and optional expert counts.
struct Architecture {
  enum class Kind { dense, moe };
  Kind kind = Kind::dense;
  float active_params_b = 0;                    // moe only
  float total_params_b = 0;                     // moe only
  std::optional<std::uint32_t> total_experts;   // moe only
  std::optional<std::uint32_t> active_experts;  // moe only

  static Architecture dense() { return {}; }
  static Architecture moe(float active_params_b, float total_params_b,
                          std::optional<std::uint32_t> total_experts = std::nullopt,
                          std::optional<std::uint32_t> active_experts = std::nullopt) {
    return {Kind::moe, active_params_b, total_params_b, total_experts, active_experts};
  }
  friend bool operator==(const Architecture&, const Architecture&) = default;

  static constexpr std::string_view json_name = "Architecture";
  static Architecture from_json(const json::Object& o);
};
// Declared order (the state file): {"kind": "dense"} or kind, active_params_b, total_params_b, total_experts,
// active_experts (null when not given).
void write_json(json::Writer& w, const Architecture& a);
// Through the generic value: the same members in byte order.
json::Value to_json(const Architecture& a);

// Where a drafter's files live: a directory of its own under "models", or the base model's directory.
struct DrafterStorage {
  enum class Kind { own_directory, same_dir_as_base_model };
  Kind kind = Kind::same_dir_as_base_model;
  std::string directory;  // own_directory only

  static DrafterStorage own(std::string directory) { return {Kind::own_directory, std::move(directory)}; }
  static DrafterStorage same_dir_as_base_model() { return {}; }
  bool is_own_directory() const { return kind == Kind::own_directory; }
  friend bool operator==(const DrafterStorage&, const DrafterStorage&) = default;
};

// The day the built-in rows' speed figures were backfilled, for rows whose measuring conditions were not recorded.
inline constexpr std::string_view kSpeedFiguresBackfilled = "2026-09-06";

// The conditions under which a built-in catalog row's speed figure was measured. Only ever written.
struct MeasuredUnder {
  enum class Kind { conditions, conditions_not_recorded };
  Kind kind = Kind::conditions_not_recorded;
  // conditions
  std::string basis;
  std::string engine_tag;
  std::optional<std::string> drafter;
  std::string machine;
  std::optional<std::string> thermal;
  std::optional<std::uint32_t> depth_tokens;
  std::string date;
  // conditions_not_recorded
  std::string backfilled;

  static MeasuredUnder not_recorded(std::string backfilled) {
    MeasuredUnder m;
    m.backfilled = std::move(backfilled);
    return m;
  }
  friend bool operator==(const MeasuredUnder&, const MeasuredUnder&) = default;
};
// Generic value, members in byte order: basis, date, depth_tokens, drafter, engine_tag, kind, machine, thermal;
// or backfilled, kind. Absent members are null.
json::Value to_json(const MeasuredUnder& m);

// One model-list row. Only produced, never read.
struct Model {
  std::string name;  // GGUF: catalog id; MLX: "models/" + weights directory
  std::string claude_alias;
  std::string codex_alias;
  std::optional<std::uint64_t> context_length;
  std::uint64_t size_bytes = 0;
  std::string parameter_size;
  std::string quantization;
  std::string vision = "no";  // "unverified" or "no"
  bool supports_thinking = false;
  bool thinking_enabled = false;
  bool disabled = false;
  std::optional<std::string> disabled_reason;  // the DisableReason's JSON string
  std::optional<util::u128> disabled_at_ms;    // the DisabledEntry's time; past 64 bits a row holds the nearest float
  std::optional<json::Value> vision_verified;  // the stored vision check result, as its JSON object
  std::optional<std::string> label;
  bool is_embedding = false;
  bool supports_tools = true;
  std::optional<std::string> reasoning_effort_override;
  std::optional<std::string> model_id;
  ModelRole role = ModelRole::primary;
  std::optional<LicenseStatus> license_status;
};
// The generic value of a row: all 21 members in byte order, absent ones as null.
json::Value to_json(const Model& row);

}  // namespace zv::models

namespace zv::json {
// Enumerations read from a JSON string that names one value exactly.
template <>
struct Reader<models::ModelRole> {
  static models::ModelRole read(const Value& v, const Location& l);
};
template <>
struct Reader<models::DrafterKind> {
  static models::DrafterKind read(const Value& v, const Location& l);
};
template <>
struct Reader<models::DrafterRiskTier> {
  static models::DrafterRiskTier read(const Value& v, const Location& l);
};
}  // namespace zv::json

namespace zv::models {

inline constexpr std::array<std::string_view, 4> EDITORS_CHOICE = {
    "qwen3.6-35b-a3b-mxfp4", "mtp-qwen3.6-35b-a3b-gguf", "ornith-1.5-9b-q4-k-m-gguf", "ornith-1.5-35b-a3b-q4-k-m-gguf"};

// The built-in GGUF ids in catalog order; readable_alias tells positions 1..8 apart from earlier ones.
inline constexpr std::array<std::string_view, 9> BUILTIN_GGUF_IDS = {
    "qwen3.6-27b-ud-q4-k-xl-gguf", "mtp-qwen3.6-35b-a3b-gguf",          "qwen3.6-27b-q3-k-m-gguf",
    "qwen3.6-27b-mtp-q8-0-gguf",   "meta-muse-glimmer-30b-q6-k-l-gguf", "qwen3.8-27b-q6-k-gguf",
    "qwen3.8-27b-q4-k-m-gguf",     "ornith-1.5-9b-q4-k-m-gguf",         "ornith-1.5-35b-a3b-q4-k-m-gguf"};

// Up to 8 letters/digits of the id's last path segment, lowered and cut into chunks joined by "-"
// ("mtp-qwen3.6-35b-a3b-gguf" -> "mt-pq-we-n-3"); none when the segment has no letter or digit.
std::optional<std::string> readable_alias_chunks(std::string_view id);
// Six base-36 characters from a 31-multiplier hash over the text's UTF-16 code units.
std::string legacy_hash_alias_body(std::string_view text);
// "claude-" + chunks + "-" + suffix; without chunks "claude-" + hash body of the id.
std::string readable_alias_base(std::string_view id, std::string_view suffix);
// The claude alias of a catalog id (suffix "gg" for GGUF, "zv" for MLX).
std::string readable_alias(std::string_view id, std::string_view suffix);
// The codex alias: chunks + "-" + suffix; without chunks the hash body alone.
std::string readable_native_alias(std::string_view id, std::string_view suffix);
bool is_editors_choice(std::string_view id);

}  // namespace zv::models
