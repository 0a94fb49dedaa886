#pragma once
// What a gateway start varies, and what every area adds to it: the listen address, the application-data
// directory, the clock, the routes and start-up tasks of the areas, the services, what the signal task kills, the
// outside services' addresses. The shipped program takes the fixed values; tests point them at loopback stand-ins.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/services.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::http {
class Router;
}

namespace zv::context {

struct AppCtx;

// Registers one area's routes on the gateway's router, with the context as their shared state.
using RouteRegistrar = std::function<void(http::Router&, const std::shared_ptr<AppCtx>&)>;

// A background task the gateway start launches once, after the context exists and before serving.
struct StartupTask {
  std::string name;
  std::function<void(const std::shared_ptr<AppCtx>&)> start;
};

// The kill routines of the areas that track child processes, called in this order by the signal task and the
// exit paths. Each sends SIGKILL to its tracked children and returns without waiting; an empty one is skipped.
struct TrackedChildKillers {
  std::function<void()> engine_children;
  std::function<void()> mlx_downloads;
  std::function<void()> mlx_setup_children;
};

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
  // The subsystems' services; those left empty get their defaults (`Services`).
  Services services;
  // Launched in this order once the context exists, after the gateway's own.
  std::vector<StartupTask> startup_tasks;
  // Handed to the runtime's at_stop(): what must be released while the io_context still exists (engine
  // children with their pipes, for one).
  std::vector<std::function<void()>> stop_actions;
  // The model hub that GGUF set-up fetches model files from ("<hub>/<repo>/resolve/main/<file>").
  std::string hub_base_url = "https://huggingface.co";
  // Where engine release archives are fetched from in place of each build's own download address; empty: the
  // build's own.
  std::string engine_release_base_url;
  // How long a client's connection may take no byte of a response before the gateway gives it up (a client that
  // stopped reading).
  std::chrono::milliseconds client_write_stall_limit = std::chrono::seconds(30);

  // The fixed values, with the application-data directory of the current user.
  static Result<GatewayConfig> defaults();
};

inline constexpr std::string_view kStateFileName = "zorvane-state.json";
inline constexpr std::string_view kCompactionSourcesDirName = "compaction-sources";
inline constexpr std::string_view kAppIdentifier = "com.velmox.zorvane";

// "$XDG_DATA_HOME/<identifier>", else "$HOME/.local/share/<identifier>".
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier = kAppIdentifier);

}  // namespace zv::context
