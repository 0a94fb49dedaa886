#pragma once
// One supervised MLX engine: its status record as the dashboard, dispatch and the supervisor read it, its running
// child (behind the asynchronous process lock that starts and stops of the model share), its child-registry slot,
// the stderr tail and engaged-line witness of its current child, the draft intent it was launched with and the
// per-launch key its engine answers to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "engine/child_process.hpp"
#include "engine/child_registry.hpp"
#include "engine/mlx/mlx_draft.hpp"
#include "engine/mlx/mlx_stderr_protocol.hpp"
#include "engine/starting_guard.hpp"
#include "json/json.hpp"
#include "settings/engine_facts.hpp"
#include "util/clock.hpp"

namespace zv::engine::mlx {

struct ServerStatus {
  settings::ServerState state = settings::ServerState::stopped;
  std::optional<std::string> error;
  std::optional<std::string> model_id;
  std::optional<bool> drafter_engaged;
  std::optional<std::string> drafter_reason;
  std::uint64_t load_generation = 0;
  std::uint64_t dispatches_since_load = 0;
  std::optional<std::uint16_t> mlx_vlm_port;
  std::optional<VoduredovaLoadReport> voduredova;
  // Not written out.
  std::optional<std::chrono::steady_clock::time_point> running_since;
  std::optional<std::chrono::steady_clock::time_point> starting_since;
};
// The nine members in declared order, absent values as null.
void write_json(json::Writer& w, const ServerStatus& status);

// The handles of an engine child this gateway spawned.
struct RunningProcesses {
  std::unique_ptr<DrainedChild> child;
};

class MlxInstance {
 public:
  MlxInstance(std::uint16_t port, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const Clock> clock);

  ServerStatus status() const;
  std::uint16_t port() const;
  void adopt_port(std::uint16_t port);
  void set_state(settings::ServerState state, std::optional<std::string> model_id);
  void set_failed(std::string error, std::optional<std::string> model_id);
  void record_dispatch();
  bool is_still_starting_attempt(std::uint64_t attempt) const;

  void set_draft_intent(std::optional<DraftIntent> intent);
  std::optional<DraftIntent> draft_intent() const;
  void commit_running_intent(std::optional<DraftIntent> intent, bool drafter_less);
  bool drafter_less() const { return drafter_less_.load(); }
  void set_drafter_outcome(const DrafterOutcome& outcome);
  void set_voduredova_report(VoduredovaLoadReport report);
  // The report of the current load; an MTP load's copy carries the witness's first engaged line.
  std::optional<VoduredovaLoadReport> live_voduredova_report() const;
  void confirm_dflash_runtime_engagement(std::uint64_t load_generation);

  std::shared_ptr<StderrTail> stderr_tail() const;
  void set_stderr_tail(std::shared_ptr<StderrTail> tail);
  std::shared_ptr<EngagedWitness> engaged_witness() const;
  void set_engaged_witness(std::shared_ptr<EngagedWitness> witness);
  // The key of the current launch; "" when none runs.
  std::string api_key() const;
  void set_api_key(std::string key);

  const std::shared_ptr<ChildSlot>& child_slot() const { return slot_; }
  async::AsyncMutex& process_lock() { return process_lock_; }
  // Guarded by process_lock().
  std::optional<RunningProcesses> running;

 private:
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex status_mutex_;
  ServerStatus status_;
  std::string api_key_;
  mutable std::mutex intent_mutex_;
  std::optional<DraftIntent> draft_intent_;
  std::atomic<bool> drafter_less_{false};
  mutable std::mutex slots_mutex_;
  std::shared_ptr<StderrTail> tail_;
  std::shared_ptr<EngagedWitness> witness_;
  async::AsyncMutex process_lock_;
};

using MlxStartingGuard = engine::StartingGuard<MlxInstance>;

}  // namespace zv::engine::mlx
