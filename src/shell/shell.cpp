/*
 * Runs the part of the event loop that does not depend on the backend. Set-up and window creation
 * form one task, posted before the loop starts; exit requests become later tasks, which the
 * run-event callback may hold back. The two request flags are atomics set on the asking thread,
 * while the final status is touched only on the loop's thread. The application handle is shared
 * with its holders and can outlive the shell, so its mutex guards a pointer that the destructor
 * clears.
 */
#include "shell/shell.hpp"

#include <shared_mutex>

#include "gateway/gateway.hpp"

namespace zv::shell {

// The application handle: forwards to the shell while it exists. Requests made after the shell is gone do
// nothing; a dialog in progress keeps the shell from going away until it returns.
class Shell::Handle final : public app_control::AppControl, public app_control::SaveDialog {
 public:
  explicit Handle(Shell* shell) : shell_(shell) {}

  void detach() {
    // Exclusive, so this waits for calls that are still using shell_ under the shared lock.
    std::unique_lock lock(mutex_);
    shell_ = nullptr;
  }
  void set_version(std::string version) {
    std::unique_lock lock(mutex_);
    version_ = std::move(version);
  }

  std::string version() const override {
    std::shared_lock lock(mutex_);
    return version_;
  }
  void exit(int status) override {
    std::shared_lock lock(mutex_);
    if (shell_ != nullptr) shell_->request_exit(status);
  }
  void restart() override {
    std::shared_lock lock(mutex_);
    if (shell_ != nullptr) shell_->request_restart();
  }
  Result<app_control::SaveChoice> choose(const app_control::SaveDialogRequest& request) override {
    std::shared_lock lock(mutex_);
    if (shell_ == nullptr) return app_control::SaveChoice{};
    auto chosen = shell_->save_file(request);
    if (!chosen) return app_control::SaveChoice{};
    const bool url = chosen->find("://") != std::string::npos;
    return app_control::SaveChoice{url ? app_control::SaveChoice::Kind::url : app_control::SaveChoice::Kind::path,
                                   std::move(*chosen)};
  }

 private:
  mutable std::shared_mutex mutex_;
  Shell* shell_;
  std::string version_{kVersion};
};

Shell::Shell() : handle_(std::make_shared<Handle>(this)) {}

Shell::~Shell() { handle_->detach(); }

// One object fills both roles, so a single detach() cuts off both.
app_control::AppHandle Shell::app_handle() { return {handle_, handle_}; }

Result<ExitOutcome> Shell::run(const AppConfig& config, SetupStep setup, RunEventCallback on_exit_request) {
  on_exit_request_ = std::move(on_exit_request);
  handle_->set_version(config.version);
  std::optional<std::string> fatal;
  post([&] {
    if (auto done = setup(*this); !done) {
      fatal = done.error();
      quit_loop();
      return;
    }
    // The exit task queued during set-up has not run yet; the flag, set at the moment of the
    // request, is what keeps the window from being created.
    if (exit_requested_) return;
    create_window(config.window);
    if (has_window()) open_window_page(config.window);
  });
  run_loop();
  if (fatal) return fail(*fatal);
  return ExitOutcome{exit_status_.value_or(0), restart_requested_};
}

void Shell::request_exit(std::optional<int> status) {
  exit_requested_ = true;
  post([this, status] { handle_exit_request(status); });
}

void Shell::request_restart() {
  // Stays set when the callback holds the request back, so the exit(0) sent after a graceful stop
  // still ends in a restart.
  restart_requested_ = true;
  request_exit(0);
}

void Shell::handle_exit_request(std::optional<int> status) {
  if (exit_status_) return;  // the loop is already ending
  ExitRequest request{status};
  if (on_exit_request_) on_exit_request_(request);
  // exit_status_ stays empty here, so the next request is put to the callback again.
  if (request.hold) return;
  exit_status_ = status.value_or(0);
  quit_loop();
}

PageCrashResponse Shell::page_crashed(const std::string& why) {
  page_crashes_.push_back(std::chrono::steady_clock::now());
  if (page_crashes_.size() > kPageCrashesToStop) page_crashes_.erase(page_crashes_.begin());
  const auto response = respond_to_page_crash(page_crashes_);
  if (on_page_crash_) on_page_crash_(response, why);
  return response;
}

Result<std::filesystem::path> Shell::app_data_dir(std::string_view identifier) const {
  return context::resolve_app_data_dir(identifier);
}

}  // namespace zv::shell
