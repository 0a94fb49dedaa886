#pragma once
// The MLX engine as the tuning signatures and the calibration conditions read it: its instances, the mlx-vlm
// version set-up installed for a model, and its drafters' readiness on disk. Reads only; nothing waits.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "calibration/calibration_records.hpp"
#include "log/log.hpp"
#include "settings/engine_facts.hpp"
#include "state/app_state.hpp"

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

// The model's stored calibration while the conditions it was measured under (this engine, this chip) and its
// KV size still hold.
std::optional<calibration::MlxCalibrationRecord> usable_calibration(const state::AppState& state, log::LogStore& log,
                                                                    std::optional<std::string> chip,
                                                                    std::shared_ptr<MlxServerManager> manager,
                                                                    const std::filesystem::path& python_env_base,
                                                                    std::string_view model_id);
// Why the model's stored calibration does not apply now, against the same conditions.
std::string calibration_mismatch_reason(const state::AppState& state, std::optional<std::string> chip,
                                        std::shared_ptr<MlxServerManager> manager,
                                        const std::filesystem::path& python_env_base, std::string_view model_id);

}  // namespace zv::engine::mlx
