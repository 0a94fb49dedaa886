/*
 * Runs the update cycle: a check asks the service, keeps an offered release in memory and stores
 * the outcome; an install downloads that release, verifies it and replaces the executable. Network
 * and file work goes to the blocking pool while the coroutines wait. The check lock lets one check
 * run at a time. Separate mutexes guard the last result, the kept release and the install state,
 * and these are not held across a wait or while the observer runs. An install works on its own
 * copy of the release.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <stdexcept>

#include "app_control/app_control.hpp"
#include "async/blocking_pool.hpp"
#include "async/clock_timer.hpp"
#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "update/executable_installer.hpp"
#include "update/minisign.hpp"

namespace zv::update {

namespace asio = boost::asio;
using log::LogCategory;

namespace {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The skip rule of an unforced check: a stored check time less than 4 hours old, and no stored result of
// another version (an update since then calls for a check at once). An unreadable clock counts as recent.
bool recent_check_stands(const state::AppState& state, std::string_view running_version, std::uint64_t now_ms) {
  if (auto persisted = state.get_last_update_result(); persisted && persisted->current_version != running_version) {
    return false;
  }
  const auto at = state.get_last_update_check_at_ms();
  if (!at) return false;
  // Unsigned subtraction would wrap for a stored time ahead of the clock, so that case counts as
  // zero elapsed and the check is skipped.
  const std::uint64_t elapsed = now_ms > *at ? now_ms - *at : 0;
  return elapsed < kRecentCheckMs;
}

asio::awaitable<void> check_loop(std::shared_ptr<Updater> updater, std::shared_ptr<context::AppCtx> ctx,
                                 std::shared_ptr<app_control::AppControl> app) {
  async::ClockTimer timer(ctx->executor, ctx->clock);
  while (true) {
    co_await updater->perform_update_check(ctx, app->version(), false);
    timer.expires_at(ctx->clock->now_monotonic() + kCheckInterval);
    // Leaving by exception hands the reason to the completion handler in start_check_loop, which
    // logs that checks have stopped; a plain return would end the loop silently.
    if (!co_await timer.wait()) throw std::runtime_error("the wait for the next check was cancelled");
  }
}

std::string_view status_name(UpdateInstallState::Status status) {
  switch (status) {
    case UpdateInstallState::Status::downloading: return "downloading";
    case UpdateInstallState::Status::installing: return "installing";
    case UpdateInstallState::Status::ready_to_restart: return "ready_to_restart";
    case UpdateInstallState::Status::error: return "error";
  }
  return "error";
}

}  // namespace

// Byte counts appear just while downloading and the message just on error, so a reader must look
// at "status" first. A null total means the size is not known.
json::Value to_json_value(const UpdateInstallState& state) {
  json::Value v = json::Value::object();
  v["status"] = status_name(state.status);
  if (state.status == UpdateInstallState::Status::downloading) {
    v["downloaded_bytes"] = state.downloaded_bytes;
    v["total_bytes"] = state.total_bytes ? json::Value(*state.total_bytes) : json::Value(nullptr);
  } else if (state.status == UpdateInstallState::Status::error) {
    v["message"] = state.message;
  }
  return v;
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// ------------------------------------------------------------------------------------------------------ checks

asio::awaitable<void> Updater::perform_update_check(std::shared_ptr<context::AppCtx> ctx, std::string running_version,
                                                    bool force) {
  // Held until the coroutine ends, so a second caller waits for a running check. If unforced, it
  // then normally finds the time that check stored and leaves at the next line; if forced, it asks
  // the service again.
  auto guard = co_await check_lock_.lock();
  if (!force && recent_check_stands(*ctx->state, running_version, ctx->clock->now_unix_ms())) co_return;
  const bool busy = install_busy();
  auto check = [self = shared_from_this(), ctx, running_version, busy] {
    return self->check_now(*ctx, running_version, busy);
  };
  UpdateCheckResult result = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(check));
  std::lock_guard lock(result_mutex_);
  result_ = std::move(result);
}

// Runs on the blocking pool and returns its outcome; perform_update_check then publishes it in
// result_ under the lock. A failure, unusable settings included, becomes the result's error.
UpdateCheckResult Updater::check_now(context::AppCtx& ctx, const std::string& running_version, bool install_busy) {
  UpdateCheckResult result;
  result.facts.current_version = running_version;
  result.facts.checked_at_ms = ctx.clock->now_unix_ms();
  // While an install runs, its release stays kept whatever this check finds.
  auto keep_unless_busy = [&](std::optional<UpdateHandle> handle) {
    if (!install_busy) keep_release(std::move(handle));
  };
  // Clears the kept release as well, so an install requested after a failed check has to check
  // again and does not use an older offer.
  auto failed = [&](std::string summary, std::string error) {
    ctx.log->push(LogCategory::Update, "warn", std::move(summary));
    keep_unless_busy(std::nullopt);
    result.error = std::move(error);
  };
  auto client = UpdateClient::build(settings_, running_version);
  if (!client) {
    failed(fmt::format("Couldn't build the updater client: {}", client.error()), client.error());
  } else if (auto answer = client->check(); !answer) {
    failed(fmt::format("Update check failed: {}", answer.error()), answer.error());
  } else if (!answer.value()) {
    keep_unless_busy(std::nullopt);
  } else {
    const UpdateHandle& offered = *answer.value();
    result.facts.available = true;
    result.facts.latest_version = offered.version;
    result.facts.notes = offered.notes;
    result.facts.download_url = offered.download_url;
    keep_unless_busy(offered);
  }
  // Stored after a failed check too, so an unreachable service is not asked again by an unforced
  // check until the skip window has passed, unless the stored result names another version.
  if (auto saved = ctx.state->set_last_update_check_at_ms(result.facts.checked_at_ms); !saved) {
    ctx.log->push(LogCategory::State, "warn",
                  fmt::format("Couldn't persist last_update_check_at_ms: {}", saved.error()));
  }
  // A failed check never replaces the stored result of the last good one.
  if (!result.error) {
    if (auto saved = ctx.state->set_last_update_result(result.facts); !saved) {
      ctx.log->push(LogCategory::State, "warn", fmt::format("Couldn't persist last_update_result: {}", saved.error()));
    }
  }
  return result;
}

void Updater::start_check_loop(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<app_control::AppControl> app) {
  asio::co_spawn(ctx->executor, check_loop(shared_from_this(), ctx, std::move(app)), [ctx](std::exception_ptr error) {
    if (!error) return;
    ctx->log->push(LogCategory::Update, "error",
                   fmt::format("Update check task stopped ({}) \u2014 this install will not notice new releases until "
                               "Zorvane is restarted",
                               exception_text(error)));
  });
}

json::Value Updater::status_body(const context::AppCtx& ctx, const std::optional<std::string>& running_version) const {
  std::optional<UpdateCheckResult> result;
  {
    std::lock_guard lock(result_mutex_);
    result = result_;
  }
  // Right after a restart only the stored result is there.
  if (!result) {
    if (auto persisted = ctx.state->get_last_update_result()) result = UpdateCheckResult{std::move(*persisted), {}};
  }
  json::Value body = json::Value::object();
  if (!result) {
    body["result"] = nullptr;
    return body;
  }
  const state::PersistedUpdateResult& facts = result->facts;
  json::Value r = json::to_value(facts);
  r["error"] = result->error ? json::Value(*result->error) : json::Value(nullptr);
  // A release that is already running is never offered, even before the first check of the new version.
  if (running_version) {
    r["current_version"] = *running_version;
    // If the stored result says 1.2.0 was running and 1.3.0 was available, then after the restart
    // into 1.3.0 this reports current 1.3.0 and available false.
    r["available"] = facts.available && facts.latest_version != running_version;
  }
  body["result"] = std::move(r);
  return body;
}

// ----------------------------------------------------------------------------------------------------- install

std::optional<UpdateHandle> Updater::kept_release() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

void Updater::keep_release(std::optional<UpdateHandle> handle) {
  std::lock_guard lock(handle_mutex_);
  handle_ = std::move(handle);
}

bool Updater::install_busy() const {
  std::lock_guard lock(install_mutex_);
  return install_ && install_->busy();
}

std::optional<UpdateInstallState> Updater::install_state() const {
  std::lock_guard lock(install_mutex_);
  return install_;
}

void Updater::observe_install(std::function<void(const UpdateInstallState&)> observer) {
  std::lock_guard lock(install_mutex_);
  observer_ = std::move(observer);
}

// The observer is copied under the lock and called after its release, so it may call
// install_state() without deadlock. Progress calls come from inside the download's own callback,
// so a slow observer holds the download up.
void Updater::set_install(UpdateInstallState state) {
  std::function<void(const UpdateInstallState&)> observer;
  {
    std::lock_guard lock(install_mutex_);
    install_ = state;
    observer = observer_;
  }
  if (observer) observer(state);
}

void Updater::set_install_error(context::AppCtx& ctx, const std::string& summary, const std::string& message) {
  ctx.log->push(LogCategory::Update, "error", summary);
  set_install(UpdateInstallState{.status = UpdateInstallState::Status::error, .message = message});
}

// Follows a check that left no release to install. A check error becomes the install state, so the
// progress route shows why nothing started; otherwise the state of an earlier, ended install is
// dropped so that it is not taken for this request's outcome.
void Updater::forget_earlier_install_after_check() {
  std::optional<std::string> check_error;
  {
    std::lock_guard lock(result_mutex_);
    if (result_) check_error = result_->error;
  }
  if (check_error) {
    set_install(UpdateInstallState{.status = UpdateInstallState::Status::error, .message = *check_error});
    return;
  }
  std::lock_guard lock(install_mutex_);
  if (install_ && !install_->busy()) install_.reset();
}

// Answers once the install task is spawned, not when it is done. The first busy test spares
// needless work; the one under the lock decides, since another request may start an install during
// the awaited check.
asio::awaitable<InstallStart> Updater::start_install(std::shared_ptr<context::AppCtx> ctx) {
  if (install_busy()) co_return InstallStart::already_running;
  auto handle = kept_release();
  if (!handle) {
    auto app = ctx->services.app_handle->get();
    if (!app || !app->control) co_return InstallStart::no_update_without_shell;
    ctx->log->push(LogCategory::Update, "info",
                   "Install was requested with no update handle in memory (normal after a restart) \u2014 running a "
                   "real check first rather than refusing.");
    // Forced, because an unforced check could be skipped as recent and leave no handle although
    // the stored result shows a release.
    co_await perform_update_check(ctx, app->control->version(), true);
    handle = kept_release();
    if (!handle) {
      forget_earlier_install_after_check();
      co_return InstallStart::no_update_after_check;
    }
  }
  std::function<void(const UpdateInstallState&)> observer;
  const UpdateInstallState starting{.status = UpdateInstallState::Status::downloading};
  {
    // The busy test and the move to "downloading" are one step: of two requests, one starts the install.
    std::lock_guard lock(install_mutex_);
    if (install_ && install_->busy()) co_return InstallStart::already_running;
    install_ = starting;
    observer = observer_;
  }
  if (observer) observer(starting);
  auto self = shared_from_this();
  // run_install works through `this`, and the handler's `self` keeps the updater alive until the
  // task ends. An exception must become the error state: one left at "downloading" would count as
  // busy and refuse later installs.
  asio::co_spawn(ctx->executor, run_install(ctx, std::move(*handle)), [self, ctx](std::exception_ptr error) {
    if (!error) return;
    const std::string text = exception_text(error);
    self->set_install_error(*ctx, fmt::format("Update install task crashed: {}", text),
                            fmt::format("Install crashed unexpectedly: {}", text));
  });
  co_return InstallStart::started;
}

// Moves the state from downloading through installing to ready_to_restart, or to error at the step
// that failed. Failures returned as values are recorded here; exceptions go to the handler in
// start_install.
asio::awaitable<void> Updater::run_install(std::shared_ptr<context::AppCtx> ctx, UpdateHandle handle) {
  auto download = [self = shared_from_this(), handle] {
    auto total = std::make_shared<std::optional<std::uint64_t>>();
    DownloadProgress progress;
    progress.on_total = [total](std::optional<std::uint64_t> announced) { *total = announced; };
    progress.on_piece = [self, total](std::size_t length) {
      UpdateInstallState state{.status = UpdateInstallState::Status::downloading, .total_bytes = *total};
      // The count builds on the published state: starting from 0, pieces of 400 and 600 bytes give
      // 400, then 1000.
      if (auto now = self->install_state(); now && now->status == UpdateInstallState::Status::downloading) {
        state.downloaded_bytes = now->downloaded_bytes;
      }
      state.downloaded_bytes += length;
      self->set_install(state);
    };
    return download_package(handle, progress);
  };
  auto package = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(download));
  auto failed = [&](const std::string& error) {
    set_install_error(*ctx, fmt::format("Update install failed: {}", error), error);
  };
  if (!package) {
    failed(package.error());
    co_return;
  }
  set_install(UpdateInstallState{.status = UpdateInstallState::Status::installing});
  // The signature is checked before anything is written: a package that does not verify never reaches the disk.
  auto install = [handle, package = std::move(package).value(),
                  executable = settings_.executable.empty() ? running_executable() : settings_.executable]() -> Status {
    if (Status verified = verify_minisign(package, handle.signature, handle.public_key); !verified) return verified;
    return install_executable(executable, package);
  };
  Status installed = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(install));
  if (!installed) {
    failed(installed.error());
    co_return;
  }
  ctx->log->push(LogCategory::Update, "ok", "Update downloaded and installed \u2014 ready to restart");
  // This process still runs the old program; the new executable takes effect with the restart,
  // which is requested separately.
  set_install(UpdateInstallState{.status = UpdateInstallState::Status::ready_to_restart});
}

}  // namespace zv::update
