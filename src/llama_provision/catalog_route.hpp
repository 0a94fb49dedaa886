#pragma once
// The dashboard's GGUF catalog listing: one row per GGUF model the gateway knows (built-in rows in table order,
// a fetched entry in place of the built-in row of its id, then the other fetched ids in byte order), with the
// user's per-model state and the facts the model cards and the delete dialog need.

#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"

namespace zv::state {
class AppState;
}
namespace zv::context {
struct AppCtx;
}
namespace zv::http {
class Router;
}

namespace zv::llama_provision {

// One listing row; its keys come out in byte order. `hub_base_url` is the model hub's web address.
json::Value llama_catalog_row(const models::LlamaModelSpec& spec, const state::AppState& state,
                              std::string_view hub_base_url);

// GET "/api/llama/catalog": 401 without the gateway key, else 200 {"models": [row, ...]}.
void register_llama_catalog_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                  std::string hub_base_url);

}  // namespace zv::llama_provision
