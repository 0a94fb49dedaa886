#pragma once
// The dashboard's GGUF catalog listing (and the row keys it shares with the MLX listing): one row per GGUF model the
// gateway knows (built-in rows in table order, a fetched entry in place of the built-in row of its id, then the other
// fetched ids in byte order), with the user's per-model state and the facts the model cards and the delete dialog need.

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "state/app_state.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::http {
class Router;
}

namespace zv::llama_provision {

namespace detail {

inline json::Value float_or_null(const std::optional<float>& value) {
  return value ? json::Value(models::float_for_json(*value)) : json::Value(nullptr);
}

// Whether deleting the model frees its drafter too: a drafter in the model's directory always goes with it;
// one in a directory of its own only when no other catalog entry declares that directory.
inline json::Value drafter_will_be_freed(std::string_view id, const std::optional<models::DrafterSpec>& drafter) {
  if (!drafter) return nullptr;
  const auto& storage = drafter->storage;
  if (!storage.is_own_directory()) return true;
  return models::mlx_catalog::own_directory_drafter_reference_count(id, storage.directory) == 0;
}

}  // namespace detail

// The keys both engines' catalog rows share (all but "kv_bytes_per_token", "n_slots" and "vision"), from a GGUF
// or an MLX spec; keys come out in byte order.
template <class Spec>
json::Value catalog_row_common(const Spec& spec, const state::AppState& state, std::string_view hub_base_url) {
  const std::string& alias = spec.claude_alias;
  const auto disabled = state.disabled_entry(alias);
  const auto& drafter = spec.drafter;
  const bool experimental_drafter = drafter && drafter->risk_tier == models::DrafterRiskTier::experimental;
  json::Value row = json::Value::object();
  row["architecture"] = spec.architecture ? models::to_json(*spec.architecture) : json::Value(nullptr);
  row["claude_alias"] = alias;
  row["codex_alias"] = spec.codex_alias;
  row["context_length"] = spec.context_length;
  row["disabled"] = disabled.has_value();
  row["disabled_at_ms"] = disabled ? json::to_value(disabled->disabled_at_ms) : json::Value(nullptr);
  row["disabled_reason"] =
      disabled ? json::Value(std::string(state::disable_reason_name(disabled->reason))) : json::Value(nullptr);
  row["display_name"] = spec.display_name;
  row["drafter_bytes"] = drafter ? json::Value(drafter->size_bytes) : json::Value(nullptr);
  row["drafter_experimental"] = experimental_drafter;
  row["drafter_kind"] = drafter ? json::Value(std::string(models::to_string(drafter->kind))) : json::Value(nullptr);
  row["drafter_will_be_freed"] = detail::drafter_will_be_freed(spec.id, drafter);
  row["editors_choice"] = models::is_editors_choice(spec.id);
  row["family"] = spec.family;
  row["id"] = spec.id;
  row["license_status"] = spec.license_status ? models::to_json(*spec.license_status) : json::Value(nullptr);
  row["measured_decode_at_depth_tok_s"] = detail::float_or_null(spec.measured_decode_at_depth_tok_s);
  row["measured_decode_tok_s"] = spec.measured_decode_tok_s
                                     ? json::Value::array({models::float_for_json(spec.measured_decode_tok_s->first),
                                                           models::float_for_json(spec.measured_decode_tok_s->second)})
                                     : json::Value(nullptr);
  row["measured_under"] = spec.measured_under ? models::to_json(*spec.measured_under) : json::Value(nullptr);
  row["params_string"] = spec.params_string;
  row["quantization"] = spec.quantization;
  row["reasoning_capable"] = spec.reasoning_capable;
  const auto effort = state.reasoning_effort_override(alias);
  row["reasoning_effort_override"] = effort ? json::Value(*effort) : json::Value(nullptr);
  row["recommendation_excluded"] = experimental_drafter && drafter->kind == models::DrafterKind::dflash2;
  row["required_ram_bytes"] = spec.required_ram_bytes;
  row["role"] = std::string(models::to_string(spec.role));
  row["size_bytes"] = spec.size_bytes;
  row["source_url"] = std::string(hub_base_url) + "/" + spec.repo_id;
  row["speed_band_floor"] = spec.speed_band_floor ? json::Value(*spec.speed_band_floor) : json::Value(nullptr);
  row["swe_bench_verified"] = detail::float_or_null(spec.swe_bench_verified);
  std::optional<json::Value> check;
  if (auto stored = state.vision_check_status(alias)) check = json::parse(json::to_string(*stored)).value();
  row["vision_verified"] = check ? *check : json::Value(nullptr);
  return row;
}

// One listing row; its keys come out in byte order. `hub_base_url` is the model hub's web address.
json::Value llama_catalog_row(const models::LlamaModelSpec& spec, const state::AppState& state,
                              std::string_view hub_base_url);

// GET "/api/llama/catalog": 401 without the gateway key, else 200 {"models": [row, ...]}.
void register_llama_catalog_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                  std::string hub_base_url);

}  // namespace zv::llama_provision
