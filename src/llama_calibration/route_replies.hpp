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
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::calibration {
class Calibrator;
}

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

// The same for an MLX model: the query's `model_id`, the gateway key, then the MLX catalog entry.
std::variant<const models::MlxModelSpec*, http::Response> authed_mlx_spec(context::AppCtx& ctx,
                                                                          const http::Request& request);

// The MLX catalog entry of the id, or the 404 answer naming it.
std::variant<const models::MlxModelSpec*, http::Response> resolve_mlx_spec(const std::string& model_id);

// What a calibration stop route answers: when the model has a run, it is asked to stop, the Live Log gets the stop
// line in the engine's category and 202 {"cancelling": true}; otherwise 409.
http::Response calibrate_cancel_reply(context::AppCtx& ctx, calibration::Calibrator& calibrator,
                                      log::LogCategory category, std::string_view backend, const std::string& model_id,
                                      std::string_view display_name);

}  // namespace zv::llama_calibration
