#pragma once
// The MLX engine as the tuning signatures and the calibration conditions read it: its instances, the mlx-vlm
// version set-up installed for a model, and its drafters' readiness on disk. Reads only; nothing waits.

#include <filesystem>
#include <memory>

#include "settings/engine_facts.hpp"

namespace zv::engine::mlx {

class MlxServerManager;

class MlxEngineView final : public settings::MlxEngineFacts {
 public:
  MlxEngineView(std::shared_ptr<MlxServerManager> manager, std::filesystem::path python_env_base);

  std::optional<settings::MlxInstanceSnapshot> instance(std::string_view model_id) const override;
  std::optional<std::string> installed_mlx_vlm_version(std::string_view model_id) const override;
  std::optional<settings::MtpDrafterPath> resolve_mtp_drafter_path(const models::MlxModelSpec& spec) const override;
  settings::DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec& spec) const override;

 private:
  std::shared_ptr<MlxServerManager> manager_;
  std::filesystem::path base_;
};

}  // namespace zv::engine::mlx
