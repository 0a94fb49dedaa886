#pragma once
// The gateway start: binds the listen address, builds the one application context `AppCtx`, starts the
// background tasks, builds the router and starts serving. `AppCtx` is shared by std::shared_ptr with every
// handler and task and never rebuilt while the process runs.
//
// Fields whose component is not built yet are declared with their final names as shared handles to
// forward-declared types; they stay empty until the component's own work constructs them in
// `start_gateway`, in the order of the table below.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async_mutex.hpp"
#include "http/router.hpp"
#include "gateway/signals.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv {

class AppState;
class LogStore;
class OrphanAlertStore;

// Components of other areas, constructed by start_gateway once they exist.
class CompactionCache;
class Seg0AnchorCache;
class LlamaSlotAffinity;
class InvariantPrefixCache;
class CompactionLocks;
class ContextUsageTracker;
class ReloadCostTracker;
class ThroughputTracker;
class VisionEventTracker;
class ModelHealthTracker;
class LastDispatchTracker;
class VerifiedModelTracker;
class PerModelAdmission;
class PerAliasRateLimiter;
class WindowedVolumeLedger;
class StreamRegistry;
class MlxProvisioner;
class MlxServerManager;
class LlamaProvisioner;
class LlamaServerManager;
class LlamaCalibrator;
class MlxCalibrator;
class PendingAdmissions;
struct UpdateCheckResult;
struct UpdateInstallState;
struct PendingUpdate;
struct AppHandle;

// A value behind its own mutex; an empty pointer stands for "none".
template <class T>
struct Locked {
  std::mutex mutex;
  std::shared_ptr<T> value;
};

// How one of the two HTTP clients is built; the clients themselves live with the code that sends requests.
struct HttpClientSettings {
  std::chrono::seconds connect_timeout{5};
  bool use_system_proxy = true;  // false: no proxy at all (the loopback client)
  // No overall request timeout.
};

// One-time key-reveal nonces: nonce text -> the monotonic instant it was issued.
struct RevealNonces {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> issued;
};

struct AppCtx {
  HttpClientSettings local_http;                                        // 1
  HttpClientSettings outbound_http;                                     // 2
  std::shared_ptr<AppState> state;                                      // 3
  std::shared_ptr<LogStore> log;                                        // 4
  std::shared_ptr<OrphanAlertStore> orphan_alerts;                      // 5
  std::shared_ptr<CompactionCache> compaction_cache;                    // 6
  std::shared_ptr<Seg0AnchorCache> seg0_anchors;                        // 7
  std::shared_ptr<LlamaSlotAffinity> llama_slot_affinity;               // 8
  std::shared_ptr<InvariantPrefixCache> invariant_prefixes;             // 9
  std::shared_ptr<CompactionLocks> compaction_locks;                    // 10
  std::shared_ptr<ContextUsageTracker> context_usage;                   // 11
  std::shared_ptr<ReloadCostTracker> reload_costs;                      // 12
  std::shared_ptr<ThroughputTracker> throughput;                        // 13
  std::shared_ptr<VisionEventTracker> vision_events;                    // 14
  std::shared_ptr<ModelHealthTracker> model_health;                     // 15
  std::shared_ptr<LastDispatchTracker> last_dispatch;                   // 16
  std::shared_ptr<VerifiedModelTracker> verified_models;                // 17
  std::shared_ptr<PerModelAdmission> admission;                         // 18
  std::shared_ptr<PerAliasRateLimiter> mlx_dispatch_rate_limiter;       // 19
  std::shared_ptr<PerAliasRateLimiter> llama_dispatch_rate_limiter;     // 20
  std::shared_ptr<PerAliasRateLimiter> mlx_sustained_dispatch_limiter;  // 21
  std::shared_ptr<WindowedVolumeLedger> mlx_sustained_volume_ledger;    // 22
  std::shared_ptr<PerAliasRateLimiter> llama_sustained_dispatch_limiter;  // 23
  std::shared_ptr<WindowedVolumeLedger> llama_sustained_volume_ledger;  // 24
  std::shared_ptr<StreamRegistry> streams;                              // 25
  std::filesystem::path python_env_dir;                                 // 26
  std::shared_ptr<MlxProvisioner> mlx_provisioner;                      // 27
  std::shared_ptr<MlxServerManager> mlx;                                // 28
  std::filesystem::path app_data_dir;                                   // 29
  std::shared_ptr<LlamaProvisioner> llama_provisioner;                  // 30
  std::shared_ptr<LlamaServerManager> llama;                            // 31
  std::shared_ptr<LlamaCalibrator> llama_calibrator;                    // 32
  std::shared_ptr<MlxCalibrator> mlx_calibrator;                        // 33
  std::shared_ptr<async::AsyncMutex> calibration_lock;                  // 34
  std::shared_ptr<std::atomic<bool>> gateway_paused;                    // 35
  std::shared_ptr<std::atomic<bool>> mlx_detection_done;                // 36
  std::shared_ptr<async::AsyncMutex> vadud1_switch_lock;                // 37
  Locked<UpdateCheckResult> update_result;                              // 38
  std::shared_ptr<async::AsyncMutex> update_check_lock;                 // 39
  std::shared_ptr<async::AsyncMutex> adapter_manifest_lock;             // 40
  Locked<PendingUpdate> pending_update;                                 // 41
  Locked<UpdateInstallState> update_install_state;                      // 42
  Locked<AppHandle> app_handle;                                         // 43
  RevealNonces reveal_nonces;                                           // 44
  std::shared_ptr<PendingAdmissions> pending_admissions;                // 45

  // Runtime services every handler and task reaches through the context.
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
inline constexpr std::string_view kPythonEnvDirName = "python-env";
inline constexpr std::string_view kCompactionSourcesDirName = "compaction-sources";

// "$XDG_DATA_HOME/com.velmox.zorvane", else "$HOME/.local/share/com.velmox.zorvane".
Result<std::filesystem::path> resolve_app_data_dir();
// Creates the directory and its missing parents with mode 0700.
Status create_private_dir(const std::filesystem::path& dir);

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

}  // namespace zv
