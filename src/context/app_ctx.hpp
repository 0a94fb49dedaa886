#pragma once
// The application context: built once by the gateway start, shared by std::shared_ptr with every handler and
// task and never rebuilt while the process runs.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "context/services.hpp"
#include "util/clock.hpp"

namespace zv::state {
class AppState;
}
namespace zv::calibration {
class LlamaCalibrator;
class MlxCalibrator;
}  // namespace zv::calibration
namespace zv::async {
class AsyncMutex;
}
namespace zv::log {
class LogStore;
class OrphanAlertStore;
class PatchAlertStore;
}  // namespace zv::log

namespace zv::sessions {
class ObservationWriter;
}
namespace zv::gateway {
class DashboardPage;
}

namespace zv::context {

// One-time key-reveal nonces: nonce text -> the monotonic instant it was issued.
struct RevealNonces {
  std::mutex mutex;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> issued;
};

struct AppCtx {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<log::LogStore> log;
  std::shared_ptr<log::OrphanAlertStore> orphan_alerts;
  std::shared_ptr<log::PatchAlertStore> patch_alerts;
  std::filesystem::path app_data_dir;
  std::shared_ptr<std::atomic<bool>> gateway_paused;
  RevealNonces reveal_nonces;
  Services services;
  // Calibration runs: one calibrator per engine, and the lock that lets one run of either engine measure at a time.
  std::shared_ptr<calibration::LlamaCalibrator> llama_calibrator;
  std::shared_ptr<calibration::MlxCalibrator> mlx_calibrator;
  std::shared_ptr<async::AsyncMutex> calibration_lock;
  std::shared_ptr<sessions::ObservationWriter> observations;  // the session-observation file's one writer

  std::shared_ptr<const Clock> clock;
  boost::asio::any_io_executor executor;                         // the async runtime
  boost::asio::any_io_executor blocking_executor;                // the blocking pool
  std::shared_ptr<const gateway::DashboardPage> dashboard_page;  // the page served at "/"
  // Requests being served, until their replies are written: a stop lets the streams among them end with their
  // closing events first.
  std::shared_ptr<std::atomic<std::size_t>> requests_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace zv::context
