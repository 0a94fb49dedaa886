/*
 * Builds the JSON answers and refusals that route handlers return, and turns a request's query
 * into a catalog entry. The lookups return a variant holding either the value or a finished
 * http::Response, so a handler can pass a refusal on as it stands and otherwise continue with the
 * value. The authed lookups chain the smaller ones and stop at the first refusal. Nothing is
 * stored here; log lines go to the log of the context passed in.
 */
#include "llama_calibration/route_replies.hpp"

#include <fmt/format.h>

#include "admission/engine_bodies.hpp"
#include "calibration/calibrator.hpp"
#include "context/auth.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace zv::llama_calibration {

http::Response json_reply(unsigned status, const json::Value& body) {
  return http::Response::json(status, json::dump(body));
}

http::Response error_reply(unsigned status, std::string text) {
  return json_reply(status, json::Value{{"error", std::move(text)}});
}

http::Response errors_reply(const std::vector<std::string>& messages) {
  json::Value errors = json::Value::array();
  for (const auto& message : messages) errors.push_back(message);
  return json_reply(400, json::Value{{"errors", std::move(errors)}});
}

// A failed save is reported, not treated as a failed request. With the reply text "applied" and
// the error "disk full", the warning reads "applied, but couldn't persist to disk: disk full".
// `texts.unsaved` must already mention the disk itself, since only a colon and the error are added
// to it. `body` must be a JSON object, as the warning is set by name.
json::Value logged_write_body(context::AppCtx& ctx, json::Value body, const Status& save, const WriteTexts& texts) {
  if (save.ok()) {
    ctx.log->push(log::LogCategory::State, "ok", texts.saved);
    return body;
  }
  ctx.log->push(log::LogCategory::State, "warn", fmt::format("{}: {}", texts.unsaved, save.error()));
  body["warning"] = fmt::format("{}, but couldn't persist to disk: {}", texts.reply, save.error());
  return body;
}

std::variant<engine::llama::LlamaModelIdQuery, http::Response> read_query(const http::Request& request) {
  auto read = engine::llama::read_llama_model_id_query(request.query);
  if (!read) return http::rejection(400, fmt::format("Failed to deserialize query string: {}", read.error()));
  return std::move(read).value();
}

// Other field names are ignored, but a second `model_id` is refused even if it repeats the same
// value, as in model_id=a&model_id=a. An absent query is parsed as an empty one. An empty value is
// not refused here and goes on to the catalog lookup.
std::variant<std::string, http::Response> read_mlx_model_id(const http::Request& request) {
  constexpr std::string_view prefix = "Failed to deserialize query string: ";
  auto pairs = http::parse_query(request.query.value_or(""));
  if (!pairs) return http::rejection(400, fmt::format("{}invalid percent-encoding in the query string", prefix));
  std::optional<std::string> model_id;
  for (const auto& [name, value] : *pairs) {
    if (name != "model_id") continue;
    if (model_id) return http::rejection(400, fmt::format("{}duplicate field `model_id`", prefix));
    model_id = value;
  }
  if (!model_id) return http::rejection(400, fmt::format("{}missing field `model_id`", prefix));
  return *std::move(model_id);
}

// Carries the status and text of the admission code's refusal over into an HTTP reply unchanged.
// The pointer returned on success is not owned by the caller.
std::variant<const models::LlamaModelSpec*, http::Response> resolve_llama_spec(const std::string& model_id) {
  auto spec = admission::resolve_llama_spec(model_id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_reply(refusal->status, refusal->error);
  return std::get<const models::LlamaModelSpec*>(spec);
}

// The catalog is consulted only after the key check, so a caller without the key gets the same
// refusal for known and unknown models.
std::variant<const models::LlamaModelSpec*, http::Response> authed_llama_spec(context::AppCtx& ctx,
                                                                              const http::Request& request) {
  auto query = read_query(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) return std::move(*refusal);
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return resolve_llama_spec(std::get<engine::llama::LlamaModelIdQuery>(query).model_id);
}

std::variant<const models::MlxModelSpec*, http::Response> resolve_mlx_spec(const std::string& model_id) {
  auto spec = admission::resolve_mlx_spec(model_id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_reply(refusal->status, refusal->error);
  return std::get<const models::MlxModelSpec*>(spec);
}

std::variant<const models::MlxModelSpec*, http::Response> authed_mlx_spec(context::AppCtx& ctx,
                                                                          const http::Request& request) {
  auto model_id = read_mlx_model_id(request);
  if (auto* refusal = std::get_if<http::Response>(&model_id)) return std::move(*refusal);
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return resolve_mlx_spec(std::get<std::string>(model_id));
}

// request_cancel both checks for a run and asks it to stop, so no separate look beforehand is
// needed. The answer is 202 rather than 200 because the run is still going when the reply is sent.
http::Response calibrate_cancel_reply(context::AppCtx& ctx, calibration::Calibrator& calibrator,
                                      log::LogCategory category, std::string_view backend, const std::string& model_id,
                                      std::string_view display_name) {
  if (!calibrator.request_cancel(model_id)) {
    return error_reply(409, "no calibration run is currently in progress for this model");
  }
  ctx.log->append({.category = category,
                   .status = "info",
                   .summary = fmt::format("Stop requested for {}'s calibration — it will end after the probe "
                                          "currently in flight returns",
                                          display_name),
                   .backend = backend,
                   .real_model = model_id});
  return json_reply(202, json::Value{{"cancelling", true}});
}

}  // namespace zv::llama_calibration
