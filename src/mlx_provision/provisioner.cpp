/*
 * Keeps, per model id, the installation status that is shown to others and the claim that lets one
 * run at a time work on a model. A run takes the claim with `try_start`, writes steps and progress
 * as it goes, and ends with `finish`; the setters themselves don't check that the caller holds the
 * claim. `set_step` and `set_failed` create a missing status entry, while the finer updates go
 * through `update_existing` and need one.
 */
#include "mlx_provision/provisioner.hpp"

#include "mlx_provision/layout.hpp"

namespace zv::mlx_provision {

namespace {

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

std::string_view step_name(ProvisionStep step) {
  switch (step) {
    case ProvisionStep::idle: return "idle";
    case ProvisionStep::checking_uv: return "checking_uv";
    case ProvisionStep::installing_uv: return "installing_uv";
    case ProvisionStep::creating_venv: return "creating_venv";
    case ProvisionStep::installing_packages: return "installing_packages";
    case ProvisionStep::downloading_model: return "downloading_model";
    case ProvisionStep::applying_patch: return "applying_patch";
    case ProvisionStep::verifying: return "verifying";
    case ProvisionStep::done: return "done";
    case ProvisionStep::failed: return "failed";
  }
  return "idle";
}

bool step_in_progress(ProvisionStep step) {
  return step != ProvisionStep::idle && step != ProvisionStep::done && step != ProvisionStep::failed;
}

json::Value to_json(const ProvisionStatus& status) {
  json::Value out = json::Value::object();
  out["bytes_downloaded"] = or_null(status.bytes_downloaded);
  out["bytes_total"] = or_null(status.bytes_total);
  out["current_asset"] = or_null(status.current_asset);
  out["error"] = or_null(status.error);
  out["installed_mlx_vlm_version"] = or_null(status.installed_mlx_vlm_version);
  out["step"] = std::string(step_name(status.step));
  return out;
}

json::Value to_json(const VenvDrift& drift) {
  json::Value out = json::Value::object();
  out["drifted"] = drift.drifted;
  out["expected"] = drift.expected;
  out["installed"] = drift.installed;
  return out;
}

// Returns a copy made under the lock, so the caller's value doesn't follow later changes. An
// unknown id reads as idle.
ProvisionStatus MlxProvisioner::status(const std::string& id) const {
  std::lock_guard lock(statuses_mutex_);
  const auto it = statuses_.find(id);
  return it == statuses_.end() ? ProvisionStatus{} : it->second;
}

// The insertion is both the test and the claim under one lock, so of two concurrent callers just
// one gets true. A caller that got false must not call `finish`: that would free the other run's
// claim.
bool MlxProvisioner::try_start(const std::string& id) {
  std::lock_guard lock(claims_mutex_);
  return claims_.insert(id).second;
}

void MlxProvisioner::finish(const std::string& id) {
  std::lock_guard lock(claims_mutex_);
  claims_.erase(id);
}

bool MlxProvisioner::claimed(const std::string& id) const {
  std::lock_guard lock(claims_mutex_);
  return claims_.contains(id);
}

void MlxProvisioner::set_step(const std::string& id, ProvisionStep step) {
  std::lock_guard lock(statuses_mutex_);
  auto& entry = statuses_[id];
  // A new step drops error, byte counts and asset, and carries over the version alone. The new
  // value is complete before it is assigned, so moving out of the old entry is fine.
  entry = ProvisionStatus{.installed_mlx_vlm_version = std::move(entry.installed_mlx_vlm_version), .step = step};
}

void MlxProvisioner::set_failed(const std::string& id, std::string message) {
  std::lock_guard lock(statuses_mutex_);
  auto& entry = statuses_[id];
  entry.step = ProvisionStep::failed;
  entry.error = std::move(message);
}

template <class F>
void MlxProvisioner::update_existing(const std::string& id, F&& change) {
  std::lock_guard lock(statuses_mutex_);
  if (const auto it = statuses_.find(id); it != statuses_.end()) change(it->second);
}

// Does nothing for an id without an entry, so a `set_step` has to come first.
void MlxProvisioner::set_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total) {
  update_existing(id, [&](ProvisionStatus& s) {
    s.bytes_downloaded = downloaded;
    s.bytes_total = total;
  });
}

void MlxProvisioner::set_current_asset(const std::string& id, std::string_view asset) {
  update_existing(id, [&](ProvisionStatus& s) { s.current_asset = std::string(asset); });
}

void MlxProvisioner::set_installed_version(const std::string& id, std::string version) {
  update_existing(id, [&](ProvisionStatus& s) { s.installed_mlx_vlm_version = std::move(version); });
}

void MlxProvisioner::clear_installed_version(const std::string& id) {
  update_existing(id, [](ProvisionStatus& s) { s.installed_mlx_vlm_version.reset(); });
}

bool MlxProvisioner::claim_for_repair(const std::string& id) {
  if (!try_start(id)) return false;
  set_step(id, ProvisionStep::checking_uv);
  return true;
}

void MlxProvisioner::release_repair_claim(const std::string& id) {
  // The step is written while the claim is still held; after `finish` another run could have set
  // its own step, which this would overwrite.
  set_step(id, ProvisionStep::done);
  finish(id);
}

std::optional<VenvDrift> MlxProvisioner::venv_drift(const std::string& id) const {
  const auto version = status(id).installed_mlx_vlm_version;
  if (!version || version->empty()) return std::nullopt;
  return VenvDrift{
      .drifted = *version != MLX_VLM_VERSION, .installed = *version, .expected = std::string(MLX_VLM_VERSION)};
}

// The order matters: `set_step` clears the error, so a saved failure is put back after it, and the
// claim goes last so that no new run starts amid the restoring.
RestoreProvisionStatusOnDrop::~RestoreProvisionStatusOnDrop() {
  provisioner_.set_step(id_, saved_.step);
  if (saved_.installed_mlx_vlm_version) provisioner_.set_installed_version(id_, *saved_.installed_mlx_vlm_version);
  if (saved_.step == ProvisionStep::failed && saved_.error) provisioner_.set_failed(id_, *saved_.error);
  provisioner_.finish(id_);
}

}  // namespace zv::mlx_provision
