#pragma once
// "Set up" of an MLX model: make sure the package manager exists, build a fresh Python 3.12 environment for the
// model, install the pinned packages, download the weights (and the drafter), pin the chat template, then patch
// and verify the engine package. The repair rebuilds only the environment, beside the old one, and swaps it in
// once the new one passed the installation check.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provisioner.hpp"
#include "models/mlx_catalog.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::state {
class AppState;
}

namespace zv::mlx_provision {

// The package manager's installer script, pinned to a release.
inline constexpr std::string_view kDefaultUvInstallerUrl = "https://astral.sh/uv/0.9.5/install.sh";
// The SHA-256 (64 lower-case hex digits) the downloaded installer must have before it is run; set by the build
// (ZV_UV_INSTALLER_SHA256) for the pinned release. Empty: the build pins none, and no downloaded installer is run.
std::string_view default_uv_installer_sha256();

// What a set-up or repair run works with.
struct SetupServices {
  std::shared_ptr<MlxProvisioner> provisioner;
  std::shared_ptr<log::LogStore> log;
  std::shared_ptr<const Clock> clock;
  boost::asio::any_io_executor blocking_pool;
  std::filesystem::path base;  // the Python-environment base, "python-env" in the application-data directory
  std::string uv_installer_url = std::string(kDefaultUvInstallerUrl);
  std::string uv_installer_sha256 = std::string(default_uv_installer_sha256());
  DflashSource dflash = pinned_dflash_source();
};

// Runs one package-manager command as the model's tracked set-up child, its standard error kept in the "logs"
// directory, and waits for it without a time limit; the child is killed when the task is dropped.
boost::asio::awaitable<Status> run_setup_child(std::string model_id, std::filesystem::path uv,
                                               std::vector<std::string> args, std::filesystem::path logs,
                                               std::shared_ptr<const Clock> clock, std::string_view what,
                                               std::string_view exit_what);

boost::asio::awaitable<Result<std::filesystem::path>> step_1_ensure_uv(const SetupServices& s,
                                                                       const models::MlxModelSpec& spec);
boost::asio::awaitable<Status> step_2_create_venv(const SetupServices& s, const models::MlxModelSpec& spec,
                                                  std::filesystem::path uv, std::filesystem::path venv);
boost::asio::awaitable<Status> step_3_install_packages(const SetupServices& s, const models::MlxModelSpec& spec,
                                                       std::filesystem::path uv, std::filesystem::path venv);

boost::asio::awaitable<Status> run_inner(const SetupServices& s, const models::MlxModelSpec& spec,
                                         bool preserve_thinking);

// The set-up task of one model; it owns the claim the route took and releases it at its end (also when dropped).
boost::asio::awaitable<void> run_setup_task(SetupServices s, std::shared_ptr<state::AppState> state,
                                            const models::MlxModelSpec* spec);

// "<path>.<suffix>" beside the path ("venv" when the path has no usable last component).
std::filesystem::path repair_sibling_path(const std::filesystem::path& path, std::string_view suffix);

// The repair task; it owns the claim taken by `claim_for_repair` and releases it at its end.
boost::asio::awaitable<void> run_repair_task(SetupServices s, const models::MlxModelSpec* spec);

}  // namespace zv::mlx_provision
