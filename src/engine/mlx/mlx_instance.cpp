/*
 * Edits the status record of one engine in single update_status calls, so the fields that describe
 * a load change together. The draft intent and the witness are kept apart from that record, each
 * under its own mutex. A report read through live_voduredova_report joins the two sides at the
 * moment of the call.
 */
#include "engine/mlx/mlx_instance.hpp"

namespace zv::engine::mlx {

using settings::ServerState;

void write_json(json::Writer& w, const ServerStatus& s) {
  w.begin_object();
  w.field("state", server_state_name(s.state));
  w.field("error", s.error);
  w.field("model_id", s.model_id);
  w.field("drafter_engaged", s.drafter_engaged);
  w.field("drafter_reason", s.drafter_reason);
  w.field("load_generation", s.load_generation);
  w.field("dispatches_since_load", s.dispatches_since_load);
  w.field("mlx_vlm_port", s.mlx_vlm_port);
  w.field("voduredova", s.voduredova);
  w.end_object();
}

// A state change also clears the drafter outcome and the report, so nothing from an earlier load
// shows under the new state. Reaching running with results goes through set_running instead.
void MlxInstance::set_state(ServerState state, std::optional<std::string> model_id) {
  update_status([&](ServerStatus& status) {
    apply_lifecycle_state(status, state, std::move(model_id), now());
    status.drafter_engaged.reset();
    status.drafter_reason.reset();
    status.voduredova.reset();
  });
}

void MlxInstance::set_failed(std::string error, std::optional<std::string> model_id) {
  update_status([&](ServerStatus& status) { apply_failed_state(status, std::move(error), std::move(model_id)); });
  // A failed load has no child that the intent could describe, so it is dropped as well.
  set_draft_intent(std::nullopt);
}

void MlxInstance::set_draft_intent(std::optional<DraftIntent> intent) {
  std::lock_guard lock(intent_mutex_);
  draft_intent_ = std::move(intent);
}

std::optional<DraftIntent> MlxInstance::draft_intent() const {
  std::lock_guard lock(intent_mutex_);
  return draft_intent_;
}

void MlxInstance::commit_running_intent(std::optional<DraftIntent> intent, bool drafter_less) {
  drafter_less_.store(drafter_less);
  set_draft_intent(std::move(intent));
}

void MlxInstance::set_running(std::string model_id, const DrafterOutcome& outcome, VoduredovaLoadReport report) {
  update_status([&](ServerStatus& status) {
    apply_lifecycle_state(status, ServerState::running, std::move(model_id), now());
    status.drafter_reason = std::string(outcome.reason());
    status.drafter_engaged = outcome.engaged();
    status.voduredova = std::move(report);
  });
}

std::optional<VoduredovaLoadReport> MlxInstance::live_voduredova_report() const {
  auto report = status().voduredova;
  if (report && report->path == "mlx_vlm_mtp") {
    // The line is put into the local copy; the stored report stays as the load published it.
    // Without a witness or a line, the copy goes out unchanged.
    if (auto witness = engaged_witness()) {
      if (auto line = witness->text()) report->mlx_vlm_witness_engaged = std::move(line);
    }
  }
  return report;
}

void MlxInstance::confirm_dflash_runtime_engagement(std::uint64_t load_generation) {
  update_status([&](ServerStatus& status) {
    // The generation ties a confirmation to its load: one that arrives for load 3 when the status
    // is already at 4 changes nothing.
    if (status.load_generation == load_generation && status.voduredova)
      status.voduredova->dflash_runtime_engaged = true;
  });
}

// Hands out shared ownership, so a caller can go on using the witness after drop_stderr_watchers
// has cleared the member.
std::shared_ptr<EngagedWitness> MlxInstance::engaged_witness() const {
  std::lock_guard lock(witness_mutex_);
  return witness_;
}

void MlxInstance::set_engaged_witness(std::shared_ptr<EngagedWitness> witness) {
  std::lock_guard lock(witness_mutex_);
  witness_ = std::move(witness);
}

void MlxInstance::drop_stderr_watchers() {
  set_stderr_tail(nullptr);
  set_engaged_witness(nullptr);
}

}  // namespace zv::engine::mlx
