#pragma once
// The gateway start: binds the listen address, builds the one application context `AppCtx`, starts the
// background tasks, builds the router and starts serving.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/app_ctx.hpp"
#include "gateway/runtime.hpp"
#include "gateway/services.hpp"
#include "gateway/signals.hpp"
#include "http/router.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::gateway {

// Registers one area's routes on the gateway's router, with the context as their shared state.
using RouteRegistrar = std::function<void(http::Router&, const std::shared_ptr<AppCtx>&)>;

// A background task the gateway start launches once, after the context exists and before serving.
struct StartupTask {
  std::string name;
  std::function<void(const std::shared_ptr<AppCtx>&)> start;
};

// The start-up tasks every gateway runs, in their order; components append theirs to a config's list.
std::vector<StartupTask> default_startup_tasks();

// What a gateway start varies: fixed values for the shipped program, loopback stand-ins for tests.
struct GatewayConfig {
  std::string listen_address = "127.0.0.1:54321";
  std::filesystem::path app_data_dir;
  std::shared_ptr<const Clock> clock;  // null: the system clock
  // The shipped program stops on SIGINT/SIGTERM; in-process tests leave signals alone.
  bool handle_signals = true;
  std::string dashboard_page;  // empty: the page carried inside the program
  // The routes of the other areas (dashboard, engines, client endpoints ...), registered after the gateway's own.
  std::vector<RouteRegistrar> route_registrars;
  // What the signal task kills before the process ends.
  TrackedChildKillers child_killers;
  // The subsystems' services; those left empty get their stand-ins.
  Services services;
  // Launched in this order once the context exists.
  std::vector<StartupTask> startup_tasks = default_startup_tasks();
  // Handed to the runtime's at_stop(): what must be released while the io_context still exists (engine
  // children with their pipes, for one).
  std::vector<std::function<void()>> stop_actions;
  // The model hub that GGUF set-up fetches model files from ("<hub>/<repo>/resolve/main/<file>").
  std::string hub_base_url = "https://huggingface.co";
  // Where engine release archives are fetched from in place of each build's own download address; empty: the
  // build's own.
  std::string engine_release_base_url;

  // The fixed values, with the application-data directory of the current user.
  static Result<GatewayConfig> defaults();
};

inline constexpr std::string_view kStateFileName = "zorvane-state.json";
inline constexpr std::string_view kCompactionSourcesDirName = "compaction-sources";

inline constexpr std::string_view kAppIdentifier = "com.velmox.zorvane";

// "$XDG_DATA_HOME/<identifier>", else "$HOME/.local/share/<identifier>".
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier = kAppIdentifier);

// The whole HTTP surface: the gateway's own routes, then every registrar's, behind the Host pin.
std::shared_ptr<http::Router> build_router(const std::shared_ptr<AppCtx>& ctx,
                                           const std::vector<RouteRegistrar>& registrars);

struct StartedGateway {
  std::shared_ptr<std::atomic<bool>> paused;  // the same flag as ctx->gateway_paused
  std::shared_ptr<AppCtx> ctx;
  std::string address;  // as bound, "ip:port"
};

// Binds first (on failure prints "Zorvane gateway: failed to bind {}: {}" and returns the OS error text),
// then builds the context, starts the background tasks and the server. Returns once serving has started.
Result<StartedGateway> start_gateway(Runtime& runtime, GatewayConfig config);

}  // namespace zv::gateway
