#pragma once
// The gateway start: binds the listen address, builds the one application context `AppCtx`, starts the
// background tasks, builds the router and starts serving. `AppCtx` is shared by std::shared_ptr with every
// handler and task and never rebuilt while the process runs.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gateway/signals.hpp"
#include "http/router.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::state {
class AppState;
}
namespace zv::log {
class LogStore;
class OrphanAlertStore;
}  // namespace zv::log

namespace zv::gateway {

// One-time key-reveal nonces: nonce text -> the monotonic instant it was issued.
struct RevealNonces {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> issued;
};

// The application context: built once by the gateway start, shared by every handler and task.
struct AppCtx {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<log::LogStore> log;
  std::shared_ptr<log::OrphanAlertStore> orphan_alerts;
  std::filesystem::path app_data_dir;
  std::shared_ptr<std::atomic<bool>> gateway_paused;
  RevealNonces reveal_nonces;

  std::shared_ptr<const Clock> clock;
  boost::asio::any_io_executor executor;           // the async runtime
  boost::asio::any_io_executor blocking_executor;  // the blocking pool
  std::string dashboard_page;                      // the page served at "/", with its nonce placeholder
};

// Registers one area's routes on the gateway's router, with the context as their shared state.
using RouteRegistrar = std::function<void(http::Router&, const std::shared_ptr<AppCtx>&)>;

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

  // The fixed values, with the application-data directory of the current user.
  static Result<GatewayConfig> defaults();
};

inline constexpr std::string_view kStateFileName = "zorvane-state.json";
inline constexpr std::string_view kCompactionSourcesDirName = "compaction-sources";

// "$XDG_DATA_HOME/com.velmox.zorvane", else "$HOME/.local/share/com.velmox.zorvane".
Result<std::filesystem::path> resolve_app_data_dir();

// The async runtime: one io_context run by a pool of threads, and a separate pool for blocking work.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::any_io_executor blocking_executor();
  // Runs the io_context on the pool's threads and the calling thread until stop().
  void run();
  // Runs the io_context on the pool's threads only and returns at once.
  void start_background();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
