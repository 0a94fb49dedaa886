#pragma once
// One supervised MLX engine: its status record as the dashboard, dispatch and the supervisor read it, the
// engaged-line witness of its current child and the draft intent it was launched with, on top of what every engine
// instance keeps (running child, process lock, child-registry slot, stderr tail, per-launch key).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine_instance.hpp"
#include "engine/mlx/mlx_draft.hpp"
#include "engine/mlx/mlx_stderr_protocol.hpp"
#include "engine/starting_guard.hpp"
#include "json/json.hpp"
#include "settings/engine_facts.hpp"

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

class MlxInstance : public EngineInstance<ServerStatus, &ServerStatus::mlx_vlm_port> {
 public:
  using EngineInstance::EngineInstance;

  void set_state(settings::ServerState state, std::optional<std::string> model_id);
  void set_failed(std::string error, std::optional<std::string> model_id);

  void set_draft_intent(std::optional<DraftIntent> intent);
  std::optional<DraftIntent> draft_intent() const;
  void commit_running_intent(std::optional<DraftIntent> intent, bool drafter_less);
  bool drafter_less() const { return drafter_less_.load(); }
  // The load's end, published at once with its drafter outcome and its report: no reader sees a running engine
  // without them.
  void set_running(std::string model_id, const DrafterOutcome& outcome, VoduredovaLoadReport report);
  // The report of the current load; an MTP load's copy carries the witness's first engaged line.
  std::optional<VoduredovaLoadReport> live_voduredova_report() const;
  void confirm_dflash_runtime_engagement(std::uint64_t load_generation);

  std::shared_ptr<EngagedWitness> engaged_witness() const;
  void set_engaged_witness(std::shared_ptr<EngagedWitness> witness);
  // The stderr tail and the engaged-line witness.
  void drop_stderr_watchers();

 private:
  mutable std::mutex intent_mutex_;
  std::optional<DraftIntent> draft_intent_;
  std::atomic<bool> drafter_less_{false};
  mutable std::mutex witness_mutex_;
  std::shared_ptr<EngagedWitness> witness_;
};

using MlxStartingGuard = engine::StartingGuard<MlxInstance>;

}  // namespace zv::engine::mlx
