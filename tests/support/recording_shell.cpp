/*
 * Stands in for a desktop: tasks queued from any thread run one at a time on the thread inside
 * run_loop, and what the application shows becomes JSON records. User actions such as a menu
 * choice are posted to that loop, which then calls the hooks the application registered. One mutex
 * guards the queue, the quit flag, the records, the save answers and the labels. It is not
 * recursive, so it is let go before record() or a callback is called.
 */
#include "support/recording_shell.hpp"

namespace zv::testing {

RecordingShell::RecordingShell() = default;

RecordingShell::RecordingShell(Options options) : options_(std::move(options)) {}

// Keeps a copy first and calls on_record after the lock is released, so the callback may itself
// call records() and will find the event there.
void RecordingShell::record(json::Value event) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(event);
  }
  if (options_.on_record) options_.on_record(event);
}

void RecordingShell::record_window(const char* action) { record({{"event", "window"}, {"action", action}}); }

std::vector<json::Value> RecordingShell::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// ------------------------------------------------------------------------------------------------ the loop

void RecordingShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

// The lock is dropped around each task because a task may post or record, which takes the same
// mutex. quitting_ is tested before the queue, so tasks still queued at quit are not run.
void RecordingShell::run_loop() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    wake_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
    if (quitting_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void RecordingShell::quit_loop() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_one();
}

void RecordingShell::request_exit(std::optional<int> status) {
  record({{"event", "exit-request"},
          {"status", status ? json::Value(*status) : json::Value(nullptr)},
          {"restart", restart_requested()}});
  Shell::request_exit(status);
}

// ------------------------------------------------------------------------------------------------ the user

void RecordingShell::choose_menu_item(std::string id) {
  post([this, id = std::move(id)] {
    if (on_menu_item_) on_menu_item_(id);
  });
}

void RecordingShell::lose_tray(std::string why) {
  post([this, why = std::move(why)] {
    if (!on_tray_lost_) return;
    // Both handlers are cleared before the callback runs, so a second loss does nothing and a
    // later menu choice finds no handler.
    auto lost = std::move(on_tray_lost_);
    on_tray_lost_ = nullptr;
    on_menu_item_ = nullptr;
    record({{"event", "tray-lost"}});
    lost(why);
  });
}

void RecordingShell::close_window() {
  post([this] {
    if (!window_exists_) return;
    // A hook that returns true keeps the window and leaves no record; without a hook the close
    // goes ahead.
    if (close_hook_ && close_hook_()) return;
    window_exists_ = false;
    record_window("closed");
    window_closed();
  });
}

void RecordingShell::queue_save_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

// ------------------------------------------------------------------------------------------------ the window

void RecordingShell::create_window(const shell::WindowConfig&) {
  // With the window option off, window_exists_ stays false, so show, hide and focus record
  // nothing.
  if (!options_.window) return;
  window_exists_ = true;
  record_window("created");
}

void RecordingShell::open_window_page(const shell::WindowConfig& window) {
  record({{"event", "window"}, {"action", "page"}, {"url", window.url}});
}

bool RecordingShell::has_window() const { return window_exists_; }

void RecordingShell::show_window() {
  if (window_exists_) record_window("shown");
}

void RecordingShell::hide_window() {
  if (window_exists_) record_window("hidden");
}

void RecordingShell::focus_window() {
  if (window_exists_) record_window("focused");
}

void RecordingShell::on_close_requested(std::function<bool()> hook) { close_hook_ = std::move(hook); }

// ------------------------------------------------------------------------------------------------ the tray

Status RecordingShell::create_menu(const std::vector<shell::MenuItem>& items) {
  json::Value listed = json::Value::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& item : items) {
      // An item without an id is listed in the record but gets no label entry, so set_menu_label
      // cannot reach it.
      if (!item.id.empty()) labels_[item.id] = item.label;
    }
  }
  for (const auto& item : items) {
    listed.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
  }
  record({{"event", "menu"}, {"items", std::move(listed)}});
  return {};
}

Status RecordingShell::create_tray(const shell::TrayImage&, std::function<void(const std::string& id)> on_menu_item,
                                   std::function<void(const std::string& why)> on_lost) {
  // With tray_error set no handler is stored, so menu choices and a lost tray have no effect.
  if (options_.tray_error) return fail(*options_.tray_error);
  on_menu_item_ = std::move(on_menu_item);
  on_tray_lost_ = std::move(on_lost);
  record({{"event", "tray"}});
  return {};
}

void RecordingShell::set_menu_label(const std::string& id, const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto it = labels_.find(id);
    // An id that the menu never listed changes nothing and leaves no record.
    if (it == labels_.end()) return;
    it->second = label;
  }
  record({{"event", "label"}, {"id", id}, {"label", label}});
}

// ------------------------------------------------------------------------------------------------ dialogs

void RecordingShell::show_message(shell::MessageKind kind, const std::string& title, const std::string& message) {
  record({{"event", "dialog"},
          {"kind", kind == shell::MessageKind::Info ? "info" : "error"},
          {"title", title},
          {"message", message}});
}

Status RecordingShell::write_clipboard(const std::string& text) {
  record({{"event", "clipboard"}, {"text", text}});
  return {};
}

std::optional<std::string> RecordingShell::save_file(const app_control::SaveDialogRequest& request) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    // An empty queue leaves answer without a value, the same result as a queued nullopt: both are
    // recorded as null.
    if (!save_answers_.empty()) {
      answer = std::move(save_answers_.front());
      save_answers_.pop_front();
    }
  }
  json::Value filters = json::Value::array();
  if (!request.extensions.empty())
    filters.push_back({{"name", request.filter_name}, {"extensions", request.extensions}});
  record({{"event", "save-dialog"},
          {"default_name", request.default_name},
          {"filters", std::move(filters)},
          {"answer", answer ? json::Value(*answer) : json::Value(nullptr)}});
  return answer;
}

}  // namespace zv::testing
