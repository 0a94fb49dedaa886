#include "engine/mlx/mlx_instance.hpp"

namespace zv::engine::mlx {

using settings::ServerState;

namespace {

std::string_view state_name(ServerState state) {
  switch (state) {
    case ServerState::starting: return "starting";
    case ServerState::running: return "running";
    case ServerState::failed: return "failed";
    case ServerState::stopped: break;
  }
  return "stopped";
}

}  // namespace

void write_json(json::Writer& w, const ServerStatus& s) {
  w.begin_object();
  w.field("state", state_name(s.state));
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

MlxInstance::MlxInstance(std::uint16_t port, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const Clock> clock)
    : slot_(std::move(slot)), clock_(std::move(clock)) {
  if (port != 0) status_.mlx_vlm_port = port;
}

ServerStatus MlxInstance::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::uint16_t MlxInstance::port() const {
  std::lock_guard lock(status_mutex_);
  return status_.mlx_vlm_port.value_or(0);
}

void MlxInstance::adopt_port(std::uint16_t port) {
  std::lock_guard lock(status_mutex_);
  status_.mlx_vlm_port = port;
}

void MlxInstance::set_state(ServerState state, std::optional<std::string> model_id) {
  std::lock_guard lock(status_mutex_);
  status_.state = state;
  status_.error.reset();
  status_.model_id = std::move(model_id);
  status_.drafter_engaged.reset();
  status_.drafter_reason.reset();
  status_.voduredova.reset();
  switch (state) {
    case ServerState::starting:
      status_.load_generation += 1;
      status_.dispatches_since_load = 0;
      status_.starting_since = clock_->now_monotonic();
      status_.running_since.reset();
      break;
    case ServerState::running:
      status_.running_since = clock_->now_monotonic();
      status_.starting_since.reset();
      break;
    case ServerState::stopped:
    case ServerState::failed:
      status_.starting_since.reset();
      status_.running_since.reset();
      break;
  }
}

void MlxInstance::set_failed(std::string error, std::optional<std::string> model_id) {
  {
    std::lock_guard lock(status_mutex_);
    status_.state = ServerState::failed;
    status_.error = std::move(error);
    status_.model_id = std::move(model_id);
    status_.starting_since.reset();
    status_.running_since.reset();
  }
  set_draft_intent(std::nullopt);
}

void MlxInstance::record_dispatch() {
  std::lock_guard lock(status_mutex_);
  status_.dispatches_since_load += 1;
}

bool MlxInstance::is_still_starting_attempt(std::uint64_t attempt) const {
  std::lock_guard lock(status_mutex_);
  return status_.state == ServerState::starting && status_.load_generation == attempt;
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

void MlxInstance::set_drafter_outcome(const DrafterOutcome& outcome) {
  std::lock_guard lock(status_mutex_);
  status_.drafter_reason = std::string(outcome.reason());
  status_.drafter_engaged = outcome.engaged();
}

void MlxInstance::set_voduredova_report(VoduredovaLoadReport report) {
  std::lock_guard lock(status_mutex_);
  status_.voduredova = std::move(report);
}

std::optional<VoduredovaLoadReport> MlxInstance::live_voduredova_report() const {
  std::optional<VoduredovaLoadReport> report;
  {
    std::lock_guard lock(status_mutex_);
    report = status_.voduredova;
  }
  if (report && report->path == "mlx_vlm_mtp") {
    if (auto witness = engaged_witness()) {
      if (auto line = witness->text()) report->mlx_vlm_witness_engaged = std::move(line);
    }
  }
  return report;
}

void MlxInstance::confirm_dflash_runtime_engagement(std::uint64_t load_generation) {
  std::lock_guard lock(status_mutex_);
  if (status_.load_generation == load_generation && status_.voduredova) status_.voduredova->dflash_runtime_engaged = true;
}

std::shared_ptr<StderrTail> MlxInstance::stderr_tail() const {
  std::lock_guard lock(slots_mutex_);
  return tail_;
}

void MlxInstance::set_stderr_tail(std::shared_ptr<StderrTail> tail) {
  std::lock_guard lock(slots_mutex_);
  tail_ = std::move(tail);
}

std::shared_ptr<EngagedWitness> MlxInstance::engaged_witness() const {
  std::lock_guard lock(slots_mutex_);
  return witness_;
}

void MlxInstance::set_engaged_witness(std::shared_ptr<EngagedWitness> witness) {
  std::lock_guard lock(slots_mutex_);
  witness_ = std::move(witness);
}

std::string MlxInstance::api_key() const {
  std::lock_guard lock(status_mutex_);
  return api_key_;
}

void MlxInstance::set_api_key(std::string key) {
  std::lock_guard lock(status_mutex_);
  api_key_ = std::move(key);
}

}  // namespace zv::engine::mlx
