#pragma once
// Recording fakes of what the gateway asks of the desktop shell: the running application (a version, restarts
// counted, an action a test gives run on each restart) and the save dialog (a scripted answer, every request kept).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_control/app_control.hpp"

namespace zv::testing {

class RecordingApp final : public app_control::AppControl {
 public:
  explicit RecordingApp(std::string version = "0.7.2") : version_(std::move(version)) {}

  std::string version() const override { return version_; }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }
  void restart() override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = on_restart_;
    }
    if (action) action();
    std::lock_guard lock(mutex_);
    ++restarts_;
    changed_.notify_all();
  }

  void on_restart(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    on_restart_ = std::move(action);
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // Blocks until `count` restarts have been asked for; false after 10 s.
  bool wait_for_restarts(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return restarts_ >= count; });
  }

 private:
  std::string version_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::function<void()> on_restart_;
  int restarts_ = 0;
  std::vector<int> exits_;
};

class RecordingSaveDialog final : public app_control::SaveDialog {
 public:
  Result<app_control::SaveChoice> choose(const app_control::SaveDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return answer_;
  }

  void answer(Result<app_control::SaveChoice> choice) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(choice);
  }
  std::vector<app_control::SaveDialogRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  Result<app_control::SaveChoice> answer_ = app_control::SaveChoice{};
  std::vector<app_control::SaveDialogRequest> requests_;
};

// A handle slot holding the fakes (either may be null).
inline std::shared_ptr<app_control::AppHandleSlot> shell_slot(
    std::shared_ptr<app_control::AppControl> app, std::shared_ptr<app_control::SaveDialog> dialog = nullptr) {
  auto slot = std::make_shared<app_control::AppHandleSlot>();
  slot->store({std::move(app), std::move(dialog)});
  return slot;
}

}  // namespace zv::testing
