/*
 * Serves the HTTP routes that list, set up, cancel, repair, report on and delete MLX models, and
 * hooks them into the gateway's configuration. The routes for a single model first resolve the
 * request to a catalog entry, then refuse with 409 whatever would clash with work under way. Set
 * up and repair take a claim on the shared provisioner, hand it to a detached task and answer 202
 * at once, so their outcome is read from the status route. Delete holds the engine's start claim
 * as well as the set-up claim and answers only after the removal has ended. A startup task checks
 * the catalog's models for existing installations.
 */
#include "mlx_provision/provision_routes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <variant>

#include "admission/engine_bodies.hpp"
#include "async/blocking_pool.hpp"
#include "async/shielded.hpp"
#include "calibration/calibrator.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "dashboard/model_id_query.hpp"
#include "disk/disk_usage.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "http/router.hpp"
#include "llama_provision/catalog_route.hpp"
#include "llama_provision/safe_remove.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/install_detection.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "state/app_state.hpp"

namespace zv::mlx_provision {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

namespace {

http::Response json_response(unsigned status, const json::Value& value) {
  return http::Response::json(status, json::dump(value));
}

// Refusals and failures share the one shape {"error": text}.
http::Response error_json(unsigned status, std::string text) {
  return json_response(status, json::Value{{"error", std::move(text)}});
}

// The query (400), the key (401) and the catalog entry (404), in that order.
std::variant<const models::MlxModelSpec*, http::Response> authed_spec(context::AppCtx& ctx, const http::Request& r) {
  auto authed = dashboard::authed_model_id(ctx, dashboard::ModelIdQuery::mlx_model_id, r);
  if (auto* refusal = std::get_if<http::Response>(&authed)) return std::move(*refusal);
  const auto& id = std::get<std::string>(authed);
  auto spec = admission::resolve_mlx_spec(id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_json(refusal->status, refusal->error);
  return std::get<const models::MlxModelSpec*>(spec);
}

// The answer is a snapshot: the call may suspend, and a start can begin before the caller goes on.
// Callers that need it to stay true take a claim as well. Without an engine nothing can be loaded,
// so it is false.
asio::awaitable<bool> loaded_or_loading(context::AppCtx& ctx, const std::string& id) {
  const auto& engines = ctx.services.engines;
  if (!engines || !engines->mlx.runtime) co_return false;
  const auto state = (co_await engines->mlx.runtime->status(ctx, id)).state;
  co_return state == ServerState::starting || state == ServerState::running;
}

// Whether a start of the model has begun, from its first step on (before its row says "starting").
bool start_begun(context::AppCtx& ctx, const std::string& id) {
  const auto& engines = ctx.services.engines;
  // Delete claims the model through the same starts(), so callers ask being_deleted first to give
  // the fitting refusal.
  return engines && engines->mlx.runtime && engines->mlx.runtime->starts().busy(id);
}

// Whether a Delete of the model's files is under way.
bool being_deleted(context::AppCtx& ctx, const std::string& id) {
  const auto& engines = ctx.services.engines;
  return engines && engines->mlx.runtime && engine::being_deleted(engines->mlx.runtime->starts(), id);
}

// Counts a detection as ended from its destructor, so one that throws is counted too. It shares
// ownership of the provisioning, which keeps the counter alive until then.
struct DetectionDone {
  std::shared_ptr<MlxProvisioning> p;
  ~DetectionDone() { --p->detections_running; }
};

// Runs detached, so the shared pointers are taken by value and live in the coroutine's frame. The
// spec is only a reference and must outlive the run: pass a catalog entry, not a local copy.
asio::awaitable<void> detect_at_startup(std::shared_ptr<MlxProvisioning> p, const models::MlxModelSpec& spec,
                                        std::shared_ptr<context::AppCtx> ctx) {
  DetectionDone done{p};
  co_await detect_existing_installation(p->provisioner, spec, python_env_base(ctx->app_data_dir), ctx->log, ctx->clock);
}

// The specs are gathered before anything is spawned, so that the counter can be raised by their
// full number in one step. Ids without a catalog entry are skipped and not counted.
void start_installation_detection(const std::shared_ptr<context::AppCtx>& ctx,
                                  const std::shared_ptr<MlxProvisioning>& p) {
  std::vector<const models::MlxModelSpec*> specs;
  for (const auto& id : models::mlx_catalog::resolve_mlx_catalog_ids()) {
    if (const auto* spec = models::mlx_catalog::find_spec(id)) specs.push_back(spec);
  }
  // Raised before the flag is set and before the first spawn: otherwise a reader could see
  // detection started with none running and take it for finished, and an early end could lower the
  // counter below zero.
  p->detections_running += specs.size();
  p->detection_started = true;
  for (const auto* spec : specs) asio::co_spawn(ctx->executor, detect_at_startup(p, *spec, ctx), asio::detached);
}

// Bundles what a set-up or repair task needs, so the detached task does not depend on the request
// that began it.
SetupServices setup_services(const context::AppCtx& ctx, const MlxProvisioning& p) {
  return {.provisioner = p.provisioner,
          .log = ctx.log,
          .clock = ctx.clock,
          .blocking_pool = ctx.blocking_executor,
          .base = python_env_base(ctx.app_data_dir),
          .uv_installer_url = p.options.uv_installer_url,
          .uv_installer_sha256 = p.options.uv_installer_sha256,
          .dflash = p.options.dflash};
}

// The files of a deletion, measured and removed on the blocking pool; what was freed and what went wrong.
struct Removal {
  // Only trees that were removed without an error count; a partly removed one adds nothing.
  std::uint64_t freed = 0;
  // One entry is enough to turn the Delete's answer into a 500.
  std::vector<std::string> errors;
  // Appended to the success line of the Live Log; stays empty when no drafter was removed.
  std::string drafter_note;
  // Directories left on purpose because another catalog entry needs them. They are logged as
  // information and do not fail the Delete.
  std::vector<std::string> kept_lines;
};

// Handles environment, weights and drafter independently: a missing one is skipped, and a failure
// in one is recorded without stopping the others. A Delete therefore also works on a half-finished
// installation and can be repeated after an error.
Removal remove_installation(const fs::path& data_dir, const fs::path& base, const models::MlxModelSpec& spec) {
  Removal out;
  auto remove_tree = [&](const fs::path& dir, std::string_view label) -> bool {
    std::error_code ec;
    llama_provision::remove_all_under(data_dir, dir, ec);
    if (ec) out.errors.push_back(fmt::format("couldn't remove {}{}: {}", label, dir.string(), ec.message()));
    return !ec;
  };
  std::error_code ec;
  const auto venv = venv_path(base, spec);
  if (fs::exists(venv, ec)) {
    // Measured first, since the size can't be read once the tree is gone.
    const auto bytes = disk::dir_size_and_count(venv).bytes;
    if (remove_tree(venv, "")) out.freed += bytes;
  }
  const auto weights = model_dir(base, spec);
  if (fs::exists(weights, ec)) {
    // This model's weights can double as the drafter of another entry; removing them would break
    // that entry, so a count above zero keeps them.
    if (models::mlx_catalog::own_directory_drafter_reference_count(spec.id, spec.dir_name) > 0) {
      out.kept_lines.push_back(fmt::format(
          "{}'s model directory stays on disk at {} \u2014 its directory name is still declared by another catalog "
          "entry",
          spec.display_name, weights.string()));
    } else {
      const auto bytes = disk::dir_size_and_count(weights).bytes;
      if (remove_tree(weights, "")) out.freed += bytes;
    }
  }
  if (spec.drafter && spec.drafter->storage.is_own_directory()) {
    // The dereference relies on the check just above: drafter_dir has a value exactly when the
    // drafter has its own directory.
    const auto dir = *drafter_dir(base, *spec.drafter);
    if (fs::exists(dir, ec)) {
      // Several models may share one drafter directory, so it goes only when no other entry
      // declares it.
      if (models::mlx_catalog::own_directory_drafter_reference_count(spec.id, spec.drafter->storage.directory) > 0) {
        out.kept_lines.push_back(
            fmt::format("{}'s {} drafter stays on disk at {} \u2014 still declared by another "
                        "catalog entry",
                        spec.display_name, spec.drafter->display_name, dir.string()));
      } else {
        const auto bytes = disk::dir_size_and_count(dir).bytes;
        if (remove_tree(dir, "drafter dir ")) {
          out.freed += bytes;
          out.drafter_note =
              fmt::format(", including its {:.1f}GB {} drafter, no longer used by any other catalog entry", gb(bytes),
                          spec.drafter->display_name);
        }
      }
    }
  }
  return out;
}

json::Value mlx_catalog_row(const models::MlxModelSpec& spec, const state::AppState& state, std::string_view hub,
                            const fs::path& base) {
  json::Value row = llama_provision::catalog_row_common(spec, state, hub);
  // Reads the model's configuration from disk, which is why the rows are built on the blocking
  // pool.
  const auto kv = kv_bytes_per_token_for(spec, base);
  // A model whose figure can't be read still has the key, with null as its value.
  row["kv_bytes_per_token"] = kv ? json::Value(*kv) : json::Value(nullptr);
  row["vision"] = spec.vision;
  return row;
}

void register_catalog_route(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx, std::string hub) {
  router.get("/api/mlx/catalog", [ctx, hub](http::Request& r) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
    // Captures copies, as it runs on the blocking pool and not in the handler.
    auto build = [ctx, hub] {
      json::Value rows = json::Value::array();
      for (const auto& id : models::mlx_catalog::resolve_mlx_catalog_ids()) {
        if (const auto* spec = models::mlx_catalog::find_spec(id)) {
          rows.push_back(mlx_catalog_row(*spec, *ctx->state, hub, python_env_base(ctx->app_data_dir)));
        }
      }
      return rows;
    };
    json::Value rows = json::Value::array();
    try {
      rows = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(build));
    } catch (const std::exception&) {
      // A failure while building the rows drops them all and still answers 200, with an empty
      // list.
      rows = json::Value::array();
    }
    co_return json_response(200, json::Value{{"models", std::move(rows)}});
  });
}

// Removes the model's installation while it holds the model's claim (`claim`; none without an engine) and its set-up
// claim, and lets both go once it has ended.
asio::awaitable<http::Response> delete_installation(std::shared_ptr<context::AppCtx> ctx,
                                                    std::shared_ptr<MlxProvisioning> p,
                                                    const models::MlxModelSpec* spec,
                                                    std::optional<async::SharedFlights::Entry> claim) {
  const auto base = python_env_base(ctx->app_data_dir);
  Removal removal;
  {
    // Lets the set-up claim go at the end of this block, before the detection below runs; the
    // engine claim stays held through that detection.
    ClaimRelease release{p->provisioner, spec->id};
    // The route has refused a loaded or loading model, so what may still be there is an instance
    // that failed; it is ended before its files go.
    if (const auto& engines = ctx->services.engines) co_await engines->mlx.end_failed_instance(*ctx, spec->id);
    auto remove = [data = ctx->app_data_dir, base, spec] { return remove_installation(data, base, *spec); };
    try {
      removal = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(remove));
    } catch (const std::exception& e) {
      // Kept as an error instead of leaving the coroutine, so the detection below still runs and
      // the client gets the reason.
      removal.errors.push_back(e.what());
    }
    for (auto& line : removal.kept_lines) log_line(*ctx->log, "info", std::move(line));
  }
  if (removal.errors.empty()) {
    std::error_code ignored;
    // The download's error log goes only after a removal without errors. It may never have been
    // written, so the result is ignored.
    fs::remove(logs_dir(base) / fmt::format("mlx_provision_download_{}_stderr.log", spec->id), ignored);
    log_line(*ctx->log, "ok",
             fmt::format("Deleted the local install ({}), freeing ~{:.1f}GB{}", spec->display_name, gb(removal.freed),
                         removal.drafter_note));
  }
  // Runs after a failed removal too, so that the status reflects what is really left on disk.
  co_await detect_existing_installation(p->provisioner, *spec, base, ctx->log, ctx->clock);
  // Let go before the answer is sent, so a client that starts the model as soon as it reads the
  // answer isn't turned away by this claim.
  claim.reset();
  if (!removal.errors.empty()) co_return error_json(500, fmt::format("{}", fmt::join(removal.errors, "; ")));
  co_return json_response(200, json::Value{{"deleted", true}});
}

// The repair claim of a model, let go unless the rebuild it was taken for has begun (which lets it go itself).
struct RepairClaim {
  std::shared_ptr<MlxProvisioner> provisioner;
  std::string id;
  // True while this object must release the claim; cleared when the rebuild takes it over.
  bool held = true;
  ~RepairClaim() {
    if (held) provisioner->release_repair_claim(id);
  }
};

}  // namespace

// One level below the data directory, so that data_dir_of leads back to it: "/data" gives
// "/data/python-env", and the weights land in "/data/models".
fs::path python_env_base(const fs::path& app_data_dir) { return app_data_dir / "python-env"; }

void register_mlx_provision_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                   const std::shared_ptr<MlxProvisioning>& p) {
  register_catalog_route(router, ctx, p->options.hub_base_url);
  // Begins a set-up and answers 202 without waiting for it. The order of the checks decides which
  // reason the client reads: a Delete under way, then a start or a loaded model, then another
  // set-up.
  router.post("/api/mlx/provision", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    if (being_deleted(*ctx, spec->id)) co_return error_json(409, engine::being_deleted_setup_text());
    // Both questions are needed: the first covers a start whose row doesn't say "starting" yet,
    // the second a model that is already up.
    if (start_begun(*ctx, spec->id) || co_await loaded_or_loading(*ctx, spec->id)) {
      co_return error_json(409,
                           "Stop the model first \u2014 re-running Set up while it's running or loading isn't safe.");
    }
    // The real gate between two requests: both may pass the checks above while one is suspended,
    // but only one gets the claim. From here on the spawned task is responsible for it.
    if (!p->provisioner->try_start(spec->id)) co_return error_json(409, "Provisioning is already in progress");
    asio::co_spawn(ctx->executor, run_setup_task(setup_services(*ctx, *p), ctx->state, spec), asio::detached);
    co_return json_response(202, json::Value{{"started", true}});
  });
  router.post("/api/mlx/provision/cancel", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    // Only a download can be cancelled; during other steps of a set-up this returns false and the
    // client gets the 409.
    if (!cancel_download(spec->id)) {
      co_return error_json(409,
                           "Nothing to cancel right now \u2014 cancellation is only available while the model is "
                           "actively downloading.");
    }
    log_line(*ctx->log, "warn", "Setup cancelled by user \u2014 download stopped");
    co_return json_response(200, json::Value{{"cancelled", true}});
  });
  router.post("/api/mlx/provision/repair", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    if (being_deleted(*ctx, spec->id)) co_return error_json(409, engine::being_deleted_setup_text());
    if (start_begun(*ctx, spec->id) || co_await loaded_or_loading(*ctx, spec->id)) {
      co_return error_json(409,
                           "Stop the model first \u2014 its environment can't be rebuilt while it's running or "
                           "loading.");
    }
    // The rebuild would take the environment away from under a calibration that is using the
    // model.
    if (ctx->mlx_calibrator && ctx->mlx_calibrator->is_calibrating(spec->id)) {
      co_return error_json(409,
                           "A calibration is running for this model \u2014 wait for it to finish before rebuilding "
                           "the environment.");
    }
    // Shared with set-up, so at most one of them works on a model's environment at a time.
    if (!p->provisioner->claim_for_repair(spec->id)) {
      co_return error_json(409, "Another setup or repair is already in progress for this model");
    }
    // From here each early return, or an exception from the status call, gives the claim back;
    // without that, later repairs would be refused.
    RepairClaim repair{p->provisioner, spec->id};
    // Asked again now that the claim is held: the first check may have suspended, and a start
    // could have slipped in between it and the claim.
    if (start_begun(*ctx, spec->id) || co_await loaded_or_loading(*ctx, spec->id)) {
      co_return error_json(409, "The model started running just as the rebuild began \u2014 stop it and try again.");
    }
    // Cleared before the spawn, since the rebuild releases the claim itself. Left true, this
    // handler would release it while the rebuild is still running.
    repair.held = false;
    asio::co_spawn(ctx->executor, run_repair_task(setup_services(*ctx, *p), spec), asio::detached);
    co_return json_response(202, json::Value{{"started", true}});
  });
  router.get("/api/mlx/provision/status", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    json::Value body = to_json(p->provisioner->status(spec->id));
    // The key is present only when a drift has been recorded; clients must not expect it.
    if (auto drift = p->provisioner->venv_drift(spec->id)) body["venv_drift"] = to_json(*drift);
    co_return json_response(200, body);
  });
  router.del("/api/mlx/provision", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::MlxModelSpec*>(authed);
    // A start of the model reads its files from its first step on: none may have begun, and the model's claim, held
    // until the files are gone, keeps new ones out.
    const auto stop_first = [] {
      return error_json(409,
                        "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
    };
    const auto setup_first = [] {
      return error_json(409, "Setup is in progress \u2014 wait for it to finish (or fail) before deleting.");
    };
    const auto& engines = ctx->services.engines;
    const bool has_runtime = engines && engines->mlx.runtime;
    // Taken before the model's state is asked, because in the other order a start could begin
    // between the question and the claim. Without a runtime there are no starts to keep out, and
    // the claim stays empty.
    std::optional<async::SharedFlights::Entry> claim =
        has_runtime ? engines->mlx.runtime->starts().try_claim(spec->id, std::string(engine::kDeleteHolder))
                    : std::nullopt;
    // Someone else holds the model. The checks go from the most specific holder to the least, so
    // that the client learns what to wait for or stop.
    if (has_runtime && !claim) {
      if (being_deleted(*ctx, spec->id)) co_return error_json(409, engine::being_deleted_delete_text());
      if (start_begun(*ctx, spec->id) || co_await loaded_or_loading(*ctx, spec->id)) co_return stop_first();
      // Only a Load on its way holds the model: while a set-up holds it too (that Load's drafter step, as a rule),
      // the set-up is what the Delete waits for.
      if (p->provisioner->claimed(spec->id)) co_return setup_first();
      co_return stop_first();
    }
    // Holding the claim rules out a new start, not a model that was already up. Returning here
    // destroys the claim and so frees the model again.
    if (co_await loaded_or_loading(*ctx, spec->id)) co_return stop_first();
    // Keeps set-up and repair out while the files go. The removal releases it, so nothing may
    // return between this line and the start of the removal.
    if (!p->provisioner->try_start(spec->id)) co_return setup_first();
    // Once begun, the removal runs to its end and lets the model go only then, also when the client hangs up.
    auto removing = delete_installation(ctx, p, spec, std::move(claim));
    co_return co_await async::shielded(ctx->executor, std::move(removing));
  });
}

// Only fills in the configuration; the routes and the startup detection run later, when the
// gateway calls what was added. Returns the `p` it was given.
std::shared_ptr<MlxProvisioning> wire_mlx_provisioning(context::GatewayConfig& config, MlxProvisionOptions options,
                                                       std::shared_ptr<MlxProvisioning> p) {
  // Settled before the options are stored, as the catalog route copies the hub address when it is
  // registered.
  if (options.hub_base_url.empty()) options.hub_base_url = config.hub_base_url;
  p->options = std::move(options);
  // The callbacks share ownership of `p`, so the provisioning state lives as long as the
  // configuration or the routes refer to it.
  config.route_registrars.push_back([p](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_mlx_provision_routes(router, ctx, p);
  });
  // Downloads and other set-up children are tracked apart, so each kind has its own killer.
  config.child_killers.mlx_downloads = kill_all_tracked_downloads;
  config.child_killers.mlx_setup_children = kill_all_tracked_setup_children;
  config.startup_tasks.push_back({"MLX installation detection", [p](const std::shared_ptr<context::AppCtx>& ctx) {
                                    start_installation_detection(ctx, p);
                                  }});
  return p;
}

}  // namespace zv::mlx_provision
