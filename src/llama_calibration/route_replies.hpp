#pragma once
// What the calibration, tuning and capability routes share: the per-model query with its refusals, the
// catalog lookups with their 404 answers, and JSON replies.

#include <string>
#include <variant>
#include <vector>

#include "context/app_ctx.hpp"
#include "engine/llama/llama_engine.hpp"
#include "http/http_server.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"

namespace zv::llama_calibration {

http::Response json_reply(unsigned status, const json::Value& body);
// {"error": text}
http::Response error_reply(unsigned status, std::string text);

// {"errors": [messages]}, 400: a settings write the state refused.
http::Response errors_reply(const std::vector<std::string>& messages);

// How a settings write tells what happened, in its engine's own words: `saved` is logged when the state file was
// written; otherwise "<unsaved>: <why>" is logged and the reply carries "<reply>, but couldn't persist to disk: <why>".
struct WriteTexts {
  std::string saved;
  std::string unsaved;
  std::string_view reply;
};

// `body` after its log line in the State category, with the "warning" member when `save` failed.
json::Value logged_write_body(context::AppCtx& ctx, json::Value body, const Status& save, const WriteTexts& texts);

// The query record, or the framework's 400 refusal.
std::variant<engine::llama::LlamaModelIdQuery, http::Response> read_query(const http::Request& request);

// The `model_id` of an MLX model route's query, or the framework's 400 refusal (missing or repeated).
std::variant<std::string, http::Response> read_mlx_model_id(const http::Request& request);

// The GGUF catalog entry of the id, or the 404 answer naming it.
std::variant<const models::LlamaModelSpec*, http::Response> resolve_llama_spec(const std::string& model_id);

// The query, then the gateway key, then the catalog entry; the first refusal that applies otherwise.
std::variant<const models::LlamaModelSpec*, http::Response> authed_llama_spec(context::AppCtx& ctx,
                                                                              const http::Request& request);

}  // namespace zv::llama_calibration
