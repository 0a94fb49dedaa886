/*
 * Keeps statuses, claims and cancel entries in three maps keyed by model id. A set-up wins its
 * claim with `try_start`, registers its cancel flag, reports steps and progress, and ends with
 * `finish`. That drops the claim and the cancel entry but leaves the status, so the last step or
 * error can still be polled. No method holds two of the mutexes at once, so they need no locking
 * order.
 */
#include "llama_provision/provisioner.hpp"

namespace zv::llama_provision {

std::string_view step_name(LlamaProvisionStep step) {
  switch (step) {
    case LlamaProvisionStep::idle: return "idle";
    case LlamaProvisionStep::checking_llama_server_binary: return "checking_llama_server_binary";
    case LlamaProvisionStep::downloading_model: return "downloading_model";
    case LlamaProvisionStep::verifying: return "verifying";
    case LlamaProvisionStep::done: return "done";
    case LlamaProvisionStep::failed: return "failed";
  }
  return "idle";
}

std::string to_json_text(const ProvisionStatus& status) {
  json::Writer w;
  w.begin_object().key("step").string(std::string(step_name(status.step))).key("error");
  if (status.error)
    w.string(*status.error);
  else
    w.null();
  w.key("bytes_downloaded");
  if (status.bytes_downloaded)
    w.unsigned_integer(*status.bytes_downloaded);
  else
    w.null();
  w.key("bytes_total");
  if (status.bytes_total)
    w.unsigned_integer(*status.bytes_total);
  else
    w.null();
  w.end_object();
  return w.take();
}

bool LlamaProvisioner::try_start(const std::string& id) {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.insert(id).second;
}

void LlamaProvisioner::finish(const std::string& id) {
  {
    std::lock_guard lock(in_flight_mutex_);
    in_flight_.erase(id);
  }
  std::lock_guard lock(cancel_mutex_);
  cancels_.erase(id);
}

bool LlamaProvisioner::claimed(const std::string& id) const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_.contains(id);
}

void LlamaProvisioner::set_step(const std::string& id, LlamaProvisionStep step) {
  std::lock_guard lock(statuses_mutex_);
  // Replaces the whole record, so an error or byte counts left by an earlier step or run disappear
  // with the step change.
  statuses_[id] = ProvisionStatus{.step = step};
}

void LlamaProvisioner::set_failed(const std::string& id, std::string message) {
  std::lock_guard lock(statuses_mutex_);
  // Unlike `set_step`, this keeps the byte counts: a download that fails at 300 of 1000 bytes
  // still reports both numbers beside the error.
  auto& status = statuses_[id];
  status.step = LlamaProvisionStep::failed;
  status.error = std::move(message);
}

void LlamaProvisioner::set_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
  std::lock_guard lock(statuses_mutex_);
  const auto it = statuses_.find(id);
  // Progress for an id without a record is dropped; creating one here would show byte counts under
  // the step "idle".
  if (it == statuses_.end()) return;
  it->second.bytes_downloaded = downloaded;
  it->second.bytes_total = total;
}

ProvisionStatus LlamaProvisioner::status(const std::string& id) const {
  std::lock_guard lock(statuses_mutex_);
  const auto it = statuses_.find(id);
  return it == statuses_.end() ? ProvisionStatus{} : it->second;
}

CancelFlag LlamaProvisioner::register_cancel_flag(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancel_mutex_);
  cancels_[id] = Cancel{flag, async::CancellationSignal()};
  return flag;
}

async::CancellationSignal LlamaProvisioner::cancel_signal(const std::string& id) const {
  std::lock_guard lock(cancel_mutex_);
  const auto it = cancels_.find(id);
  return it == cancels_.end() ? async::CancellationSignal() : it->second.signal;
}

bool LlamaProvisioner::cancel_download(const std::string& id) {
  async::CancellationSignal signal;
  {
    std::lock_guard lock(cancel_mutex_);
    const auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    // Set before the signal fires, so a waiter woken by it already reads the flag as true.
    it->second.flag->store(true, std::memory_order_seq_cst);
    signal = it->second.signal;
  }
  signal.fire();  // outside the lock: the signal runs its waiters' callbacks on this thread
  return true;
}

}  // namespace zv::llama_provision
