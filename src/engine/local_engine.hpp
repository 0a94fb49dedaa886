#pragma once
// The two local engines as dispatch preparation and the auto-load see them. Each engine plugs in behind
// `EngineRuntime` (its running list, provisioning state, start, stop, instance status and its dispatch); the
// catalog side of `LocalEngineOps` is read from the built-in and fetched catalogs here. The shipped program
// uses `make_idle_engine_set`: no engine runs and nothing is provisioned until the engines' own code takes
// its place, so requests are answered with truthful refusals.
//
// Also here, in their least form until the admission area replaces them: the per-name burst limiter, the
// memory admission of a model load and the Vadud1 ownership note after a client auto-load.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "endpoints/dispatch.hpp"
#include "engine/spawn_config_advisor.hpp"
#include "http/http_server.hpp"
#include "models/provider_shared.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/engine_facts.hpp"
#include "settings/guard_settings.hpp"
#include "util/clock.hpp"

namespace zv::async {
class AsyncMutex;
}

namespace zv::engine {

enum class EngineId : std::uint8_t { LlamaCpp = 0, Mlx = 1 };

std::string_view engine_label(EngineId engine);     // "RIZE Viraro", "MLX"
std::string_view engine_log_name(EngineId engine);  // "llama_cpp", "mlx"

// A catalog entry as the auto-load sees it.
struct CatalogEntry {
  std::string id;
  std::string display_label;
  std::uint64_t memory_bytes = 0;  // weights plus a declared drafter
  bool support_only = false;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct InstanceStatus {
  settings::ServerState state = settings::ServerState::stopped;
  std::optional<std::string> error;
};

// What an engine dispatch receives; the dispatch may move out of it. The borrowed members outlive the awaited
// dispatch.
struct DispatchArgs {
  models::Model model;
  settings::GuardSettings settings;
  std::string name;  // the requested name (after Vadud1 resolution)
  std::vector<models::Model> candidates;
  gateway::AppCtx& ctx;
  const http::HeaderMap& headers;
  protocol::AnthropicRequest& request;
  const protocol::RequestContext& request_context;
};

// One engine's live side: implemented by the engine's own code.
class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;

  // One row per instance whose state is running.
  virtual boost::asio::awaitable<std::vector<models::Model>> list_models(gateway::AppCtx& ctx) = 0;
  // True when the engine's provisioner reports the model's set-up done.
  virtual bool is_provisioned(gateway::AppCtx& ctx, const std::string& model_id) = 0;
  // Starts the model and waits until it is healthy or has failed; the outcome shows in status().
  virtual boost::asio::awaitable<void> start(gateway::AppCtx& ctx, std::string model_id) = 0;
  virtual boost::asio::awaitable<void> stop(gateway::AppCtx& ctx, std::string model_id) = 0;
  virtual boost::asio::awaitable<InstanceStatus> status(gateway::AppCtx& ctx, std::string model_id) = 0;
  // MLX: true when the running instance serves without its drafter, false with it, none when not running.
  virtual std::optional<bool> running_drafter_less(const std::string& model_id) {
    (void)model_id;
    return std::nullopt;
  }
  // The engine dispatch: support-only guard, limits, vision reroute, engine body, the engine call.
  virtual boost::asio::awaitable<endpoints::PipelineOutcome> dispatch(DispatchArgs& args) = 0;
};

// ------------------------------------------------------------------------------------------------ burst limiter

// Per-name dispatch counts in fixed 10-second windows.
class BurstLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{10};

  explicit BurstLimiter(std::shared_ptr<const Clock> clock);

  // Counts one dispatch when the limit allows; otherwise the time left in the name's window.
  std::optional<std::chrono::nanoseconds> try_admit(const std::string& key, std::uint32_t limit);
  // The same answer without counting anything.
  std::optional<std::chrono::nanoseconds> peek(const std::string& key, std::uint32_t limit) const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

// The refusal of a full burst window: message, Live Log line (category "dispatch_rate_limit") and outcome.
endpoints::RateLimited burst_limit_refusal(gateway::AppCtx& ctx, std::string_view name, std::uint32_t limit,
                                           std::chrono::nanoseconds left, EngineId engine);

// ------------------------------------------------------------------------------------------------ admission

// Memory reserved for a model load; given back when dropped.
struct AdmissionReservation {
  std::uint64_t bytes = 0;
  endpoints::ScopedRelease hold;
};

struct AdmissionRefusal {
  std::string reason;     // a sentence fragment naming the cause
  bool is_error = false;  // a hard refusal rather than a warning
};

// Reserves memory for a model load against the machine's budget, evicting when needed.
class LoadAdmission {
 public:
  virtual ~LoadAdmission() = default;
  virtual boost::asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> admit(
      gateway::AppCtx& ctx, std::string model_id, std::string display_label, std::uint64_t bytes, EngineId engine) = 0;
};

// Admits every load, one at a time; nothing is evicted and no budget is known.
std::shared_ptr<LoadAdmission> make_unbudgeted_load_admission();

// ------------------------------------------------------------------------------------------------ engines

// Auto-load attempts waiting for one model's start: who started the instance and who is still bound to it.
class AutoLoadWaiters {
 public:
  // Binds a waiter to the model; `started_it` when this attempt started the instance.
  void bind(const std::string& model_id, bool started_it);
  // Unbinds a timed-out waiter; true when it should stop the instance: an auto-load started it and no other
  // waiter is still bound to it.
  bool unbind_after_timeout(const std::string& model_id);
  // Unbinds a waiter whose start came back in time; from then on no waiter's time-out stops the instance.
  void unbind(const std::string& model_id);

 private:
  struct Entry {
    std::uint32_t bound = 0;
    bool started_by_auto_load = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct LocalEngineOps {
  EngineId engine = EngineId::LlamaCpp;
  std::shared_ptr<EngineRuntime> runtime;
  std::shared_ptr<BurstLimiter> burst_limiter;
  // MLX only: one auto-load of an MLX model at a time.
  std::shared_ptr<async::AsyncMutex> auto_load_lock;
  std::shared_ptr<AutoLoadWaiters> waiters = std::make_shared<AutoLoadWaiters>();

  // The catalog entry of a name under the scheme, looked up on this engine's catalog only.
  std::optional<CatalogEntry> resolve_catalog_entry(endpoints::NameScheme scheme, std::string_view name) const;
  bool is_provisioned(gateway::AppCtx& ctx, const std::string& model_id) const;
  // A model running on this engine that has a catalog entry, or none.
  boost::asio::awaitable<std::optional<CatalogEntry>> any_resident(gateway::AppCtx& ctx) const;
};

struct EngineSet {
  LocalEngineOps mlx;
  LocalEngineOps llama;
  std::shared_ptr<LoadAdmission> admission;
  std::shared_ptr<endpoints::VisionEventLog> vision_events = std::make_shared<endpoints::VisionEventLog>();
  // The machine the model was started on, for the spawn-configuration advisor; unknown facts stay empty.
  std::function<boost::asio::awaitable<spawn_config_advisor::MachineFacts>()> machine_facts;

  const LocalEngineOps& of(EngineId engine) const { return engine == EngineId::Mlx ? mlx : llama; }
};

// Engines that run nothing and have nothing provisioned.
std::shared_ptr<EngineSet> make_idle_engine_set(std::shared_ptr<const Clock> clock = system_clock());

namespace local_engine {

// The catalog entry of a name under the scheme on one engine's catalog.
std::optional<CatalogEntry> resolve_catalog_entry(EngineId engine, endpoints::NameScheme scheme, std::string_view name);
// The catalog entry of a running row's native name (GGUF id, MLX "models/" path).
std::optional<CatalogEntry> catalog_entry_for_native_name(EngineId engine, std::string_view native_name);

// 503 "api_error": the name resolved to an engine but to no entry of its catalog.
endpoints::PipelineOutcome unreachable_catalog_error(EngineId engine, std::string_view name);

// The catalog memory needs of the models running on either engine, `model_id` itself not counted (saturating).
boost::asio::awaitable<std::uint64_t> total_reserved_ram_bytes(gateway::AppCtx& ctx, const EngineSet& engines,
                                                               std::string model_id);

}  // namespace local_engine

// When a client request auto-loaded Vadud1's pick that was not resident before, records it as owned and
// pinned by Vadud1.
void vadud1_adopt_ownership_after_client_auto_load(gateway::AppCtx& ctx, std::string_view requested_name,
                                                   std::string_view model_id, EngineId engine,
                                                   endpoints::NameScheme scheme, bool was_already_resident);

}  // namespace zv::engine
