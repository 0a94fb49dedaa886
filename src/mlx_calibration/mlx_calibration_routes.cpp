/*
 * Serves three HTTP routes that start, cancel and report the calibration of one MLX model. Each
 * handler first resolves the request to a model or a refusal, and a refusal is sent back as it is.
 * Starting claims the model in the shared calibrator, spawns the run detached and answers at once,
 * so progress and result are seen through the report route. The report joins the calibrator's live
 * status with the stored record and a judgement of whether that record still applies.
 */
#include "mlx_calibration/mlx_calibration_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "calibration/calibrator.hpp"
#include "capability/calibration_validity.hpp"
#include "capability/llama_calibration_status.hpp"
#include "engine/mlx/mlx_engine_view.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "http/router.hpp"
#include "llama_calibration/route_replies.hpp"
#include "mlx_calibration/mlx_calibration_run.hpp"
#include "platform/machine_probe.hpp"
#include "state/app_state.hpp"

namespace zv::mlx_calibration {

namespace asio = boost::asio;
using engine::mlx::MlxServerManager;
using llama_calibration::json_reply;

namespace {

// Used when the recorded conditions show no mismatch, or none were recorded, and the record is
// still not usable.
constexpr std::string_view kDerivationChanged =
    "Zorvane's own derivation changed since this was measured — re-run Calibrate for accurate context sizing.";

std::filesystem::path python_env_base(const context::AppCtx& ctx) { return ctx.app_data_dir / "python-env"; }

// Why the stored record does not apply now (the first changed condition, else a changed KV size), or a note that
// it cannot be checked. The chip is the one detected earlier in this process; no detection is started.
capability::RecordStanding mlx_record_standing(context::AppCtx& ctx, const std::string& model_id,
                                               const std::optional<calibration::MlxCalibrationRecord>& record,
                                               const settings::MlxEngineFacts& engine) {
  capability::RecordStanding standing;
  if (!record) return standing;
  const capability::MlxConditionSources sources{&engine, ctx.services.machine->cached_chip_raw(), python_env_base(ctx)};
  // Checked first because it can name the condition that changed; the usability check further down
  // has only one general text to offer.
  if (record->provenance) {
    auto changed = settings::CalibrationProvenance::mismatch_reason(
        *record->provenance, capability::current_mlx_conditions(*ctx.state, model_id, sources));
    if (changed) {
      standing.stale_reason = std::move(changed);
      return standing;
    }
  }
  if (!capability::usable_mlx_calibration(*ctx.state, *ctx.log, model_id, sources)) {
    standing.stale_reason = std::string(kDerivationChanged);
    return standing;
  }
  // Reached only by a usable record. One without provenance has nothing to compare, so it gets an
  // advisory and no stale reason; one with matching provenance gets neither.
  if (!record->provenance) standing.advisory = std::string(settings::CalibrationProvenance::unverifiable_note());
  return standing;
}

// Keeps a key in the reply when there is no value: the dashboard gets null instead of a missing
// member.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::to_value(*v) : json::Value(nullptr);
}

// A coroutine whose shared pointers are taken by value, so its frame keeps them alive across
// suspension. The request is only referenced and must outlive the awaitable; the same holds for
// cancel and report.
asio::awaitable<http::Response> start(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<MlxServerManager> manager,
                                      http::Request& request) {
  auto spec = llama_calibration::authed_mlx_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::MlxModelSpec* model = std::get<const models::MlxModelSpec*>(spec);
  // Claims the model, so a second start during a run gets 409. The claim is given back by finish
  // at the end of the run, which is why nothing may return between here and the spawn.
  if (!ctx->mlx_calibrator->try_start(model->id)) {
    co_return llama_calibration::error_reply(409, "a calibration run is already in progress for this model");
  }
  // Detached, so no one awaits the run and errors must reach the user through the log and the
  // calibrator's status. The task shares ownership of ctx but holds model as a plain pointer, so
  // the spec has to outlive the run.
  asio::co_spawn(ctx->executor, run_mlx_calibration_task(ctx, model, manager_access(manager, python_env_base(*ctx))),
                 asio::detached);
  co_return json_reply(202, json::Value{{"started", true}});
}

asio::awaitable<http::Response> cancel(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto spec = llama_calibration::authed_mlx_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::MlxModelSpec* model = std::get<const models::MlxModelSpec*>(spec);
  // Needs no server manager: the run looks at is_cancelled before each point, so a stop takes
  // effect between probes and not in the middle of one.
  co_return llama_calibration::calibrate_cancel_reply(*ctx, *ctx->mlx_calibrator, log::LogCategory::MlxCalibration,
                                                      "mlx", model->id, model->display_name);
}

asio::awaitable<http::Response> report(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<MlxServerManager> manager,
                                       http::Request& request) {
  auto spec = llama_calibration::authed_mlx_spec(*ctx, request);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::MlxModelSpec* model = std::get<const models::MlxModelSpec*>(spec);
  // Status and record are read one after the other, not as one snapshot, so a run that ends in
  // between can show its new record beside the earlier status.
  const calibration::CalibrationStatus status = ctx->mlx_calibrator->status(model->id);
  const auto record = ctx->state->get_mlx_calibration(model->id);
  const engine::mlx::MlxEngineView engine(std::move(manager), python_env_base(*ctx));
  const capability::RecordStanding standing = mlx_record_standing(*ctx, model->id, record, engine);
  json::Value body = json::Value::object();
  body["advisory"] = or_null(standing.advisory);
  body["record"] = or_null(record);
  body["stale_reason"] = or_null(standing.stale_reason);
  body["status"] = calibration::to_json(status);
  co_return json_reply(200, body);
}

}  // namespace

void register_mlx_calibration_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                     const std::shared_ptr<MlxServerManager>& manager) {
  router.post("/api/mlx/calibrate", [ctx, manager](http::Request& r) { return start(ctx, manager, r); });
  router.post("/api/mlx/calibrate/cancel", [ctx](http::Request& r) { return cancel(ctx, r); });
  router.get("/api/mlx/calibration", [ctx, manager](http::Request& r) { return report(ctx, manager, r); });
}

// Binds only the manager now; the router and the context are supplied when the returned registrar
// is called.
context::RouteRegistrar mlx_calibration_routes(std::shared_ptr<MlxServerManager> manager) {
  return [manager](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_mlx_calibration_routes(router, ctx, manager);
  };
}

}  // namespace zv::mlx_calibration
