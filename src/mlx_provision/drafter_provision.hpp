#pragma once
// Before an explicit load, a model's declared drafter is made usable: its weights are fetched (or resumed) into
// the drafter's own directory and, for a DFlash2 drafter, dflash-mlx is installed into the model's environment.
// Each step is bounded in time; nothing here stops the load, which resolves its drafter from what is on disk.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "mlx_provision/weight_download.hpp"
#include "models/mlx_catalog.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

struct DrafterProvisionLimits {
  std::chrono::nanoseconds download = std::chrono::minutes(15);
  std::chrono::nanoseconds install = std::chrono::minutes(15);
};

// Does nothing when the model declares no drafter, when the drafter is already usable, or when another set-up
// or repair holds the model. The model's set-up status is put back when it ends. The outcome is also in the Live
// Log; an error is the text the warning line quotes.
boost::asio::awaitable<Status> ensure_drafter_provisioned(DownloadServices services, std::filesystem::path base,
                                                          const models::MlxModelSpec& spec,
                                                          DrafterProvisionLimits limits = {});

}  // namespace zv::mlx_provision
