/*
 * Serves the GGUF catalog listing by walking the resolved ids, building a row for each entry found
 * and wrapping the rows in one object.
 */
#include "llama_provision/catalog_route.hpp"

#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "http/router.hpp"
#include "models/mlx_catalog.hpp"
#include "models/provider_shared.hpp"
#include "state/app_state.hpp"

namespace zv::llama_provision {

json::Value llama_catalog_row(const models::LlamaModelSpec& spec, const state::AppState& state,
                              std::string_view hub_base_url) {
  json::Value row = catalog_row_common(spec, state, hub_base_url);
  row["kv_bytes_per_token"] = spec.kv_bytes_per_token ? json::Value(*spec.kv_bytes_per_token) : json::Value(nullptr);
  row["n_slots"] = spec.n_slots;
  // True only when the entry also names an mmproj file; a model marked for vision without one is
  // listed as false.
  row["vision"] = spec.vision && spec.mmproj_filename.has_value();
  return row;
}

void register_llama_catalog_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                  std::string hub_base_url) {
  // This lambda is itself the coroutine, so `ctx` and `hub` are read from the closure, which must
  // stay alive until the reply is made.
  router.get("/api/llama/catalog",
             [ctx, hub = std::move(hub_base_url)](http::Request& r) -> boost::asio::awaitable<http::Response> {
               if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
               json::Value rows = json::Value::array();
               for (const auto& id : models::llama_catalog::resolve_llama_catalog_ids()) {
                 // An id without an entry is left out, so one failed lookup does not spoil the
                 // whole listing.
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
