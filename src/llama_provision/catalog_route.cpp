#include "llama_provision/catalog_route.hpp"

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "http/router.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "state/app_state.hpp"

namespace zv::llama_provision {

namespace {

json::Value or_null(const std::optional<json::Value>& value) { return value ? *value : json::Value(nullptr); }

json::Value float_or_null(const std::optional<float>& value) {
  return value ? json::Value(models::float_for_json(*value)) : json::Value(nullptr);
}

// Whether deleting the model frees its drafter too: a drafter in the model's directory always goes with it;
// one in a directory of its own only when no other catalog entry declares that directory.
json::Value drafter_will_be_freed(const models::LlamaModelSpec& spec) {
  if (!spec.drafter) return nullptr;
  const auto& storage = spec.drafter->storage;
  if (!storage.is_own_directory()) return true;
  return models::mlx_catalog::own_directory_drafter_reference_count(spec.id, storage.directory) == 0;
}

}  // namespace

json::Value llama_catalog_row(const models::LlamaModelSpec& spec, const state::AppState& state,
                              std::string_view hub_base_url) {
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
  row["disabled_at_ms"] = disabled ? json::Value(disabled->disabled_at_ms) : json::Value(nullptr);
  row["disabled_reason"] =
      disabled ? json::Value(std::string(state::disable_reason_name(disabled->reason))) : json::Value(nullptr);
  row["display_name"] = spec.display_name;
  row["drafter_bytes"] = drafter ? json::Value(drafter->size_bytes) : json::Value(nullptr);
  row["drafter_experimental"] = experimental_drafter;
  row["drafter_kind"] = drafter ? json::Value(std::string(models::to_string(drafter->kind))) : json::Value(nullptr);
  row["drafter_will_be_freed"] = drafter_will_be_freed(spec);
  row["editors_choice"] = models::is_editors_choice(spec.id);
  row["family"] = spec.family;
  row["id"] = spec.id;
  row["kv_bytes_per_token"] = spec.kv_bytes_per_token ? json::Value(*spec.kv_bytes_per_token) : json::Value(nullptr);
  row["license_status"] = spec.license_status ? models::to_json(*spec.license_status) : json::Value(nullptr);
  row["measured_decode_at_depth_tok_s"] = float_or_null(spec.measured_decode_at_depth_tok_s);
  row["measured_decode_tok_s"] =
      spec.measured_decode_tok_s ? json::Value::array({models::float_for_json(spec.measured_decode_tok_s->first),
                                                       models::float_for_json(spec.measured_decode_tok_s->second)})
                                 : json::Value(nullptr);
  row["measured_under"] = spec.measured_under ? models::to_json(*spec.measured_under) : json::Value(nullptr);
  row["n_slots"] = spec.n_slots;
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
  row["swe_bench_verified"] = float_or_null(spec.swe_bench_verified);
  row["vision"] = spec.vision && spec.mmproj_filename.has_value();
  std::optional<json::Value> check;
  if (auto stored = state.vision_check_status(alias)) check = json::parse(json::to_string(*stored)).value();
  row["vision_verified"] = or_null(check);
  return row;
}

void register_llama_catalog_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                  std::string hub_base_url) {
  router.get("/api/llama/catalog",
             [ctx, hub = std::move(hub_base_url)](http::Request& r) -> boost::asio::awaitable<http::Response> {
               if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
               json::Value rows = json::Value::array();
               for (const auto& id : models::llama_catalog::resolve_llama_catalog_ids()) {
                 if (const auto* spec = models::llama_catalog::find_spec(id)) {
                   rows.push_back(llama_catalog_row(*spec, *ctx->state, hub));
                 }
               }
               json::Value body = json::Value::object();
               body["models"] = std::move(rows);
               co_return http::Response::json(200, json::dump(body));
             });
}

}  // namespace zv::llama_provision
