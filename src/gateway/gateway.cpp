#include "gateway/gateway.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "finalize/admission_finalize_hooks.hpp"
#include "gateway/auth.hpp"
#include "gateway/key_routes.hpp"
#include "gateway/logos.hpp"
#include "gateway/signals.hpp"
#include "log/log.hpp"
#include "prompt/fingerprint.hpp"
#include "sessions/observation_writer.hpp"
#include "sessions/session_observations.hpp"
#include "state/app_state.hpp"

namespace zv::gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// ------------------------------------------------------------------------------------------------ directories

Result<fs::path> resolve_app_data_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return fail("Cannot find the application-data directory: neither XDG_DATA_HOME nor HOME is set.");
  }
  return fs::path(home) / ".local" / "share" / identifier;
}

Result<GatewayConfig> GatewayConfig::defaults() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::move(dir).take_error();
  GatewayConfig config;
  config.app_data_dir = std::move(dir).value();
  return config;
}

// ------------------------------------------------------------------------------------------------ router

namespace {

template <class F>
http::Handler sync_handler(F f) {
  return [f = std::move(f)](http::Request& request) -> asio::awaitable<http::Response> { co_return f(request); };
}

}  // namespace

std::shared_ptr<http::Router> build_router(const std::shared_ptr<AppCtx>& ctx,
                                           const std::vector<RouteRegistrar>& registrars) {
  auto router = std::make_shared<http::Router>();
  router->get("/", sync_handler([ctx](http::Request& r) { return serve_ui(*ctx, r.headers); }));
  router->get("/assets/model-logos/:name", sync_handler([](http::Request& r) { return model_logo_asset(r); }));
  router->get("/api/gateway/key", sync_handler([ctx](http::Request&) { return gateway_key(*ctx); }));
  router->post("/api/gateway/key/reveal", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    co_return co_await gateway_key_reveal(*ctx, r);
  });
  router->post("/api/gateway/key/rotate", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    co_return co_await gateway_key_rotate(*ctx, r);
  });
  router->get("/api/gateway/status", sync_handler([ctx](http::Request&) { return gateway_status(*ctx); }));
  router->post("/api/gateway/pause", sync_handler([ctx](http::Request& r) { return gateway_pause(*ctx, r); }));
  router->post("/api/gateway/resume", sync_handler([ctx](http::Request& r) { return gateway_resume(*ctx, r); }));
  // The other areas' routes (dashboard, engines, provisioning, calibration, tuning, updates, the client
  // endpoints) are registered by their own registrars.
  for (const auto& registrar : registrars) registrar(*router, ctx);
  router->set_layer([ctx](const http::Request& r) { return pin_host_to_loopback(*ctx, r); });
  return router;
}

// ------------------------------------------------------------------------------------------------ start-up

namespace {

// A handler that threw or a connection that failed, in the Live Log under its route's category and on stderr.
void report_server_error(AppCtx& ctx, const http::ServerError& failure) {
  const std::string summary = failure.method.empty() ? fmt::format("A gateway connection failed: {}", failure.error)
                                                     : fmt::format("{} {} failed inside the gateway: {}",
                                                                   failure.method, failure.path, failure.error);
  std::fprintf(stderr, "Zorvane: %s\n", summary.c_str());
  ctx.log->append({.category = log::log_category_from_name(failure.log_category).value_or(log::LogCategory::Gateway),
                   .status = "error",
                   .summary = summary});
}

void start_server_task(const std::shared_ptr<AppCtx>& ctx, http::Listener listener,
                       std::shared_ptr<http::Router> router, std::vector<asio::any_io_executor> connection_executors) {
  http::Handler handler = [router](http::Request& r) { return router->handle(r); };
  http::ServerOptions options;
  options.connection_executors = std::move(connection_executors);
  options.requests_in_flight = ctx->requests_in_flight;
  options.report_error = [ctx](const http::ServerError& failure) { report_server_error(*ctx, failure); };
  auto report = [ctx](const std::string& error) {
    std::fprintf(stderr, "Zorvane gateway server error: %s\n", error.c_str());
    ctx->log->append({.category = log::LogCategory::Gateway,
                      .status = "error",
                      .summary = fmt::format("Zorvane gateway server error: {}", error),
                      .critical = true});
  };
  asio::co_spawn(ctx->executor, http::serve(std::move(listener), std::move(handler), std::move(options)),
                 [report](std::exception_ptr e, Status status) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       report(ex.what());
                     } catch (...) {
                       report("unknown failure");
                     }
                     return;
                   }
                   if (!status) report(status.error());
                 });
}

}  // namespace

std::vector<StartupTask> default_startup_tasks() {
  return {StartupTask{"per-model settings re-key", [](const std::shared_ptr<AppCtx>& ctx) {
                        asio::post(ctx->blocking_executor,
                                   [ctx] { (void)ctx->state->migrate_per_model_state_to_catalog_ids(); });
                      }}};
}

Result<StartedGateway> start_gateway(Runtime& runtime, GatewayConfig config) {
  ignore_broken_pipe_signal();
  // Bind before anything else: a second copy fails here without touching any file.
  auto listener = http::Listener::bind(runtime.executor(), config.listen_address);
  if (!listener) {
    std::fprintf(stderr, "Zorvane gateway: failed to bind %s: %s\n", config.listen_address.c_str(),
                 listener.error().c_str());
    return std::move(listener).take_error();
  }
  const std::string bound_address = listener->local_address();

  auto ctx = std::make_shared<AppCtx>();
  ctx->clock = config.clock ? config.clock : system_clock();
  ctx->executor = runtime.executor();
  ctx->blocking_executor = runtime.blocking_executor();

  ctx->state = state::AppState::load(config.app_data_dir / kStateFileName);
  ctx->log = std::make_shared<log::LogStore>(ctx->clock);
  if (const auto& warning = ctx->state->startup_warning()) ctx->log->push(log::LogCategory::State, "warn", *warning);

  // The gateway key is made and saved now, before serving, rather than by the first request that needs it.
  if (auto key = ctx->state->get_gateway_key(); !key.save.ok()) {
    ctx->log->push(log::LogCategory::State, "error",
                   fmt::format("Couldn't persist newly generated gateway key: {}", key.save.error()));
  }

  // The process-wide salt of the salted prefix fingerprints.
  auto salt = ctx->state->invariant_prefix_salt();
  prompt::install_invariant_prefix_salt(salt.value);
  if (!salt.save.ok()) {
    ctx->log->push(log::LogCategory::State, "warn",
                   fmt::format("Couldn't persist the invariant-prefix salt \u2014 cross-restart cache priming will "
                               "be inert until this succeeds: {}",
                               salt.save.error()));
  }

  ctx->orphan_alerts = std::make_shared<log::OrphanAlertStore>();
  ctx->patch_alerts = std::make_shared<log::PatchAlertStore>();
  ctx->app_data_dir = config.app_data_dir;
  ctx->gateway_paused = std::make_shared<std::atomic<bool>>(false);
  ctx->observations = sessions::ObservationWriter::create(
      {.app_data_dir = config.app_data_dir, .clock = ctx->clock, .log = ctx->log, .executor = ctx->blocking_executor});
  if (!config.dashboard_page.empty()) {
    ctx->dashboard_page = DashboardPage(std::move(config.dashboard_page));
  } else if (auto page = embedded_asset("web/dashboard.html")) {
    ctx->dashboard_page = DashboardPage(std::string(*page));
  }
  ctx->services = std::move(config.services);
  if (!ctx->services.finalize_hooks) {
    ctx->services.finalize_hooks = std::make_shared<finalize::AdmissionFinalizeHooks>(ctx);
  }
  ctx->llama_calibrator = std::make_shared<calibration::LlamaCalibrator>();
  ctx->mlx_calibrator = std::make_shared<calibration::MlxCalibrator>();
  ctx->services.fill_defaults(ctx->clock, config.app_data_dir, ctx->llama_calibrator, ctx->mlx_calibrator);
  ctx->calibration_lock = std::make_shared<async::AsyncMutex>();

  // Compacted conversations are kept 3 days, at most the newest 20 files and 512 MiB.
  sessions::enforce_retention_by_extension(config.app_data_dir / kCompactionSourcesDirName, {"json"}, 20, 536'870'912,
                                           std::chrono::seconds(259'200), ctx->clock->now_wall());

  for (auto& action : config.stop_actions) runtime.at_stop(std::move(action));
  for (const auto& task : config.startup_tasks) task.start(ctx);
  if (config.handle_signals) spawn_signal_task(ctx, config.child_killers);

  auto paused = ctx->gateway_paused;
  auto router = build_router(ctx, config.route_registrars);
  std::printf("Zorvane gateway listening on http://%s\n", bound_address.c_str());
  std::fflush(stdout);
  start_server_task(ctx, std::move(listener).value(), std::move(router), runtime.connection_executors());
  return StartedGateway{std::move(paused), std::move(ctx), bound_address};
}

}  // namespace zv::gateway
