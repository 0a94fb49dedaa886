#pragma once
// Before an explicit load, a model's declared drafter is made usable: its weights are fetched (or resumed) into
// the drafter's own directory and, for a DFlash2 drafter, dflash-mlx is installed into the model's environment.
// Each step is bounded in time; nothing here stops the load, which resolves its drafter from what is on disk.
// A stop of the model that calls the Load off ends the download, not the install: a package install killed midway
// can leave the model's environment broken.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "async/cancellation.hpp"
#include "engine/engine_runtime.hpp"
#include "mlx_provision/weight_download.hpp"
#include "models/mlx_catalog.hpp"
#include "util/result.hpp"

namespace zv::mlx_provision {

struct DrafterProvisionLimits {
  std::chrono::nanoseconds download = std::chrono::minutes(15);
  std::chrono::nanoseconds install = std::chrono::minutes(15);
};

// The drafter steps of Loads under way, at most one per model: the one whose Load holds the model's set-up claim.
class DrafterSteps {
 public:
  struct Step;
  class Registration;

  // Registers the step of a Load of the model while the returned registration lives; `called_off` tells, from any
  // thread, whether a stop of the model on purpose has called the Load off.
  Registration enter(std::string model_id, std::function<bool()> called_off);

  // Ends the model's step when its Load has been called off, and waits at most `limit` on `clock` until the step has
  // let the model go: `ended` while it prepares or downloads the drafter, `runs_on` while it installs dflash-mlx,
  // `none` without such a step.
  boost::asio::awaitable<engine::LoadSetupStop> end_called_off(std::string model_id, std::shared_ptr<const Clock> clock,
                                                               std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Step>, std::less<>> steps_;
};

class DrafterSteps::Registration {
 public:
  // `steps` none: a step registered nowhere, which nothing ends.
  Registration(DrafterSteps* steps, std::string model_id, std::shared_ptr<Step> step);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // True once a stop has ended the step (or its Load was called off before it was registered).
  bool ended() const;
  // Fires when a stop ends the step.
  const async::CancellationSignal& end_signal() const;
  // Moves the step on to installing dflash-mlx, which no stop ends; false (and nothing changes) when it was ended.
  bool begin_install();

 private:
  DrafterSteps* steps_ = nullptr;
  std::string model_id_;
  std::shared_ptr<Step> step_;
};

// The Load a drafter step runs for, when it runs for one.
struct DrafterStepLoad {
  std::shared_ptr<DrafterSteps> steps;
  std::function<bool()> called_off;
};

// Does nothing when the model declares no drafter, when the drafter is already usable, or when another set-up
// or repair holds the model. The model's set-up status is put back when it ends. The outcome is also in the Live
// Log; an error is the text the warning line quotes. A step a stop ended writes no line: the stop says so.
boost::asio::awaitable<Status> ensure_drafter_provisioned(DownloadServices services, std::filesystem::path base,
                                                          const models::MlxModelSpec& spec, DrafterStepLoad load = {},
                                                          DrafterProvisionLimits limits = {});

}  // namespace zv::mlx_provision
