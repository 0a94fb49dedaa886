#pragma once
// A headless shell for tests: its event loop is a queue on the thread that runs it, and everything the
// application shows (window changes, the menu and its labels, dialogs, clipboard text, save dialogs) is recorded
// as one JSON object per event, passed to `on_record` as it happens and kept for records(). A test drives it as a
// user would: choosing menu items, closing the window, answering save dialogs in advance.
//
// Records: {"event":"window","action":"created"|"page"|"shown"|"hidden"|"focused"|"closed"},
// {"event":"menu","items":[{"id","label","enabled"}...]}, {"event":"tray"}, {"event":"tray-lost"},
// {"event":"label","id","label"},
// {"event":"dialog","kind":"info"|"error","title","message"}, {"event":"clipboard","text"},
// {"event":"exit-request","status":N or null,"restart":bool},
// {"event":"save-dialog","default_name","filters":[{"name","extensions"}...],"answer":path or null}.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "shell/shell.hpp"

namespace zv::testing {

class RecordingShell final : public shell::Shell {
 public:
  struct Options {
    bool window = true;
    std::optional<std::string> tray_error;  // the tray icon cannot be built, with this error
    std::function<void(const json::Value&)> on_record;
  };

  RecordingShell();
  explicit RecordingShell(Options options);

  // Any thread: what a user does; the application sees it on the loop.
  void choose_menu_item(std::string id);
  void close_window();
  // The tray host goes away, taking the icon with it.
  void lose_tray(std::string why);
  // The answers of the next save dialogs, in order; a dialog without one is cancelled.
  void queue_save_answer(std::optional<std::string> answer);

  std::vector<json::Value> records() const;

  // Notes the request, then passes it on.
  void request_exit(std::optional<int> status) override;

  bool has_window() const override;
  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void on_close_requested(std::function<bool()> hook) override;
  Status create_menu(const std::vector<shell::MenuItem>& items) override;
  Status create_tray(const shell::TrayImage& image, std::function<void(const std::string& id)> on_menu_item,
                     std::function<void(const std::string& why)> on_lost) override;
  void set_menu_label(const std::string& id, const std::string& label) override;
  void show_message(shell::MessageKind kind, const std::string& title, const std::string& message) override;
  Status write_clipboard(const std::string& text) override;
  std::optional<std::string> save_file(const app_control::SaveDialogRequest& request) override;

 protected:
  void post(std::function<void()> task) override;
  void run_loop() override;
  void quit_loop() override;
  void create_window(const shell::WindowConfig& window) override;
  void open_window_page(const shell::WindowConfig& window) override;

 private:
  void record(json::Value event);
  void record_window(const char* action);

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quitting_ = false;
  std::vector<json::Value> records_;
  std::deque<std::optional<std::string>> save_answers_;
  std::map<std::string, std::string> labels_;  // by menu item id

  // Loop thread only.
  bool window_exists_ = false;
  std::function<bool()> close_hook_;
  std::function<void(const std::string&)> on_menu_item_;
  std::function<void(const std::string&)> on_tray_lost_;
};

}  // namespace zv::testing
