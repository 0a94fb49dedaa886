/*
 * Connects the MLX manager to the gateway: a runtime that engine-neutral code calls, HTTP routes
 * for the dashboard, an endpoint lookup for vision probes, and the wiring that installs them in a
 * configuration. They share one MlxServerManager, which gives access to the instances, the set-up
 * state and the starts in progress. A dashboard Load is checked in its route, answered with 202
 * and carried on by a detached coroutine, which prepares the drafter, takes or joins the model's
 * start, asks for memory admission and runs the start within a time bound. What happens after the
 * 202 reaches the user through the log and the status routes.
 */
#include "engine/mlx/mlx_engine.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "admission/engine_bodies.hpp"
#include "admission/load_admission.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "engine/child_registry.hpp"
#include "engine/local_engine.hpp"
#include "engine/loopback_http.hpp"
#include "engine/mlx/mlx_dispatch.hpp"
#include "engine/mlx/mlx_engine_facts.hpp"
#include "engine/mlx/mlx_supervisor.hpp"
#include "engine/shared_start.hpp"
#include "http/router.hpp"
#include "llama_provision/disk_space.hpp"
#include "log/log.hpp"
#include "mlx_provision/engine_patch.hpp"
#include "mlx_provision/provision_routes.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"
#include "vision/vision_routes.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

// ------------------------------------------------------------------------------------------------ runtime

bool MlxEngineRuntime::is_provisioned(context::AppCtx& ctx, const std::string& model_id) {
  // An id outside the catalog counts as not provisioned. Only the step "done" qualifies, so an
  // idle or failed set-up answers false.
  const auto* spec = models::mlx_catalog::find_spec(model_id);
  return spec != nullptr && manager_->setup()->status(ctx.app_data_dir / "python-env", *spec).step == "done";
}

// An unknown id ends quietly, with no start and no error, so a caller that must know the outcome
// has to look at the status afterwards. The tuning is read at each start, so a changed setting
// takes effect with the next one.
asio::awaitable<void> MlxEngineRuntime::start(context::AppCtx& ctx, std::string model_id) {
  const auto* spec = models::mlx_catalog::find_spec(model_id);
  if (spec == nullptr) co_return;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  const auto tuning = ctx.state->get_mlx_tuning();
  co_await manager_->start(ctx, *spec, tuning);
}

// nullopt means no refusal. It is also the answer for an id the catalog doesn't have, so it
// doesn't prove that the model exists.
asio::awaitable<std::optional<std::string>> MlxEngineRuntime::hardware_refusal(context::AppCtx& ctx,
                                                                               std::string model_id) {
  const auto* spec = models::mlx_catalog::find_spec(model_id);
  if (spec == nullptr) co_return std::nullopt;
  auto judging = manager_->hardware_refusal(ctx, *spec);
  co_return co_await std::move(judging);
}

// Every stop the rest of the gateway asks for ends the model (the user's, eviction, a disabled alias, Vadud1
// switches, auto-load time-outs), and with it the drafter's image suspension: the next load brings the drafter
// back. Only the engine's own restarts keep it.
asio::awaitable<bool> MlxEngineRuntime::stop(context::AppCtx& ctx, std::string model_id) {
  co_return co_await manager_->stop_inner(ctx, std::move(model_id), DrafterSuspensionOnStop::clear);
}

// A failed model's end ends its drafter's image suspension, as its stop would.
asio::awaitable<bool> MlxEngineRuntime::clear_failure(context::AppCtx& ctx, std::string model_id) {
  // model_id is passed on without a move because it is needed again below. The drafter's
  // suspension is lifted only once the base class reports that a failure was cleared; on false it
  // stays as it is.
  auto clearing = ManagedEngineRuntime::clear_failure(ctx, model_id);
  if (!co_await std::move(clearing)) co_return false;
  resume_drafter_after_multimodal(*manager_, model_id);
  co_return true;
}

// Only the drafter step of a Load's set-up is ended here, the one that dashboard_start_task runs
// before it enters the model.
asio::awaitable<LoadSetupStop> MlxEngineRuntime::end_called_off_load_setup(context::AppCtx& ctx, std::string model_id) {
  co_return co_await manager_->setup()->end_called_off_drafter_step(ctx, std::move(model_id));
}

// The answer has three values: nullopt when the model has no instance or isn't in the running
// state, otherwise whether the running model goes without its drafter. Callers must not read
// nullopt as false.
std::optional<bool> MlxEngineRuntime::running_drafter_less(const std::string& model_id) {
  const auto instance = manager_->find_instance(model_id);
  if (!instance || instance->status().state != ServerState::running) return std::nullopt;
  return instance->drafter_less();
}

// args is held by reference across the await, so the caller must keep it alive until the returned
// awaitable has finished.
asio::awaitable<PipelineOutcome> MlxEngineRuntime::dispatch(DispatchArgs& args) {
  co_return co_await dispatch_to_mlx(args, manager_, *client_);
}

// ------------------------------------------------------------------------------------------------ routes

Result<std::string> read_mlx_model_id_query(const std::optional<std::string>& query) {
  // No query at all is read as an empty one, so it ends in the "missing field" error and not in
  // one of its own.
  auto pairs = http::parse_query(query.value_or(""));
  if (!pairs) return fail("invalid percent-encoding in the query string");
  std::optional<std::string> id;
  for (const auto& [name, value] : *pairs) {
    if (name != "model_id") continue;
    // A second model_id is refused instead of letting the first or the last win:
    // "model_id=a&model_id=b" fails at the second pair. Fields with other names are skipped above,
    // repeated or not.
    if (id) return fail("duplicate field `model_id`");
    id = value;
  }
  if (!id) return fail("missing field `model_id`");
  return *id;
}

namespace {

// The one field is read as required, so a body that leaves it out is an error and isn't taken as
// false, which would switch the setting off unasked.
struct MlxThinkingPinBody {
  static constexpr std::string_view json_name = "MlxThinkingPinBody";
  bool preserve_thinking_in_history = false;
  static MlxThinkingPinBody from_json(const json::Object& o) {
    return {o.required<bool>("preserve_thinking_in_history")};
  }
};

http::Response json_response(unsigned status, const json::Value& value) {
  return http::Response::json(status, json::dump(value));
}

http::Response error_json(unsigned status, std::string text) {
  return json_response(status, json::Value{{"error", std::move(text)}});
}

// Goes through the status's JSON text and back to get a value that can be extended, as the status
// list does with "pinned". value() relies on that text being valid JSON.
json::Value status_value(const ServerStatus& status) { return json::parse(json::to_string(status)).value(); }

// Puts the reader's error behind a fixed prefix: "missing field `model_id`" becomes "Failed to
// deserialize query string: missing field `model_id`", with status 400.
http::Response query_rejection(const std::string& error) {
  return http::rejection(400, fmt::format("Failed to deserialize query string: {}", error));
}

// The catalog entry of the id; the finished 404 otherwise.
std::variant<const models::MlxModelSpec*, http::Response> catalog_spec(const std::string& model_id) {
  auto spec = admission::resolve_mlx_spec(model_id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_json(refusal->status, refusal->error);
  return std::get<const models::MlxModelSpec*>(spec);
}

// The query, the key and the catalog entry, in that order; the finished refusal otherwise.
std::variant<const models::MlxModelSpec*, http::Response> authed_spec(context::AppCtx& ctx, const http::Request& r) {
  // A request with both a malformed query and a wrong key gets the 400 for the query. The catalog
  // is asked only once the key has passed.
  auto id = read_mlx_model_id_query(r.query);
  if (!id) return query_rejection(id.error());
  if (!context::check_gateway_auth(ctx, r.headers)) return context::auth_refusal();
  return catalog_spec(*id);
}

// Decides from the set-up step whether a Load may go on; nullopt lets it through. A step other
// than "done", "failed" or "idle" means work in progress and gives 409. "idle" gives 412 with the
// most specific text that applies: the bytes on disk, then an unfinished check of installed
// models, then plainly not set up.
std::optional<http::Response> setup_refusal(MlxServerManager& manager, const fs::path& base,
                                            const models::MlxModelSpec& spec) {
  const auto view = manager.setup()->status(base, spec);
  if (view.step == "done" || view.step == "failed") return std::nullopt;
  if (view.step != "idle") {
    return error_json(409,
                      "Setup is still in progress \u2014 wait for it to finish (or fail) before loading the model.");
  }
  // A total of 0 is treated like an unknown one and falls through to the texts below. With 3 GB of
  // 10 GB on disk, the reply names both amounts.
  if (view.bytes_downloaded && view.bytes_total && *view.bytes_total != 0) {
    return error_json(412, fmt::format("Download incomplete \u2014 {} of {} on disk. Run Set up to finish it.",
                                       llama_provision::human_bytes(*view.bytes_downloaded),
                                       llama_provision::human_bytes(*view.bytes_total)));
  }
  if (!manager.setup()->detection_finished()) {
    return error_json(412,
                      "This model isn't set up yet, or Zorvane is still checking installed models \u2014 try again "
                      "in a moment.");
  }
  return error_json(412, not_set_up_load_text());
}

// A model without a chat template on disk has nothing to rewrite; the next set-up writes it.
void rewrite_pinned_chat_template(context::AppCtx& ctx, const models::MlxModelSpec& spec, bool preserve) {
  // The error_code overload keeps exists() from throwing. A path that can't be examined counts as
  // absent, and the rewrite is skipped.
  const auto weights = model_dir(ctx.app_data_dir / "python-env", spec);
  std::error_code ec;
  if (!fs::exists(weights / "chat_template.jinja", ec)) return;
  mlx_provision::write_pinned_chat_template(weights, spec, preserve, *ctx.log);
}

// Tells a vision probe where a model can be reached. Lookups for llama go to the wrapped object.
// Those for MLX give a port and the instance's key, or one of two errors: not running, or running
// without a port.
class MlxVisionEngines final : public vision::VisionEngines {
 public:
  MlxVisionEngines(std::shared_ptr<vision::VisionEngines> llama, std::weak_ptr<MlxServerManager> manager)
      : llama_(std::move(llama)), manager_(std::move(manager)) {}

  asio::awaitable<Result<vision::EngineEndpoint>> llama_endpoint(std::string model_id) override {
    co_return co_await llama_->llama_endpoint(std::move(model_id));
  }
  asio::awaitable<Result<vision::EngineEndpoint>> mlx_endpoint(std::string model_id) override {
    // A manager that is already gone is reported as a model that isn't running. Once locked, the
    // pointer keeps the manager alive across the await below.
    auto manager = manager_.lock();
    if (!manager) co_return fail(std::string(vision::kNotRunning));
    auto reading = manager->status(model_id);
    const ServerStatus status = co_await std::move(reading);
    // The instance is looked up after the await and may have gone since the status was read, so
    // the state and the instance are both tested before the key is taken from it.
    auto instance = manager->find_instance(model_id);
    if (status.state != ServerState::running || !instance) co_return fail(std::string(vision::kNotRunning));
    if (!status.mlx_vlm_port) co_return fail(std::string(vision::kNoPort));
    co_return vision::EngineEndpoint{*status.mlx_vlm_port, instance->api_key()};
  }

 private:
  std::shared_ptr<vision::VisionEngines> llama_;
  // A shared pointer here would close a cycle in which neither object could be freed.
  std::weak_ptr<MlxServerManager> manager_;  // the manager holds these engines
};

// A start given up at the Load's bound: a start no one else waits for was dropped, and what is left of it ended.
asio::awaitable<void> end_load_past_its_bound(context::AppCtx& ctx, MlxServerManager& manager,
                                              const models::MlxModelSpec& spec,
                                              const async::SharedFlights::Entry& place, StartWait waited,
                                              std::chrono::seconds limit) {
  // With any other result of the wait, nothing is logged or ended here, so both paths of
  // dashboard_start_task can call this without a check of their own.
  if (waited != StartWait::dropped) co_return;
  const auto ran = start_ran_secs(*ctx.clock, place, static_cast<std::uint64_t>(limit.count()));
  ctx.log->append({.category = log::LogCategory::Inference,
                   .status = "warn",
                   .summary = half_started_stop_line(spec.display_name, ran),
                   .backend = "mlx",
                   .real_model = spec.id});
  // The remains of the start are ended before the drafter's suspension is lifted; the other way
  // round, the drafter could come back while the dropped start is still being taken down.
  co_await ctx.services.engines->mlx.runtime->end_dropped_start(ctx, spec.id);
  resume_drafter_after_multimodal(manager, spec.id);
}

void mlx_server_line(context::AppCtx& ctx, const models::MlxModelSpec& spec, std::string_view status,
                     std::string summary) {
  ctx.log->append({.category = log::LogCategory::MlxServer,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = "mlx",
                   .real_model = spec.id});
}

// The same test as is_provisioned, for an entry already in hand. A Load asks it at the click and
// again after its waits, because the files can change in between.
bool set_up_done(context::AppCtx& ctx, MlxServerManager& manager, const models::MlxModelSpec& spec) {
  return manager.setup()->status(ctx.app_data_dir / "python-env", spec).step == "done";
}

// `set_up_when_clicked`: the model's set-up was done when Load was clicked (a failed one is left to the start's own
// checks).
asio::awaitable<void> dashboard_start_task(std::shared_ptr<context::AppCtx> ctx,
                                           std::shared_ptr<MlxServerManager> manager, const models::MlxModelSpec* spec,
                                           bool set_up_when_clicked, LoadArrival arrival) {
  // The bound is fixed here for the whole task, so a later change of the setting doesn't touch a
  // Load under way. It is at least one second: a setting of 0 gives 1, and 60 stays 60.
  const auto limit =
      std::chrono::seconds(std::max<std::uint64_t>(ctx->state->get_guard_settings().autoload_wait_secs, 1));
  // Set up before the model is entered: a caller waiting for the model's claim waits for a decision, not a download.
  if (ctx->state->get_guard_settings().mlx_speculative) {
    // A stop that calls this Load off ends the drafter's download (the Stop body asks for it).
    auto load_called_off = [&arrival] { return arrival.since.note().has_value(); };
    // load_called_off reads arrival by reference, so this step has to finish before arrival is
    // moved into enter_for_load below.
    co_await manager->setup()->ensure_drafter_provisioned(*ctx, ctx->app_data_dir / "python-env", *spec,
                                                          load_called_off);
  }
  // A Load of a model that is starting joins that start: nothing is reserved or evicted for it a second time. A stop
  // of the model that the Load came after, and another caller's claim on it, are waited for within a bound of their
  // own: the start the Load then joins or runs is bounded by the auto-load wait from that moment on.
  const auto wait_bound = stop_wait_bound(limit);
  // The wait can end in three ways, handled below in this order: the Load was called off, the
  // place wasn't entered within wait_bound, or it was entered. An entered place either joins a
  // start that another caller runs or makes this task the one that runs it.
  auto entering = enter_for_load(manager->starts(), spec->id, std::move(arrival), ctx->clock, wait_bound);
  LoadPlace loading = co_await std::move(entering);
  // Stopped on purpose since this Load was sent, before a start of it began (also while it decided): nothing is
  // started, and the Live Log says so.
  const auto called_off = [&] {
    // A true answer also writes the log line, so the task has to end on it; asking again after a
    // true answer would log the same stop twice.
    if (!loading.called_off()) return false;
    mlx_server_line(*ctx, *spec, "warn", load_called_off_text(spec->id));
    return true;
  };
  // Asked before entered(), so a Load that was stopped while it waited is logged as called off and
  // not as having given up.
  if (called_off()) co_return;
  if (!loading.entered()) {
    mlx_server_line(*ctx, *spec, "warn", load_gave_up_waiting_text(spec->id, wait_bound));
    co_return;
  }
  auto& place = loading.entry();
  // A joined Load only waits. It returns before admission and the vision check, and clears up only
  // if its wait ended with the start being dropped.
  if (place.joined()) {
    auto waiting = place.wait_within(ctx->clock, limit);
    const StartWait waited = co_await std::move(waiting);
    co_await end_load_past_its_bound(*ctx, *manager, *spec, place, waited, limit);
    co_return;
  }
  // The set-up was done at the click, but the waits above leave time for the model's files to be
  // deleted. Without this second look the Load would reserve memory for a model that is no longer
  // on disk.
  if (set_up_when_clicked && !set_up_done(*ctx, *manager, *spec)) {
    mlx_server_line(*ctx, *spec, "error", not_downloaded_text(spec->id, spec->display_name));
    co_return;
  }
  auto admitted = co_await ctx->services.load_admission->admit(*ctx, spec->id, spec->display_name,
                                                               required_bytes(*spec), context::EngineId::Mlx);
  StartHolds holds;
  // A refusal doesn't end a Load the user clicked. It is logged as a warning, and the start goes
  // on with empty holds, so no memory is reserved for it.
  if (auto* refusal = std::get_if<admission::AdmissionRefusal>(&admitted)) {
    ctx->log->append(
        {.category = log::LogCategory::State,
         .status = "warn",
         .summary = fmt::format("Loading '{}' anyway \u2014 {}. You clicked Load, so Zorvane is proceeding "
                                "rather than refusing; watch for memory pressure.",
                                spec->display_name, refusal->reason),
         .backend = "mlx",
         .real_model = spec->id});
  } else {
    // The reservation travels with the start through start_keeping and isn't a local of this task,
    // which may stop waiting while others still wait for the same start.
    holds.reservation = std::move(std::get<admission::AdmissionReservation>(admitted).hold);
  }
  const auto tuning = ctx->state->get_mlx_tuning();
  // Read before the start, so that the comparison at the end can tell a fresh load from a Load of
  // a model that was already running.
  const bool was_running = (co_await manager->status(spec->id)).state == ServerState::running;
  auto executor = co_await asio::this_coro::executor;
  auto starting = start_keeping(manager->start(*ctx, *spec, tuning), std::move(holds));
  // The limit counts from here and not from the click. With a limit of 60 seconds, a Load that
  // spent 20 waiting for its place still has the full 60 for the start.
  auto running = place.run_within(executor, std::move(starting), ctx->clock, limit);
  const StartWait waited = co_await std::move(running);
  // Asked again because a stop may have come since the first check. Neither the clean-up nor the
  // vision check follows then.
  if (called_off()) co_return;
  co_await end_load_past_its_bound(*ctx, *manager, *spec, place, waited, limit);
  // The state is read afresh, since the end of the wait alone doesn't show that the model runs.
  // The vision check needs a change from not running to running: running before and after gives
  // none, and neither does a start that failed.
  const bool running_now = (co_await manager->status(spec->id)).state == ServerState::running;
  if (auto engines = manager->vision(); running_now && !was_running && engines) {
    vision::verify_after_model_load(ctx, std::move(engines), *spec);
  }
}

// Each outcome is a 200, and the body tells them apart: "running" false; "running" true with
// "reachable" false; or both true, with the engine's own JSON under "stats". A missing port, a
// failed request and an unreadable body all count as unreachable.
asio::awaitable<http::Response> cache_stats(context::AppCtx& ctx, MlxServerManager& manager,
                                            const models::MlxModelSpec& spec) {
  const auto status = co_await manager.status(spec.id);
  if (status.state != ServerState::running) co_return json_response(200, json::Value{{"running", false}});
  const json::Value unreachable = {{"reachable", false}, {"running", true}};
  if (!status.mlx_vlm_port) co_return json_response(200, unreachable);
  const auto instance = manager.find_instance(spec.id);
  // The three-second bound keeps a busy engine from holding up the dashboard's request. The
  // instance may have gone since the status was read; the request is then sent with an empty key.
  auto asking = loopback_get(*status.mlx_vlm_port, "/v1/cache/stats", std::chrono::seconds(3),
                             instance ? instance->api_key() : std::string());
  auto reply = co_await std::move(asking);
  (void)ctx;
  if (!reply || reply->status < 200 || reply->status >= 300) co_return json_response(200, unreachable);
  auto stats = json::parse(reply->body);
  if (!stats) co_return json_response(200, unreachable);
  co_return json_response(200, json::Value{{"reachable", true}, {"running", true}, {"stats", std::move(*stats)}});
}

}  // namespace

void register_mlx_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                         const std::shared_ptr<MlxServerManager>& manager) {
  router.post("/api/mlx/server/start", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    // Asked before the set-up, so that a model whose files are being deleted is reported as such
    // and not as one that isn't set up.
    if (being_deleted(manager->starts(), spec->id)) co_return error_json(409, being_deleted_load_text());
    if (auto refusal = setup_refusal(*manager, ctx->app_data_dir / "python-env", *spec)) co_return std::move(*refusal);
    const bool set_up = set_up_done(*ctx, *manager, *spec);
    // A Load of a model that is loading joins its start here, so that the reply can say so. One that a Delete of the
    // model's files came before is refused; a Delete that comes after it is.
    auto arrival = manager->starts().arrive(spec->id);
    if (arrival.holder == kDeleteHolder) co_return error_json(409, being_deleted_load_text());
    // Read before arrival is moved into the task, because the reply below still needs the answer.
    const bool joining = arrival.joined.has_value();
    // The task outlives the request, so it gets ctx and manager as shared pointers of its own and
    // nothing that refers to the request. spec is a plain pointer and must point at an entry that
    // stays in place for as long as the task runs.
    asio::co_spawn(ctx->executor, dashboard_start_task(ctx, manager, spec, set_up, std::move(arrival)), asio::detached);
    if (joining) {
      const auto note = joined_start_note(spec->display_name, std::nullopt);
      co_return json_response(202, json::Value{{"joined", true}, {"note", note}, {"started", true}});
    }
    co_return json_response(202, json::Value{{"started", true}});
  });
  router.post("/api/mlx/server/stop", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    // Unlike the start route, this one answers only when the stop body is complete, so the reply
    // can carry its result.
    co_return json_response(
        200, co_await admission::engine_server_stop_body(*ctx, context::EngineId::Mlx, spec->id, spec->display_name));
  });
  router.get("/api/mlx/server/status", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    // With no model running, the default status is sent, so the reply has the same form in both
    // cases.
    ServerStatus chosen;
    if (auto running = co_await manager->any_running()) chosen = std::move(*running);
    co_return http::Response::json(200, json::to_string(chosen));
  });
  router.get("/api/mlx/server/status/all", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    json::Value list = json::Value::array();
    for (const auto& status : co_await manager->status_all()) {
      auto value = status_value(status);
      // Pins are kept by the model's alias, not by its id, hence the catalog lookup. A status
      // without an id, or with one the catalog doesn't have, is listed as not pinned.
      bool pinned = false;
      if (status.model_id) {
        if (const auto* spec = models::mlx_catalog::find_spec(*status.model_id))
          pinned = ctx->state->is_pinned(spec->claude_alias);
      }
      value["pinned"] = pinned;
      list.push_back(std::move(value));
    }
    co_return json_response(200, list);
  });
  router.get("/api/mlx/models", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    auto rows = co_await admission::engine_models_body(*ctx, context::EngineId::Mlx);
    co_return json_response(200, rows);
  });
  router.get("/api/mlx/cache-stats", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    co_return co_await cache_stats(*ctx, *manager, *std::get<const models::MlxModelSpec*>(authed));
  });
  router.post("/api/mlx/thinking-pin", [ctx, manager](http::Request& r) -> asio::awaitable<http::Response> {
    auto id = read_mlx_model_id_query(r.query);
    if (!id) co_return query_rejection(id.error());
    auto body = co_await context::AuthedJson<MlxThinkingPinBody>::read(*ctx, r);
    if (!body) co_return body.take_refusal();
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    auto resolved = catalog_spec(*id);
    if (auto* refusal = std::get_if<http::Response>(&resolved)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(resolved);
    const bool preserve = body->preserve_thinking_in_history;
    auto saved = ctx->state->set_mlx_preserve_thinking_in_history(spec->id, preserve);
    if (!saved.ok()) {
      ctx->log->push(
          log::LogCategory::State, "error",
          fmt::format("Couldn't persist the MLX thinking-pin toggle for {}: {}", spec->display_name, saved.error()));
    }
    // The setting alone doesn't reach the engine, which takes its template from the model's
    // folder, so the file is rewritten as well.
    rewrite_pinned_chat_template(*ctx, *spec, preserve);
    // A running server read its template when it loaded, so only a restart makes it use the new
    // one.
    const bool restart_required = (co_await manager->status(spec->id)).state == ServerState::running;
    const std::string note =
        restart_required ? "Saved and re-written to disk \u2014 restart the model (Stop then Load) for mlx_vlm.server "
                           "to pick up the "
                           "new chat template; it's only read once at load time."
                         : "Saved and re-written to disk \u2014 will take effect the next time this model is loaded.";
    co_return json_response(
        200, json::Value{
                 {"note", note}, {"preserve_thinking_in_history", preserve}, {"restart_required", restart_required}});
  });
}

std::shared_ptr<vision::VisionEngines> mlx_vision_engines(std::shared_ptr<vision::VisionEngines> llama,
                                                          std::shared_ptr<MlxServerManager> manager) {
  // The constructor narrows the shared pointer to a weak one, so the returned object doesn't keep
  // the manager alive.
  return std::make_shared<MlxVisionEngines>(std::move(llama), manager);
}

std::shared_ptr<MlxServerManager> wire_mlx_engine(context::GatewayConfig& config, MlxEngineOptions options) {
  // The clock in the options wins, then the configuration's, then the system clock. This must be
  // settled before the options are moved into the manager.
  if (!options.clock) options.clock = config.clock ? config.clock : system_clock();
  auto manager = std::make_shared<MlxServerManager>(std::move(options));
  // An engine set that is already there is kept, and only its MLX slot is filled, so another
  // engine's runtime isn't lost.
  if (!config.services.engines) config.services.engines = make_idle_engine_set();
  config.services.engines->mlx.runtime = std::make_shared<MlxEngineRuntime>(manager);
  // The provider found in the configuration becomes the fallback for other engines, and the new
  // one takes its place. A provider that should be kept must therefore be set before this call;
  // one assigned later would replace the MLX facts.
  auto facts = std::make_shared<MlxEngineFacts>(manager, config.services.engine_facts);
  config.services.engine_facts = facts;
  // The application context is handed to start-up tasks and isn't available during wiring, so the
  // facts get their state, log and machine probe here. Until this has run, calibration lookups for
  // MLX answer as if no record existed.
  config.startup_tasks.push_back({"MLX calibration facts", [facts](const std::shared_ptr<context::AppCtx>& ctx) {
                                    facts->attach(ctx->state, ctx->log, ctx->services.machine,
                                                  mlx_provision::python_env_base(ctx->app_data_dir));
                                  }});
  wire_managed_engine<MlxServerManager>(config, manager,
                                        {.register_routes = register_mlx_routes,
                                         .orphan_scan_name = "MLX orphan scan",
                                         .orphan_scan = reconcile_orphans_at_startup,
                                         .supervisor_name = "MLX health supervisor",
                                         .supervisor = mlx_health_supervisor});
  return manager;
}

}  // namespace zv::engine::mlx
