#include "engine/local_engine.hpp"

#include <fmt/format.h>

#include <limits>

#include "async/async_mutex.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "state/app_state.hpp"

namespace zv::engine {

namespace asio = boost::asio;

std::string_view engine_label(EngineId engine) { return engine == EngineId::Mlx ? "MLX" : "RIZE Viraro"; }

std::string_view engine_log_name(EngineId engine) { return engine == EngineId::Mlx ? "mlx" : "llama_cpp"; }

// ------------------------------------------------------------------------------------------------ catalog

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class Spec>
CatalogEntry entry_of(const Spec& spec) {
  const std::uint64_t drafter = spec.drafter ? spec.drafter->required_ram_bytes : 0;
  return CatalogEntry{spec.id, spec.display_name, saturating_add(spec.required_ram_bytes, drafter),
                      spec.role == models::ModelRole::support_only};
}

template <class Spec>
std::optional<CatalogEntry> entry_of(const Spec* spec) {
  if (!spec) return std::nullopt;
  return entry_of(*spec);
}

}  // namespace

namespace local_engine {

std::optional<CatalogEntry> resolve_catalog_entry(EngineId engine, endpoints::NameScheme scheme,
                                                  std::string_view name) {
  if (engine == EngineId::LlamaCpp) {
    switch (scheme) {
      case endpoints::NameScheme::ClaudeAlias: return entry_of(models::llama_catalog::find_spec_by_claude_alias(name));
      case endpoints::NameScheme::CodexAlias: return entry_of(models::llama_catalog::find_spec_by_codex_alias(name));
      case endpoints::NameScheme::NativeName: return entry_of(models::llama_catalog::find_spec(name));
    }
  }
  switch (scheme) {
    case endpoints::NameScheme::ClaudeAlias: return entry_of(models::mlx_catalog::find_spec_by_claude_alias(name));
    case endpoints::NameScheme::CodexAlias: return entry_of(models::mlx_catalog::find_spec_by_codex_alias(name));
    case endpoints::NameScheme::NativeName: break;
  }
  return entry_of(models::mlx_catalog::find_spec_by_relative_path(name));
}

std::optional<CatalogEntry> catalog_entry_for_native_name(EngineId engine, std::string_view native_name) {
  return resolve_catalog_entry(engine, endpoints::NameScheme::NativeName, native_name);
}

endpoints::PipelineOutcome unreachable_catalog_error(EngineId engine, std::string_view name) {
  return endpoints::refused(protocol::ApiErrorKind::ApiError, 503,
                            fmt::format("'{}' matched no real {} catalog entry at auto-load time \u2014 this should be "
                                        "unreachable, try again",
                                        name, engine_label(engine)));
}

asio::awaitable<std::uint64_t> total_reserved_ram_bytes(gateway::AppCtx& ctx, const EngineSet& engines,
                                                        std::string model_id) {
  std::uint64_t total = 0;
  for (const LocalEngineOps* ops : {&engines.mlx, &engines.llama}) {
    const std::vector<models::Model> rows = co_await ops->runtime->list_models(ctx);
    for (const auto& row : rows) {
      auto entry = catalog_entry_for_native_name(ops->engine, row.name);
      if (entry && entry->id != model_id) total = saturating_add(total, entry->memory_bytes);
    }
  }
  co_return total;
}

}  // namespace local_engine

std::optional<CatalogEntry> LocalEngineOps::resolve_catalog_entry(endpoints::NameScheme scheme,
                                                                  std::string_view name) const {
  return local_engine::resolve_catalog_entry(engine, scheme, name);
}

bool LocalEngineOps::is_provisioned(gateway::AppCtx& ctx, const std::string& model_id) const {
  return runtime->is_provisioned(ctx, model_id);
}

asio::awaitable<std::optional<CatalogEntry>> LocalEngineOps::any_resident(gateway::AppCtx& ctx) const {
  const std::vector<models::Model> rows = co_await runtime->list_models(ctx);
  for (const auto& row : rows) {
    if (auto entry = local_engine::catalog_entry_for_native_name(engine, row.name)) co_return entry;
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------------------------------------ burst limiter

BurstLimiter::BurstLimiter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<std::chrono::nanoseconds> BurstLimiter::try_admit(const std::string& key, std::uint32_t limit) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = windows_.try_emplace(key, Window{now, 0});
  Window& w = it->second;
  const auto elapsed = now - w.start;
  if (elapsed >= kWindow) w = Window{now, 0};
  if (w.count < limit) {
    ++w.count;
    return std::nullopt;
  }
  return std::max<std::chrono::nanoseconds>(kWindow - elapsed, std::chrono::nanoseconds(0));
}

std::optional<std::chrono::nanoseconds> BurstLimiter::peek(const std::string& key, std::uint32_t limit) const {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return limit == 0 ? std::optional(std::chrono::nanoseconds(kWindow)) : std::nullopt;
  const auto elapsed = now - it->second.start;
  if (elapsed >= kWindow || it->second.count < limit) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(kWindow - elapsed, std::chrono::nanoseconds(0));
}

endpoints::RateLimited burst_limit_refusal(gateway::AppCtx& ctx, std::string_view name, std::uint32_t limit,
                                           std::chrono::nanoseconds left, EngineId engine) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  const std::uint64_t retry = whole <= 0 ? 1 : static_cast<std::uint64_t>(whole);
  std::string message = fmt::format(
      "Zorvane refused this request: '{}' has been dispatched more than {} times in the last {}s \u2014 that looks "
      "like a runaway retry loop (a stuck client, not normal use), not real traffic. Refusing further calls to this "
      "model for about {}s to protect {}. If your client is legitimately this active, raise the dispatch rate limit "
      "for this model in Settings; otherwise, check your client for a stuck retry/reconnect loop and restart it.",
      name, limit, BurstLimiter::kWindow.count(), retry, "your machine's CPU/GPU/battery");
  ctx.log->append({.category = log::LogCategory::DispatchRateLimit,
                   .status = "warn",
                   .summary = message,
                   .backend = engine_log_name(engine),
                   .real_model = name});
  return endpoints::RateLimited{protocol::ApiErrorKind::DispatchRateLimitedError, 429, retry, std::move(message)};
}

// ------------------------------------------------------------------------------------------------ admission

namespace {

class UnbudgetedLoadAdmission final : public LoadAdmission {
 public:
  asio::awaitable<std::variant<AdmissionReservation, AdmissionRefusal>> admit(gateway::AppCtx&, std::string,
                                                                              std::string, std::uint64_t bytes,
                                                                              EngineId) override {
    // Admissions run one at a time, as a budgeted admission would.
    auto guard = co_await lock_.lock();
    co_return AdmissionReservation{bytes, endpoints::ScopedRelease([] {})};
  }

 private:
  async::AsyncMutex lock_;
};

}  // namespace

std::shared_ptr<LoadAdmission> make_unbudgeted_load_admission() { return std::make_shared<UnbudgetedLoadAdmission>(); }

// ------------------------------------------------------------------------------------------------ waiters

void AutoLoadWaiters::bind(const std::string& model_id, bool started_it) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[model_id];
  ++e.bound;
  if (started_it) e.started_by_auto_load = true;
}

bool AutoLoadWaiters::unbind_after_timeout(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(model_id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.bound > 0) --e.bound;
  const bool stop = e.bound == 0 && e.started_by_auto_load;
  if (e.bound == 0) entries_.erase(it);
  return stop;
}

void AutoLoadWaiters::unbind(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(model_id);
  if (it == entries_.end()) return;
  // The start came back in time: the instance is no longer half-started, so no later time-out may stop it.
  it->second.started_by_auto_load = false;
  if (it->second.bound > 0) --it->second.bound;
  if (it->second.bound == 0) entries_.erase(it);
}

// ------------------------------------------------------------------------------------------------ idle engines

namespace {

// An engine with nothing installed and nothing running.
class IdleEngineRuntime final : public EngineRuntime {
 public:
  explicit IdleEngineRuntime(EngineId engine) : engine_(engine) {}

  asio::awaitable<std::vector<models::Model>> list_models(gateway::AppCtx&) override {
    co_return std::vector<models::Model>{};
  }
  bool is_provisioned(gateway::AppCtx&, const std::string&) override { return false; }
  asio::awaitable<void> start(gateway::AppCtx&, std::string) override { co_return; }
  asio::awaitable<void> stop(gateway::AppCtx&, std::string) override { co_return; }
  asio::awaitable<InstanceStatus> status(gateway::AppCtx&, std::string) override { co_return InstanceStatus{}; }
  asio::awaitable<endpoints::PipelineOutcome> dispatch(DispatchArgs& args) override {
    co_return endpoints::PipelineOutcome{endpoints::EngineFailed{
        fmt::format("{} isn't running, so '{}' can't be served.", engine_label(engine_), args.name)}};
  }

 private:
  EngineId engine_;
};

LocalEngineOps idle_ops(EngineId engine, const std::shared_ptr<const Clock>& clock) {
  LocalEngineOps ops;
  ops.engine = engine;
  ops.runtime = std::make_shared<IdleEngineRuntime>(engine);
  ops.burst_limiter = std::make_shared<BurstLimiter>(clock);
  if (engine == EngineId::Mlx) ops.auto_load_lock = std::make_shared<async::AsyncMutex>();
  return ops;
}

}  // namespace

std::shared_ptr<EngineSet> make_idle_engine_set(std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  auto set = std::make_shared<EngineSet>();
  set->mlx = idle_ops(EngineId::Mlx, clock);
  set->llama = idle_ops(EngineId::LlamaCpp, clock);
  set->admission = make_unbudgeted_load_admission();
  return set;
}

// ------------------------------------------------------------------------------------------------ Vadud1

void vadud1_adopt_ownership_after_client_auto_load(gateway::AppCtx& ctx, std::string_view requested_name,
                                                   std::string_view model_id, EngineId engine,
                                                   endpoints::NameScheme scheme, bool was_already_resident) {
  (void)requested_name;
  (void)scheme;
  if (was_already_resident) return;  // someone else loaded it; Vadud1 does not take it over
  state::Vadud1State state = ctx.state->get_vadud1_state();
  state.owned_local_model_id = std::string(model_id);
  state.active_engine = engine == EngineId::Mlx ? state::Vadud1Engine::mlx : state::Vadud1Engine::llama_cpp;
  state.auto_pinned = true;
  Status saved = ctx.state->set_vadud1_state(std::move(state));
  if (saved) saved = ctx.state->pin_model(model_id);
  if (!saved) {
    ctx.log->push(log::LogCategory::Vadud1, "warn",
                  fmt::format("Couldn't save Vadud1's ownership of '{}': {}", model_id, saved.error()));
  }
}

}  // namespace zv::engine
