#pragma once
// What the residency tests share: an engine whose running models the test sets and whose stops can be refused
// or held, scripted residency signals, and a context with both engines, a fixed machine and the memory
// admission.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "async/cancellation.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "platform/fixed_machine.hpp"
#include "residency/memory_admission.hpp"
#include "residency/residency_signals.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::testing {

// An engine without processes: a model runs when its id is in `running_`. The mutex is not
// recursive, so a method that holds it must not call `run`, `is_running` or another locking
// method.
class ResidentEngine final : public engine::EngineRuntime {
 public:
  explicit ResidentEngine(context::EngineId engine) : engine_(engine) {}

  bool stop_confirms = true;  // false: the model stays running after a stop

  void run(const std::string& id) {
    std::lock_guard lock(mutex_);
    running_.insert(id);
  }
  bool is_running(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return running_.count(id) > 0;
  }
  // Ids in the order the stops arrived, including those still held and those that were not
  // confirmed.
  std::vector<std::string> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  // Stops and starts wait until released.
  void hold_stops() {
    std::lock_guard lock(mutex_);
    // Each hold gets a new signal, so later stops wait on a gate that has not been fired by an
    // earlier release.
    stop_gate_ = async::CancellationSignal();
    holding_stops_ = true;
  }
  void release_stops() {
    async::CancellationSignal gate;
    {
      std::lock_guard lock(mutex_);
      holding_stops_ = false;
      // The signal is copied under the lock but fired after it is dropped. A resumed `stop` locks
      // the mutex again, and firing with the lock held could block it if it resumed inside `fire`.
      // Copies of the signal have to share one state for this to wake the waiting stops.
      gate = stop_gate_;
    }
    gate.fire();
  }
  // Counts the stops that came in during a hold. It does not go down on release, so it is a
  // running total and not the number waiting now.
  std::size_t held_stops() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  std::string native_name(const std::string& id) const {
    // An MLX id must be in the catalog, because the lookup result is used without a check. MLX
    // rows are named by directory under "models/", and llama rows by the id itself.
    if (engine_ == context::EngineId::Mlx) return "models/" + models::mlx_catalog::find_spec(id)->dir_name;
    return id;
  }

  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    std::vector<models::Model> rows;
    std::lock_guard lock(mutex_);
    // Rows come out sorted by id, since `running_` is a set, and carry only a name.
    for (const auto& id : running_) {
      models::Model row;
      row.name = native_name(id);
      rows.push_back(row);
    }
    co_return rows;
  }
  bool is_provisioned(context::AppCtx&, const std::string&) override { return true; }
  // Marks the model running at once, without looking at the stop gate.
  boost::asio::awaitable<void> start(context::AppCtx&, std::string id) override {
    run(id);
    co_return;
  }
  // Records the stop first, then waits if a hold is on, and only then removes the model. During a
  // hold a test therefore sees the id in `stops()` while `is_running` is still true.
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string id) override {
    async::CancellationSignal gate;
    bool hold = false;
    {
      // The lock ends with this block because the coroutine may suspend next. Keeping it across
      // the wait would block each other call on this engine.
      std::lock_guard lock(mutex_);
      stops_.push_back(id);
      hold = holding_stops_;
      gate = stop_gate_;
      if (hold) ++held_;
    }
    if (hold) co_await gate.wait();
    std::lock_guard lock(mutex_);
    // Read after the wait, so the value at release decides the result. When false, the model stays
    // in the set and the caller is told the stop failed.
    if (stop_confirms) running_.erase(id);
    co_return stop_confirms;
  }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string id) override {
    co_return engine::InstanceStatus{is_running(id) ? settings::ServerState::running : settings::ServerState::stopped,
                                     std::nullopt, is_running(id) ? std::optional(id) : std::nullopt};
  }
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx&) override {
    std::lock_guard lock(mutex_);
    if (running_.empty()) co_return std::nullopt;
    // The lowest id in sort order, not the one started first: with "b" and then "a" running, it
    // reports "a".
    co_return engine::InstanceStatus{settings::ServerState::running, std::nullopt, *running_.begin()};
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs&) override {
    co_return engine::refused(protocol::ApiErrorKind::ApiError, 502, "not used");
  }

 private:
  context::EngineId engine_;
  mutable std::mutex mutex_;
  std::set<std::string> running_;
  std::vector<std::string> stops_;
  bool holding_stops_ = false;
  async::CancellationSignal stop_gate_;
  std::size_t held_ = 0;
};

// Answers from maps that the test fills in. The engine argument is ignored throughout, so an entry
// for an id or name applies to both engines.
class ScriptedSignals final : public residency::ResidencySignals {
 public:
  // Public so that a test can lock it while changing the maps during a running admission. The
  // methods lock it themselves and must not be called with it held.
  mutable std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> in_flight_by_key;
  // A key that turns busy once it has been asked about this many times.
  std::map<std::string, int, std::less<>> busy_after_checks;
  mutable std::map<std::string, int, std::less<>> checks;
  std::set<std::string, std::less<>> calibrating;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_dispatch_by_alias;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> activity_by_id;
  std::map<std::string, std::uint64_t, std::less<>> tokens_by_name;
  std::map<std::string, residency::CalibrationCurve, std::less<>> curves;

  std::uint64_t in_flight(std::string_view key) const override {
    std::lock_guard lock(mutex);
    // Counts this call too, so the first question about a key is number 1. With
    // `busy_after_checks` set to 2, calls 1 and 2 fall through to `in_flight_by_key`, and call 3
    // and later ones return 1. This lets a model turn busy between two checks of one admission.
    const int asked = ++checks[std::string(key)];
    if (auto it = busy_after_checks.find(key); it != busy_after_checks.end() && asked > it->second) return 1;
    auto it = in_flight_by_key.find(key);
    return it == in_flight_by_key.end() ? 0 : it->second;
  }
  bool is_calibrating(context::EngineId, std::string_view id) const override {
    std::lock_guard lock(mutex);
    return calibrating.count(id) > 0;
  }
  std::optional<std::chrono::steady_clock::time_point> last_dispatch(std::string_view alias) const override {
    std::lock_guard lock(mutex);
    auto it = last_dispatch_by_alias.find(alias);
    if (it == last_dispatch_by_alias.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::chrono::steady_clock::time_point> activity_instant(context::EngineId,
                                                                        std::string_view id) const override {
    std::lock_guard lock(mutex);
    auto it = activity_by_id.find(id);
    if (it == activity_by_id.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> largest_recent_input_tokens(context::EngineId, std::string_view name) const override {
    std::lock_guard lock(mutex);
    auto it = tokens_by_name.find(name);
    if (it == tokens_by_name.end()) return std::nullopt;
    return it->second;
  }
  residency::CalibrationCurve calibration(const state::AppState&, context::EngineId,
                                          std::string_view id) const override {
    std::lock_guard lock(mutex);
    auto it = curves.find(id);
    // An id without a scripted curve gets a default-built one.
    return it == curves.end() ? residency::CalibrationCurve{} : it->second;
  }
};

// The catalog RAM of a GGUF or MLX catalog entry: its own plus its drafter's.
inline std::uint64_t llama_ram(const models::LlamaModelSpec& s) {
  // The drafter is optional and adds nothing when absent.
  return s.required_ram_bytes + (s.drafter ? s.drafter->required_ram_bytes : 0);
}
inline std::uint64_t mlx_ram(const models::MlxModelSpec& s) {
  return s.required_ram_bytes + (s.drafter ? s.drafter->required_ram_bytes : 0);
}

// The smallest whole number of gigabytes of RAM whose planning budget holds `bytes`.
inline std::uint64_t ram_whose_budget_holds(std::uint64_t bytes) {
  // Starts at one decimal gigabyte, so that is the least it returns, even for zero bytes. The loop
  // ends only if the planning budget grows to `bytes` as RAM is added.
  std::uint64_t ram = 1'000'000'000ULL;
  while (residency::planning_budget(ram) < bytes) ram += 1'000'000'000ULL;
  return ram;
}

// Both engines scripted, a fixed machine and scripted signals behind a `MemoryAdmission`.
struct ResidencyWorld {
  std::shared_ptr<ResidentEngine> llama = std::make_shared<ResidentEngine>(context::EngineId::LlamaCpp);
  std::shared_ptr<ResidentEngine> mlx = std::make_shared<ResidentEngine>(context::EngineId::Mlx);
  std::shared_ptr<FixedMachine> machine = std::make_shared<FixedMachine>();
  std::shared_ptr<ScriptedSignals> signals = std::make_shared<ScriptedSignals>();
  residency::ResidencyInputs inputs;
  std::shared_ptr<residency::MemoryAdmission> admission;

  explicit ResidencyWorld(const std::shared_ptr<const Clock>& /*clock*/) {
    // The signals must be in `inputs` before the admission is built from it on the next line.
    inputs.signals = signals;
    admission = std::make_shared<residency::MemoryAdmission>(inputs);
    engines = engine::make_idle_engine_set();
    engines->llama.runtime = llama;
    engines->mlx.runtime = mlx;
  }
  // Hands out the same shared objects the world holds, so later changes to an engine, the machine
  // or the signals reach the context without another install.
  void install(context::Services& services) const {
    services.engines = engines;
    services.machine = machine;
    services.load_admission = admission;
  }
  std::shared_ptr<engine::EngineSet> engines;
};

}  // namespace zv::testing
