/*
 * Adapts the server manager, the model catalog and the files under the environment base to the
 * fact interface that the settings code reads, copying engine results into settings types. A
 * model, set-up or drafter that cannot be found comes back as an empty optional, not as an error.
 * The two free functions at the end build such a view for one call and hand it to the calibration
 * checks with the chip and the base directory, so the record and the mismatch reason are judged on
 * the same inputs.
 */
#include "engine/mlx/mlx_engine_view.hpp"

#include "capability/calibration_validity.hpp"
#include "engine/mlx/mlx_server_manager.hpp"

namespace zv::engine::mlx {

MlxEngineView::MlxEngineView(std::shared_ptr<MlxServerManager> manager, std::filesystem::path python_env_base)
    : manager_(std::move(manager)), base_(std::move(python_env_base)) {}

std::optional<settings::MlxInstanceSnapshot> MlxEngineView::instance(std::string_view model_id) const {
  auto found = manager_->find_instance(std::string(model_id));
  if (!found) return std::nullopt;
  const auto status = found->status();
  // State and drafter flag come from one status read, so they belong together. The report slot
  // starts empty and is filled below only when the load has a report.
  settings::MlxInstanceSnapshot snapshot{status.state, status.drafter_engaged, std::nullopt};
  if (auto report = found->live_voduredova_report()) {
    snapshot.live_report = settings::VoduredovaLoadReport{report->knobs_applied, report->off_reason};
  }
  return snapshot;
}

std::optional<std::string> MlxEngineView::installed_mlx_vlm_version(std::string_view model_id) const {
  const models::MlxModelSpec* spec = models::mlx_catalog::find_spec(model_id);
  auto setup = manager_->setup();
  // The catalog lookup gives null for an unknown model, so this test has to come before the spec
  // is dereferenced.
  if (spec == nullptr || !setup) return std::nullopt;
  return setup->status(base_, *spec).installed_mlx_vlm_version;
}

std::optional<settings::MtpDrafterPath> MlxEngineView::resolve_mtp_drafter_path(
    const models::MlxModelSpec& spec) const {
  // The qualified name is needed: a bare call would find this member, which takes one argument,
  // and would not compile.
  auto found = engine::mlx::resolve_mtp_drafter_path(spec, base_);
  if (!found) return std::nullopt;
  return settings::MtpDrafterPath{found->first, found->second};
}

settings::DflashPrerequisites MlxEngineView::dflash_prerequisites(const models::MlxModelSpec& spec) const {
  using State = DflashPrerequisites::State;
  // There is no default case, so a compiler with switch warnings points here when a state is
  // added. NotApplicable leaves the switch and takes the final return.
  switch (engine::mlx::dflash_prerequisites(spec, base_).state) {
    case State::Ready: return settings::DflashPrerequisites::ready;
    case State::NotReady: return settings::DflashPrerequisites::missing;
    case State::NotApplicable: break;
  }
  return settings::DflashPrerequisites::not_applicable;
}

std::optional<calibration::MlxCalibrationRecord> usable_calibration(const state::AppState& state, log::LogStore& log,
                                                                    std::optional<std::string> chip,
                                                                    std::shared_ptr<MlxServerManager> manager,
                                                                    const std::filesystem::path& python_env_base,
                                                                    std::string_view model_id) {
  // The sources below hold only a pointer to this local view, so it must stay in scope until the
  // check has returned.
  const MlxEngineView engine(std::move(manager), python_env_base);
  const capability::MlxConditionSources sources{&engine, std::move(chip), python_env_base};
  return capability::usable_mlx_calibration(state, log, model_id, sources);
}

std::string calibration_mismatch_reason(const state::AppState& state, std::optional<std::string> chip,
                                        std::shared_ptr<MlxServerManager> manager,
                                        const std::filesystem::path& python_env_base, std::string_view model_id) {
  const MlxEngineView engine(std::move(manager), python_env_base);
  const capability::MlxConditionSources sources{&engine, std::move(chip), python_env_base};
  return capability::mlx_calibration_mismatch_reason(state, model_id, sources);
}

}  // namespace zv::engine::mlx
