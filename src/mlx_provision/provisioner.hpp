#pragma once
// The in-memory record of where each MLX model stands in its installation (the step the dashboard polls, the
// download progress, the last failure, the mlx-vlm version last verified) and the per-model claim that keeps two
// runs (set-up, repair, deletion, detection, the engine's drafter download) off one model at once. Nothing is
// persisted. The status map and the claim set have a mutex each, never held together.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace zv::mlx_provision {

enum class ProvisionStep {
  idle,
  checking_uv,
  installing_uv,
  creating_venv,
  installing_packages,
  downloading_model,
  applying_patch,
  verifying,
  done,
  failed
};

std::string_view step_name(ProvisionStep step);
// True while a set-up run is under way (from checking for uv to verifying): the run then holds the model.
bool step_in_progress(ProvisionStep step);

struct ProvisionStatus {
  std::optional<std::string> installed_mlx_vlm_version;
  ProvisionStep step = ProvisionStep::idle;
  std::optional<std::string> error;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> current_asset;  // "model" or "drafter"
};

struct VenvDrift {
  bool drifted = false;
  std::string installed;
  std::string expected;
};

// All six keys, absent values as null (keys in byte order, as every JSON object here).
json::Value to_json(const ProvisionStatus& status);
json::Value to_json(const VenvDrift& drift);

class MlxProvisioner {
 public:
  ProvisionStatus status(const std::string& id) const;
  bool try_start(const std::string& id);
  void finish(const std::string& id);
  // Whether a run holds the model's claim, without taking it.
  bool claimed(const std::string& id) const;

  void set_step(const std::string& id, ProvisionStep step);
  void set_failed(const std::string& id, std::string message);
  void set_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total);
  void set_current_asset(const std::string& id, std::string_view asset);
  void set_installed_version(const std::string& id, std::string version);
  void clear_installed_version(const std::string& id);

  bool claim_for_repair(const std::string& id);
  void release_repair_claim(const std::string& id);

  std::optional<VenvDrift> venv_drift(const std::string& id) const;

 private:
  template <class F>
  void update_existing(const std::string& id, F&& change);

  mutable std::mutex statuses_mutex_;
  std::map<std::string, ProvisionStatus, std::less<>> statuses_;
  mutable std::mutex claims_mutex_;
  std::set<std::string, std::less<>> claims_;
};

// Releases a run's claim when the run ends, also when its task is dropped.
struct ClaimRelease {
  std::shared_ptr<MlxProvisioner> provisioner;
  std::string id;
  ~ClaimRelease() { provisioner->finish(id); }
};

// Built right after a successful `try_start`: when it goes out of scope, however the work ended, the model's
// step, installed version and failure come back as they were, and the claim is released.
class RestoreProvisionStatusOnDrop {
 public:
  RestoreProvisionStatusOnDrop(MlxProvisioner& provisioner, std::string id)
      : provisioner_(provisioner), id_(std::move(id)), saved_(provisioner.status(id_)) {}
  ~RestoreProvisionStatusOnDrop();
  RestoreProvisionStatusOnDrop(const RestoreProvisionStatusOnDrop&) = delete;
  RestoreProvisionStatusOnDrop& operator=(const RestoreProvisionStatusOnDrop&) = delete;

 private:
  MlxProvisioner& provisioner_;
  std::string id_;
  ProvisionStatus saved_;
};

}  // namespace zv::mlx_provision
