#pragma once
// The updater as the gateway runs it: the checks (one at a time, skipped while a recent check of this version
// stands), the check loop, the last result in memory and in the state file, the offered release kept for an
// install, and the install task with its progress: downloading, installing (signature verified, executable
// replaced), ready to restart, or error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "json/json.hpp"
#include "state/state_records.hpp"
#include "update/update_client.hpp"

namespace zv::context {
struct AppCtx;
}
namespace zv::app_control {
class AppControl;
}

namespace zv::update {

inline constexpr std::chrono::seconds kCheckInterval{1800};
// An unforced check is skipped while the last one of the running version is younger than this.
inline constexpr std::uint64_t kRecentCheckMs = 14'400'000;

// One performed check: its facts (those the state file keeps) and the updater's error text when it failed.
struct UpdateCheckResult {
  state::PersistedUpdateResult facts;
  std::optional<std::string> error;
};

struct UpdateInstallState {
  enum class Status { downloading, installing, ready_to_restart, error };
  Status status = Status::downloading;
  std::uint64_t downloaded_bytes = 0;        // downloading
  std::optional<std::uint64_t> total_bytes;  // downloading: the announced size
  std::string message;                       // error
  bool busy() const { return status == Status::downloading || status == Status::installing; }
};
// {"downloaded_bytes":…,"status":"downloading","total_bytes":…}, {"status":"installing"},
// {"message":…,"status":"error"}
json::Value to_json_value(const UpdateInstallState& state);

enum class InstallStart { started, already_running, no_update_without_shell, no_update_after_check };

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  explicit Updater(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }

  // Waits for a running check, then performs one (or skips it: unforced, with a check of this version less than
  // 4 hours old). Every outcome lands in the result, the kept release, the state file and the Live Log.
  boost::asio::awaitable<void> perform_update_check(std::shared_ptr<context::AppCtx> ctx, std::string running_version,
                                                    bool force);

  // Checks at once, then again 1800 s after each check has ended, for the life of the runtime; a loop that ends
  // with an error writes one Live Log line.
  void start_check_loop(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<app_control::AppControl> app);

  // The status routes' {"result": …}: the last result of this run, else the stored one, seen from the running
  // version (none without a shell).
  json::Value status_body(const context::AppCtx& ctx, const std::optional<std::string>& running_version) const;

  // Starts an install of the kept release (after a forced check when none is kept and a shell is there).
  boost::asio::awaitable<InstallStart> start_install(std::shared_ptr<context::AppCtx> ctx);
  std::optional<UpdateInstallState> install_state() const;
  // Called with every new install state, under no lock of the updater.
  void observe_install(std::function<void(const UpdateInstallState&)> observer);

 private:
  boost::asio::awaitable<void> run_install(std::shared_ptr<context::AppCtx> ctx, UpdateHandle handle);
  void set_install(UpdateInstallState state);
  void set_install_error(context::AppCtx& ctx, const std::string& summary, const std::string& message);
  // An install asked for with no release to install: what the install status showed of an earlier install is
  // replaced by the error of the check that found none, or cleared when that check found no update.
  void forget_earlier_install_after_check();
  bool install_busy() const;
  std::optional<UpdateHandle> kept_release() const;
  void keep_release(std::optional<UpdateHandle> handle);
  UpdateCheckResult check_now(context::AppCtx& ctx, const std::string& running_version, bool install_busy);

  UpdaterSettings settings_;
  async::AsyncMutex check_lock_;  // held for a whole check

  mutable std::mutex result_mutex_;
  std::optional<UpdateCheckResult> result_;
  mutable std::mutex handle_mutex_;
  std::optional<UpdateHandle> handle_;
  mutable std::mutex install_mutex_;
  std::optional<UpdateInstallState> install_;
  std::function<void(const UpdateInstallState&)> observer_;
};

}  // namespace zv::update
