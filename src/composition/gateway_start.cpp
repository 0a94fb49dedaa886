#include "composition/gateway_start.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "async/async_mutex.hpp"
#include "calibration/calibrator.hpp"
#include "composition/default_services.hpp"
#include "context/app_ctx.hpp"
#include "finalize/admission_finalize_hooks.hpp"
#include "gateway/dashboard_page.hpp"
#include "gateway/gateway.hpp"
#include "gateway/logos.hpp"
#include "gateway/signals.hpp"
#include "log/log.hpp"
#include "prompt/fingerprint.hpp"
#include "sessions/observation_writer.hpp"
#include "sessions/session_observations.hpp"
#include "state/app_state.hpp"

namespace zv::composition {

Result<StartedGateway> start_gateway(gateway::Runtime& runtime, context::GatewayConfig config) {
  gateway::ignore_broken_pipe_signal();
  // Bind before anything else: a second copy fails here without touching any file.
  auto listener = http::Listener::bind(runtime.executor(), config.listen_address);
  if (!listener) {
    std::fprintf(stderr, "Zorvane gateway: failed to bind %s: %s\n", config.listen_address.c_str(),
                 listener.error().c_str());
    return std::move(listener).take_error();
  }
  const std::string bound_address = listener->local_address();

  auto ctx = std::make_shared<context::AppCtx>();
  ctx->clock = config.clock ? config.clock : system_clock();
  ctx->executor = runtime.executor();
  ctx->blocking_executor = runtime.blocking_executor();

  ctx->state = state::AppState::load(config.app_data_dir / context::kStateFileName);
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
    ctx->dashboard_page = std::make_shared<const gateway::DashboardPage>(std::move(config.dashboard_page));
  } else if (auto page = gateway::embedded_asset("web/dashboard.html")) {
    ctx->dashboard_page = std::make_shared<const gateway::DashboardPage>(std::string(*page));
  } else {
    ctx->dashboard_page = std::make_shared<const gateway::DashboardPage>();
  }
  ctx->services = std::move(config.services);
  if (!ctx->services.finalize_hooks) {
    ctx->services.finalize_hooks = std::make_shared<finalize::AdmissionFinalizeHooks>(ctx);
  }
  ctx->llama_calibrator = std::make_shared<calibration::LlamaCalibrator>();
  ctx->mlx_calibrator = std::make_shared<calibration::MlxCalibrator>();
  fill_default_services(ctx->services, ctx->clock, config.app_data_dir, ctx->llama_calibrator, ctx->mlx_calibrator);
  ctx->calibration_lock = std::make_shared<async::AsyncMutex>();

  // Compacted conversations are kept 3 days, at most the newest 20 files and 512 MiB.
  sessions::enforce_retention_by_extension(config.app_data_dir / context::kCompactionSourcesDirName, {"json"}, 20,
                                           536'870'912, std::chrono::seconds(259'200), ctx->clock->now_wall());

  for (auto& action : config.stop_actions) runtime.at_stop(std::move(action));
  for (const auto& task : config.startup_tasks) task.start(ctx);
  if (config.handle_signals) gateway::spawn_signal_task(ctx, config.child_killers);

  auto paused = ctx->gateway_paused;
  auto router = gateway::build_router(ctx, config.route_registrars);
  std::printf("Zorvane gateway listening on http://%s\n", bound_address.c_str());
  std::fflush(stdout);
  gateway::start_server_task(ctx, std::move(listener).value(), std::move(router), runtime.connection_executors());
  return StartedGateway{std::move(paused), std::move(ctx), bound_address};
}

}  // namespace zv::composition
