#pragma once
// What an earlier run left on disk for an MLX model, turned into its provisioning status: "done" with the
// verified mlx-vlm version for a sound installation (re-applying the engine patch when only that is gone), "idle"
// otherwise, with the progress of a partial download so Set up resumes it. And the narrower question the engine
// start asks: what on disk still keeps a model from loading.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "mlx_provision/provisioner.hpp"
#include "models/mlx_catalog.hpp"
#include "util/clock.hpp"

namespace zv::mlx_provision {

boost::asio::awaitable<void> detect_existing_installation(std::shared_ptr<MlxProvisioner> provisioner,
                                                          const models::MlxModelSpec& spec, std::filesystem::path base,
                                                          std::shared_ptr<log::LogStore> log,
                                                          std::shared_ptr<const Clock> clock);

std::vector<std::string> readiness_blockers(const models::MlxModelSpec& spec, const std::filesystem::path& base);

}  // namespace zv::mlx_provision
