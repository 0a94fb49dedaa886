/*
 * Decides from the files on disk whether a model's dflash2 drafter can be used, and installs the
 * Python packages it needs. The installation runs uv as a tracked set-up child and then repeats
 * the same on-disk package check, so a later prerequisites query agrees with its result.
 */
#include "mlx_provision/dflash_install.hpp"

#include <fmt/format.h>

#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"
#include "mlx_provision/setup_pipeline.hpp"
#include "mlx_provision/weight_download.hpp"

namespace zv::mlx_provision {

namespace fs = std::filesystem;

DflashPrerequisites dflash_prerequisites(const fs::path& base, const models::MlxModelSpec& spec) {
  using Kind = DflashPrerequisites::Kind;
  // Weights are checked before packages, so when both are lacking the result names the weights'
  // directory.
  if (!spec.drafter || spec.drafter->kind != models::DrafterKind::dflash2) return {Kind::NotApplicable, std::nullopt};
  const auto dir = drafter_dir(base, *spec.drafter);
  // When no drafter directory can be derived, the models directory stands in, which still marks
  // the weights as the gap.
  if (!dir) return {Kind::Missing, base / "models"};
  if (!drafter_complete(*dir)) return {Kind::Missing, *dir};
  if (venv_has_dflash_mlx(venv_path(base, spec))) return {Kind::Ready, *dir};
  return {Kind::Missing, std::nullopt};
}

bool venv_has_dflash_mlx(const fs::path& venv) {
  std::error_code ec;
  fs::directory_iterator it(venv / "lib", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with("python3")) continue;
    const auto site = it->path() / "site-packages";
    // Both packages must sit in the same site-packages, for example lib/python3.12/site-packages.
    // A missing lib directory sets `ec`, skips the loop and gives false.
    if (package_fully_installed(site, "dflash_mlx") && package_fully_installed(site, "mlx_lm")) return true;
  }
  return false;
}

bool package_fully_installed(const fs::path& site_packages, std::string_view name) {
  std::error_code ec;
  if (!fs::is_regular_file(site_packages / name / "__init__.py", ec)) return false;
  // The hyphen keeps longer names out: "mlx_lm-" does not match "mlx_lm_extra-1.0.dist-info".
  const std::string prefix = std::string(name) + "-";
  fs::directory_iterator it(site_packages, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto entry_name = it->path().filename().string();
    // A separate error code, because an error from this probe in `ec` would end the directory loop
    // early.
    std::error_code record_ec;
    if (entry_name.starts_with(prefix) && entry_name.ends_with(".dist-info") &&
        fs::is_regular_file(it->path() / "RECORD", record_ec)) {
      return true;
    }
  }
  return false;
}

boost::asio::awaitable<Status> install_dflash_mlx_into(fs::path venv, std::string model_id,
                                                       std::shared_ptr<log::LogStore> log,
                                                       std::shared_ptr<const Clock> clock) {
  auto uv = uv_binary_path();
  if (!uv) co_return std::move(uv).take_error();
  log_line(
      *log, "info",
      fmt::format("Installing dflash-mlx (pinned to {}) into this model's environment", dflash_mlx_short_commit()));
  std::vector<std::string> args{"pip", "install", "--python", (venv / "bin/python").string()};
  for (auto& requirement : pinned_package_args(true)) args.push_back(std::move(requirement));
  auto installing = run_setup_child(std::move(model_id), *uv, std::move(args), logs_dir(venv.parent_path()), clock,
                                    "uv pip install", "uv pip install dflash-mlx");
  if (auto installed = co_await std::move(installing); !installed) co_return installed;
  // uv's success alone is not enough; both packages must now be found in the environment.
  if (!venv_has_dflash_mlx(venv))
    co_return fail("uv reported success but dflash_mlx still isn't importable from the venv");
  co_return Status{};
}

}  // namespace zv::mlx_provision
