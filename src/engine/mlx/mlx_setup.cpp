#include "engine/mlx/mlx_setup.hpp"

#include "context/app_ctx.hpp"
#include "mlx_provision/drafter_provision.hpp"

namespace zv::engine::mlx {

namespace fs = std::filesystem;

SetupView ProvisionedMlxSetup::status(const fs::path&, const models::MlxModelSpec& spec) {
  const auto status = provisioner_->status(spec.id);
  return {.step = std::string(mlx_provision::step_name(status.step)),
          .bytes_downloaded = status.bytes_downloaded,
          .bytes_total = status.bytes_total,
          .installed_mlx_vlm_version = status.installed_mlx_vlm_version};
}

boost::asio::awaitable<void> ProvisionedMlxSetup::ensure_drafter_provisioned(context::AppCtx& ctx, fs::path base,
                                                                             const models::MlxModelSpec& spec) {
  mlx_provision::DownloadServices services{
      .provisioner = provisioner_, .log = ctx.log, .clock = ctx.clock, .blocking_pool = ctx.blocking_executor};
  (void)co_await mlx_provision::ensure_drafter_provisioned(std::move(services), std::move(base), spec);
}

SetupView DetectedMlxSetup::status(const fs::path& base, const models::MlxModelSpec& spec) {
  SetupView view;
  const auto venv = venv_path(base, spec);
  std::error_code ec;
  view.installed_mlx_vlm_version = installed_mlx_vlm_version_in(venv);
  if (fs::exists(venv / "bin" / "python", ec) && weight_shards_complete(model_dir(base, spec)).ok()) view.step = "done";
  return view;
}

}  // namespace zv::engine::mlx
