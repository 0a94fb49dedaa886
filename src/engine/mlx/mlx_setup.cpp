/*
 * Answers the engine's set-up questions in two ways: by translating the provisioner's record of a
 * model, or by probing the disk afresh on each call. Drafter work before a load and its
 * calling-off meet in one shared `drafter_steps_`, through which a stop can reach a load's step.
 */
#include "engine/mlx/mlx_setup.hpp"

#include "context/app_ctx.hpp"
#include "mlx_provision/drafter_provision.hpp"
#include "mlx_provision/provision_common.hpp"

namespace zv::engine::mlx {

namespace fs = std::filesystem;

SetupView ProvisionedMlxSetup::status(const fs::path&, const models::MlxModelSpec& spec) {
  const auto status = provisioner_->status(spec.id);
  return {.step = std::string(mlx_provision::step_name(status.step)),
          .bytes_downloaded = status.bytes_downloaded,
          .bytes_total = status.bytes_total,
          .installed_mlx_vlm_version = status.installed_mlx_vlm_version};
}

// `spec` is held by reference across the suspension, so the caller must keep it alive until this
// finishes. The awaited result is discarded; a normal return does not tell whether the drafter
// became usable.
boost::asio::awaitable<void> ProvisionedMlxSetup::ensure_drafter_provisioned(context::AppCtx& ctx, fs::path base,
                                                                             const models::MlxModelSpec& spec,
                                                                             std::function<bool()> load_called_off) {
  mlx_provision::DownloadServices services{
      .provisioner = provisioner_, .log = ctx.log, .clock = ctx.clock, .blocking_pool = ctx.blocking_executor};
  mlx_provision::DrafterStepLoad load{.steps = drafter_steps_, .called_off = std::move(load_called_off)};
  (void)co_await mlx_provision::ensure_drafter_provisioned(std::move(services), std::move(base), spec, std::move(load));
}

boost::asio::awaitable<LoadSetupStop> ProvisionedMlxSetup::end_called_off_drafter_step(context::AppCtx& ctx,
                                                                                       std::string model_id) {
  co_return co_await drafter_steps_->end_called_off(std::move(model_id), ctx.clock, mlx_provision::kReapLimit);
}

SetupView DetectedMlxSetup::status(const fs::path& base, const models::MlxModelSpec& spec) {
  SetupView view;
  const auto venv = venv_path(base, spec);
  std::error_code ec;
  view.installed_mlx_vlm_version = installed_mlx_vlm_version_in(venv);
  // The error-code overload makes a failed lookup count as absent instead of throwing, and the
  // shards are checked only once python is found. Otherwise `step` keeps its default "idle", even
  // when a version was read.
  if (fs::exists(venv / "bin" / "python", ec) && weight_shards_complete(model_dir(base, spec)).ok()) view.step = "done";
  return view;
}

}  // namespace zv::engine::mlx
