#pragma once
// What the tuning signatures need to know of the two engines, kept small until the engines themselves exist:
// the llama.cpp preset merge, and a read-only view of the MLX engine's instances, provisioning and installations.
// The MLX engine implements `MlxEngineFacts` over its instance registry and provisioner.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/adapter_manifest_fetch.hpp"
#include "settings/llama_tuning.hpp"

namespace zv::models {
struct MlxModelSpec;
}

namespace zv::settings {

// The global tuning with a GGUF model's built-in preset applied: the preset's texts, switch and number replace
// the global ones where it sets them. Without a preset it is a copy of the global tuning. Validates nothing.
LlamaTuning effective_llama_tuning(const LlamaTuning& global, const std::optional<models::TuningOverride>& preset);

}  // namespace zv::settings

namespace zv::settings {

// The mlx-vlm version every MLX installation is pinned to.
inline constexpr std::string_view PINNED_MLX_VLM_VERSION = "0.6.17";

// The life-cycle state of one engine instance (a model server child process).
enum class ServerState { stopped, starting, running, failed };

// What an MLX instance reported about its drafter when it loaded.
struct VoduredovaLoadReport {
  // "dflash_block=<n>" / "dflash_draft=w<bits>", one for each DFlash2 setting the engine applied.
  std::vector<std::string> knobs_applied;
  // Absent exactly when the drafter was engaged at load ("not_declared", "off_by_setting", ... otherwise).
  std::optional<std::string> off_reason;
};

// One registered MLX instance, read under its own lock.
struct MlxInstanceSnapshot {
  ServerState state = ServerState::stopped;
  std::optional<bool> drafter_engaged;
  std::optional<VoduredovaLoadReport> live_report;  // the report of the current load, if any
};

struct MtpDrafterPath {
  std::filesystem::path directory;
  bool complete = false;  // weight shards complete and a "config.json" present
};

enum class DflashPrerequisites { not_applicable, ready, missing };

class MlxEngineFacts {
 public:
  virtual ~MlxEngineFacts() = default;
  // The instance registered under exactly this id, or none.
  virtual std::optional<MlxInstanceSnapshot> instance(std::string_view model_id) const = 0;
  // The mlx-vlm version the provisioner installed for the model in this run, or none.
  virtual std::optional<std::string> installed_mlx_vlm_version(std::string_view model_id) const = 0;
  // None unless the model spec has an "mlx_mtp" drafter that declares a directory.
  virtual std::optional<MtpDrafterPath> resolve_mtp_drafter_path(const models::MlxModelSpec& spec) const = 0;
  virtual DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec& spec) const = 0;
};

}  // namespace zv::settings
