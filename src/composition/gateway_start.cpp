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

namespace asio = boost::asio;

namespace {

// One save of the gateway key and the prefix salt made at this start.
void save_new_start_values(context::AppCtx& ctx, bool new_key, bool new_salt) {
  const Status saved = ctx.state->persist();
  if (saved.ok()) return;
  if (new_key) {
    ctx.log->push(log::LogCategory::State, "error",
                  fmt::format("Couldn't persist newly generated gateway key: {}", saved.error()));
  }
  if (new_salt) {
    ctx.log->push(log::LogCategory::State, "warn",
                  fmt::format("Couldn't persist the invariant-prefix salt \u2014 cross-restart cache priming will be "
                              "inert until this succeeds: {}",
                              saved.error()));
  }
}

}  // namespace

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

  // The gateway key and the prefix salt are in force from the first request; new ones are saved once the
  // server accepts connections, so that the first start's write never holds up the listener.
  const bool new_key = ctx->state->gateway_key_without_saving().is_new;
  const auto salt = ctx->state->invariant_prefix_salt_without_saving();
  prompt::install_invariant_prefix_salt(salt.value);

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
  gateway::start_server_task(ctx, std::move(listener).value(), std::move(router),
                             {runtime.connection_executors(), runtime.large_request_executor()},
                             config.client_write_stall_limit);
  // The page's compressed form is made beside the first requests rather than before them.
  asio::post(ctx->blocking_executor, [page = ctx->dashboard_page] { page->prepare_gzip(); });
  if (new_key || salt.is_new) save_new_start_values(*ctx, new_key, salt.is_new);
  // Once the start-up values are on disk: readers of the state file may take this line as their cue.
  std::printf("Zorvane gateway listening on http://%s\n", bound_address.c_str());
  std::fflush(stdout);
  return StartedGateway{std::move(paused), std::move(ctx), bound_address};
}

}  // namespace zv::composition
