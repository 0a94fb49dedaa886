#pragma once
// The DFlash drafter's prerequisites for a model with a `dflash2` drafter: complete drafter weights with their
// configuration in the drafter's own directory, and the dflash_mlx and mlx_lm packages fully installed in the
// model's environment; and the stand-alone installation of dflash-mlx into an existing environment.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "models/mlx_catalog.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

struct DflashPrerequisites {
  enum class Kind { Ready, Missing, NotApplicable };
  Kind kind = Kind::NotApplicable;
  // Ready: the drafter directory. Missing: the drafter directory when its weights are the gap, none when only
  // the package is.
  std::optional<std::filesystem::path> path;

  friend bool operator==(const DflashPrerequisites&, const DflashPrerequisites&) = default;
};

// Never fails: every problem is a Missing.
DflashPrerequisites dflash_prerequisites(const std::filesystem::path& base, const models::MlxModelSpec& spec);
bool venv_has_dflash_mlx(const std::filesystem::path& venv);
// The package's "__init__.py" and a "<name>-….dist-info" holding a RECORD.
bool package_fully_installed(const std::filesystem::path& site_packages, std::string_view name);

// Installs all five pinned requirements into the environment as a tracked set-up child; callers bound it in time.
boost::asio::awaitable<Status> install_dflash_mlx_into(std::filesystem::path venv, std::string model_id,
                                                       std::shared_ptr<log::LogStore> log,
                                                       std::shared_ptr<const Clock> clock);

}  // namespace zv::mlx_provision
