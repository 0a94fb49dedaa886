/*
 * Serves the MLX tuning API: handlers that read or change the global tuning and one model's
 * override, all held in AppState. Each handler first settles who is asking and, for the model
 * routes, which model is meant; a refusal is returned as the reply and nothing is changed. Writes
 * go to AppState through change_on_blocking_pool, and the handler resumes with the new value and
 * the outcome of the save. logged_write_body then works the save outcome into the reply, so a
 * change that reached memory but not the disk is still answered with 200.
 */
#include "mlx_calibration/mlx_tuning_routes.hpp"

#include <fmt/format.h>

#include "admission/engine_bodies.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "http/router.hpp"
#include "llama_calibration/route_replies.hpp"
#include "log/log.hpp"
#include "settings/mlx_tuning.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"

namespace zv::mlx_calibration {

namespace asio = boost::asio;
using llama_calibration::errors_reply;
using llama_calibration::json_reply;
using llama_calibration::logged_write_body;
using settings::MlxTuning;
using settings::MlxTuningPatch;

namespace {

// Goes out with the two replies that set values, set_global and set_model; the reset and clear
// replies do not carry it.
constexpr std::string_view kSpawnTimeNote =
    "These are spawn-time flags \u2014 a server that is already running keeps the flags it started with until it is "
    "stopped and loaded again.";

asio::awaitable<http::Response> get_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  // The record itself, in its declared member order.
  co_return http::Response::json(200, json::to_string(ctx->state->get_mlx_tuning()));
}

asio::awaitable<http::Response> set_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  // The read yields either the parsed patch or a finished refusal, so the state is not touched
  // until both the caller and the body have been accepted.
  auto patch = co_await context::AuthedJson<MlxTuningPatch>::read(*ctx, request);
  if (!patch) co_return patch.take_refusal();
  const MlxTuningPatch& change = patch.value();
  // Capturing by reference is sound because `patch` lives in the coroutine frame, and the frame
  // stays suspended until the pool has run the change.
  const auto apply = [&change](state::AppState& s) { return s.set_mlx_tuning(change); };
  auto update = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, apply);
  // This test has to come before `update.value` is dereferenced below: a change that was not
  // accepted is answered with its messages.
  if (!update.accepted()) co_return errors_reply(update.messages);
  json::Value body = json::to_value(*update.value);
  // The in-memory tuning has changed by now whether or not the save worked; the save outcome
  // selects the wording, while the status below stays 200.
  body = logged_write_body(*ctx, std::move(body), update.save,
                           {.saved = "MLX tuning updated \u2014 takes effect the next time the model is loaded",
                            .unsaved = "MLX tuning updated in memory, but couldn't persist to disk",
                            .reply = "applied"});
  // Added last because the body is moved into logged_write_body and comes back as a new value.
  body["note"] = std::string(kSpawnTimeNote);
  co_return json_reply(200, body);
}

asio::awaitable<http::Response> reset_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  // A reset takes no input that could be rejected, which is why there is no accepted() test here
  // as there is in set_global.
  const auto reset = [](state::AppState& s) { return s.reset_mlx_tuning(); };
  auto outcome = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, reset);
  json::Value body = json::to_value(outcome.value);
  body = logged_write_body(*ctx, std::move(body), outcome.save,
                           {.saved = "MLX tuning reset to defaults",
                            .unsaved = "MLX tuning reset in memory, but couldn't persist to disk",
                            .reply = "reset in memory"});
  co_return json_reply(200, body);
}

asio::awaitable<http::Response> get_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto known = llama_calibration::authed_mlx_spec(*ctx, request);
  // `known` holds either a refusal or the model's spec, so std::get on the next line cannot throw
  // once the refusal has been ruled out.
  if (auto* refusal = std::get_if<http::Response>(&known)) co_return std::move(*refusal);
  const std::string& model_id = std::get<const models::MlxModelSpec*>(known)->id;
  const auto stored = ctx->state->get_mlx_tuning_override(model_id);
  const MlxTuning global = ctx->state->get_mlx_tuning();
  json::Value schemes = json::Value::array();
  // The scheme names are views, so each is copied into an owning string for the JSON array.
  for (std::string_view scheme : settings::MLX_KV_QUANT_SCHEMES) schemes.push_back(std::string(scheme));
  json::Value body = json::Value::object();
  // With a stored override, the effective tuning is the global one with that patch applied;
  // without one it is the global tuning unchanged, and "override" below is null.
  body["effective"] = json::to_value(stored ? settings::apply_mlx_tuning_patch_unchecked(global, *stored) : global);
  body["enum_values"] = json::Value{{"mlx_kv_quant_scheme", std::move(schemes)}};
  body["override"] = stored ? json::to_value(*stored) : json::Value(nullptr);
  co_return json_reply(200, body);
}

asio::awaitable<http::Response> set_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  // The id is taken from the request first, but looked up only after AuthedJson has let the
  // request through, so a caller it refuses gets no answer from that lookup.
  auto query = llama_calibration::read_mlx_model_id(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  auto patch = co_await context::AuthedJson<MlxTuningPatch>::read(*ctx, request);
  if (!patch) co_return patch.take_refusal();
  auto known = llama_calibration::resolve_mlx_spec(std::get<std::string>(query));
  if (auto* refusal = std::get_if<http::Response>(&known)) co_return std::move(*refusal);
  const std::string model_id = std::get<const models::MlxModelSpec*>(known)->id;
  // The base is the global tuning alone; the earlier override is replaced whole.
  const MlxTuning base = ctx->state->get_mlx_tuning();
  const MlxTuningPatch& change = patch.value();
  // The id, the base and the patch are all locals of this suspended coroutine, so the references
  // stay valid while the change runs on the pool.
  const auto apply = [&model_id, &base, &change](state::AppState& s) {
    return s.set_mlx_tuning_override(model_id, base, change);
  };
  auto update = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, apply);
  // As in set_global, a rejected patch ends here, before `update.value` is read and before any
  // success text is logged.
  if (!update.accepted()) co_return errors_reply(update.messages);
  json::Value body = json::to_value(*update.value);
  body = logged_write_body(
      *ctx, std::move(body), update.save,
      {.saved = fmt::format(
           "Per-model MLX tuning updated for '{}' \u2014 takes effect the next time this model is loaded", model_id),
       .unsaved =
           fmt::format("Per-model MLX tuning updated for '{}' in memory, but couldn't persist to disk", model_id),
       .reply = "applied"});
  body["note"] = std::string(kSpawnTimeNote);
  co_return json_reply(200, body);
}

// Clearing a model without an override takes the same path and also ends in 200; only the value of
// "removed" can tell the two cases apart.
asio::awaitable<http::Response> clear_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto known = llama_calibration::authed_mlx_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&known)) co_return std::move(*refusal);
  const std::string model_id = std::get<const models::MlxModelSpec*>(known)->id;
  const auto clear = [&model_id](state::AppState& s) { return s.clear_mlx_tuning_override(model_id); };
  auto outcome = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, clear);
  // The reply shows the global tuning because that is what get_model reports as effective once the
  // override is gone.
  json::Value body = json::to_value(ctx->state->get_mlx_tuning());
  body["removed"] = outcome.value;
  body = logged_write_body(
      *ctx, std::move(body), outcome.save,
      {.saved = fmt::format("Per-model MLX tuning override cleared for '{}'", model_id),
       .unsaved = fmt::format("Per-model MLX tuning override cleared for '{}' in memory, but couldn't persist to disk",
                              model_id),
       .reply = "cleared"});
  co_return json_reply(200, body);
}

}  // namespace

// Each lambda keeps its own copy of the shared pointer, so the context lives as long as the
// router's handlers, and passes it on by value into the coroutine. The request goes by reference
// and must therefore outlive the awaitable.
void register_mlx_tuning_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/mlx/tuning", [ctx](http::Request& r) { return get_global(ctx, r); });
  router.post("/api/mlx/tuning", [ctx](http::Request& r) { return set_global(ctx, r); });
  router.post("/api/mlx/tuning/reset", [ctx](http::Request& r) { return reset_global(ctx, r); });
  router.get("/api/mlx/tuning/model", [ctx](http::Request& r) { return get_model(ctx, r); });
  router.post("/api/mlx/tuning/model", [ctx](http::Request& r) { return set_model(ctx, r); });
  router.del("/api/mlx/tuning/model", [ctx](http::Request& r) { return clear_model(ctx, r); });
}

// Hands back the function itself; no route exists until the caller invokes it with a router and a
// context.
context::RouteRegistrar mlx_tuning_routes() { return register_mlx_tuning_routes; }

}  // namespace zv::mlx_calibration
