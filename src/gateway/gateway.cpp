#include "gateway/gateway.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "gateway/auth.hpp"
#include "gateway/key_routes.hpp"
#include "gateway/logos.hpp"
#include "gateway/session_observations.hpp"
#include "gateway/signals.hpp"
#include "log/log.hpp"
#include "protocol/fingerprint.hpp"
#include "state/app_state.hpp"

namespace zv::gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// ------------------------------------------------------------------------------------------------ directories

Result<fs::path> resolve_app_data_dir() {
  constexpr std::string_view kIdentifier = "com.velmox.zorvane";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / kIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return fail("Cannot find the application-data directory: neither XDG_DATA_HOME nor HOME is set.");
  }
  return fs::path(home) / ".local" / "share" / kIdentifier;
}

Result<GatewayConfig> GatewayConfig::defaults() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::move(dir).take_error();
  GatewayConfig config;
  config.app_data_dir = std::move(dir).value();
  return config;
}

// ------------------------------------------------------------------------------------------------ runtime

struct Runtime::Impl {
  explicit Impl(unsigned n) : threads_wanted(n), io(static_cast<int>(n)), blocking(4), guard(io.get_executor()) {}
  unsigned threads_wanted;
  asio::io_context io;
  asio::thread_pool blocking;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

void Runtime::start_background() {
  for (unsigned i = 0; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void Runtime::run() {
  for (unsigned i = 1; i < impl_->threads_wanted; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
  impl_->blocking.stop();
  impl_->blocking.join();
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
  router->get("/", sync_handler([ctx](http::Request&) { return serve_ui(*ctx); }));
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

void push_plain(AppCtx& ctx, log::LogCategory category, std::string_view status, std::string summary, bool critical) {
  ctx.log->append({.category = category, .status = status, .summary = std::move(summary), .critical = critical});
}

// Start-up tasks, in their order. A task whose component is not built yet is an empty step here; the
// component's own work puts its call in place.
void start_chip_detection(const std::shared_ptr<AppCtx>&) {}
void start_machine_probe(const std::shared_ptr<AppCtx>&) {}
void start_mlx_install_detection(const std::shared_ptr<AppCtx>&) {}
void start_mlx_orphan_reconciliation(const std::shared_ptr<AppCtx>&) {}
void start_mlx_health_supervisor(const std::shared_ptr<AppCtx>&) {}
void start_llama_install_detection(const std::shared_ptr<AppCtx>&) {}

void start_per_model_settings_rekey(const std::shared_ptr<AppCtx>& ctx) {
  // The legacy alias rename of the admission area runs first once it exists.
  asio::post(ctx->blocking_executor, [ctx] { (void)ctx->state->migrate_per_model_state_to_catalog_ids(); });
}

void start_llama_orphan_reconciliation(const std::shared_ptr<AppCtx>&) {}
void start_llama_health_supervisor(const std::shared_ptr<AppCtx>&) {}
void start_memory_pressure_monitor(const std::shared_ptr<AppCtx>&) {}

void start_server_task(const std::shared_ptr<AppCtx>& ctx, http::Listener listener,
                       std::shared_ptr<http::Router> router) {
  http::Handler handler = [router](http::Request& r) { return router->handle(r); };
  auto report = [ctx](const std::string& error) {
    std::fprintf(stderr, "Zorvane gateway server error: %s\n", error.c_str());
    push_plain(*ctx, log::LogCategory::Gateway, "error", fmt::format("Zorvane gateway server error: {}", error), true);
  };
  asio::co_spawn(ctx->executor, http::serve(std::move(listener), std::move(handler)),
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

Result<StartedGateway> start_gateway(Runtime& runtime, GatewayConfig config) {
  // 1. Bind before anything else: a second copy fails here without touching any file.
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

  // 3. The state file.
  ctx->state = state::AppState::load(config.app_data_dir / kStateFileName);

  // 4. The Live Log, with the state's start-up warning.
  ctx->log = std::make_shared<log::LogStore>(ctx->clock);
  if (const auto& warning = ctx->state->startup_warning())
    push_plain(*ctx, log::LogCategory::State, "warn", *warning, false);

  // 5. The process-wide salt of the salted prefix fingerprints.
  auto salt = ctx->state->invariant_prefix_salt();
  protocol::install_invariant_prefix_salt(salt.value);
  if (!salt.save.ok()) {
    push_plain(*ctx, log::LogCategory::State, "warn",
               fmt::format("Couldn't persist the invariant-prefix salt \u2014 cross-restart cache priming will be "
                           "inert until this succeeds: {}",
                           salt.save.error()),
               false);
  }

  // 6. The invariant-prefix cache, seeded with the recurring prefixes of earlier runs (prefix-cache area).

  // 7. The remaining fields in table order; components of other areas are constructed here by their own work.
  ctx->orphan_alerts = std::make_shared<log::OrphanAlertStore>();
  ctx->app_data_dir = config.app_data_dir;
  ctx->gateway_paused = std::make_shared<std::atomic<bool>>(false);
  if (!config.dashboard_page.empty()) {
    ctx->dashboard_page = std::move(config.dashboard_page);
  } else if (auto page = embedded_asset("web/dashboard.html")) {
    ctx->dashboard_page = std::string(*page);
  }

  // 9. Prune the compaction-sources directory (3 days, 20 files, 512 MiB).
  session_observations::enforce_retention_by_extension(config.app_data_dir / kCompactionSourcesDirName, {"json"}, 20,
                                                       536'870'912, std::chrono::seconds(259'200),
                                                       ctx->clock->now_wall());

  // 10. The background tasks, in order.
  start_chip_detection(ctx);
  start_machine_probe(ctx);
  start_mlx_install_detection(ctx);
  start_mlx_orphan_reconciliation(ctx);
  start_mlx_health_supervisor(ctx);
  start_llama_install_detection(ctx);
  start_per_model_settings_rekey(ctx);
  start_llama_orphan_reconciliation(ctx);
  start_llama_health_supervisor(ctx);
  start_memory_pressure_monitor(ctx);
  if (config.handle_signals) spawn_signal_task(ctx, config.child_killers);

  // 11.-15. The router, the announcement, the server.
  auto paused = ctx->gateway_paused;
  auto router = build_router(ctx, config.route_registrars);
  std::printf("Zorvane gateway listening on http://%s\n", bound_address.c_str());
  std::fflush(stdout);
  start_server_task(ctx, std::move(listener).value(), std::move(router));
  return StartedGateway{std::move(paused), std::move(ctx), bound_address};
}

}  // namespace zv::gateway
