// The llama.cpp calibration routes: start a run, read its status with the stored record and failure, ask it to
// stop. The start route only claims the model and spawns the run; the run refuses a model that is not running.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "calibration/calibrator.hpp"
#include "capability/llama_build_probe.hpp"
#include "capability/llama_calibration_status.hpp"
#include "engine/llama/llama_dispatch.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "http/router.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "llama_calibration/llama_calibration_run.hpp"
#include "llama_calibration/route_replies.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "state/app_state.hpp"

namespace zv::llama_calibration {

namespace asio = boost::asio;
using engine::llama::LlamaServerManager;

namespace {

// Answers 202 as soon as the run is spawned, so a run that fails later shows up through the status
// route and the log, not in this reply.
asio::awaitable<http::Response> start(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<LlamaServerManager> manager,
                                      http::Request& request) {
  auto spec = authed_llama_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec* model = std::get<const models::LlamaModelSpec*>(spec);
  // The claim has to come before the spawn: when it is refused, nothing has been started and the
  // reply is 409. The spawned task calls finish for the same id at its end.
  if (!ctx->llama_calibrator->try_start(model->id)) {
    co_return error_reply(409, "a calibration run is already in progress for this model");
  }
  // The task outlives this request, so it shares ownership of the context and, through
  // manager_access, of the manager. The spec goes along as a plain pointer and must stay valid for
  // the whole run. With `detached` nobody receives a result, so the task reports through the log,
  // the calibrator and the stored state.
  asio::co_spawn(ctx->executor,
                 run_llama_calibration_task(ctx, model, manager_access(manager, ctx->app_data_dir, *model)),
                 asio::detached);
  co_return json_reply(202, json::Value{{"started", true}});
}

// Joins the calibrator's view of a run, the stored record and failure, and the manager's live
// status into one body.
asio::awaitable<http::Response> status(std::shared_ptr<context::AppCtx> ctx,
                                       std::shared_ptr<LlamaServerManager> manager, http::Request& request) {
  auto spec = authed_llama_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec* model = std::get<const models::LlamaModelSpec*>(spec);
  const calibration::CalibrationStatus calibrator = ctx->llama_calibrator->status(model->id);
  const auto record = ctx->state->get_llama_calibration(model->id);
  const auto failure = ctx->state->get_llama_calibration_failure(model->id);
  // The calibrator and the stored state are read before this wait, so the reply shows them as they
  // stood then, beside a per-slot context read afterwards.
  auto reading = manager->status(model->id);
  const auto live = co_await std::move(reading);
  const auto standing = capability::llama_record_standing(
      *ctx->state, *model, record, engine::llama::cached_llama_conditions(ctx->services.machine.get()),
      live.real_n_ctx_per_slot);
  co_return json_reply(200, capability::llama_calibration_status_body(calibrator, record, failure, standing));
}

// run_calibration looks at is_cancelled only before each ladder point, so that flag does not cut
// short a probe already under way.
asio::awaitable<http::Response> cancel(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto spec = authed_llama_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec* model = std::get<const models::LlamaModelSpec*>(spec);
  co_return calibrate_cancel_reply(*ctx, *ctx->llama_calibrator, log::LogCategory::LlamaCalibration, "llama_cpp",
                                   model->id, model->display_name);
}

}  // namespace

void register_llama_calibration_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                       const std::shared_ptr<LlamaServerManager>& manager) {
  // The handlers own shared pointers and pass copies into the coroutines, so a request in progress
  // keeps alive what it uses.
  router.post("/api/llama/calibrate", [ctx, manager](http::Request& r) { return start(ctx, manager, r); });
  router.get("/api/llama/calibration", [ctx, manager](http::Request& r) { return status(ctx, manager, r); });
  router.post("/api/llama/calibrate/cancel", [ctx](http::Request& r) { return cancel(ctx, r); });
}

// The returned function holds the manager until a router and a context are supplied. The tuning
// routes get no manager.
context::RouteRegistrar calibration_routes(std::shared_ptr<LlamaServerManager> manager) {
  return [manager](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_llama_calibration_routes(router, ctx, manager);
    register_llama_tuning_routes(router, ctx);
    register_capability_routes(router, ctx, manager);
  };
}

}  // namespace zv::llama_calibration
