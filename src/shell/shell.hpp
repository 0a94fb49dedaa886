#pragma once
// The desktop shell as the application drives it: an event loop on the main thread whose exit requests pass
// through a run-event callback that may hold them back; the window "main" (shown, hidden, focused, its close
// requests cancellable by a hook, its page loaded again when it crashes); a tray icon whose menu items are
// addressed by id and relabelled at run time; modal message dialogs; the save dialog; clipboard text; the
// application handle; the per-user data directory.
//
// The flow of the loop (window, set-up, exit requests, restart) is shared here; a backend supplies the platform's
// primitives: GTK with WebKit and AppIndicator for the desktop, a recording one for tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_control/app_control.hpp"
#include "shell/app_config.hpp"
#include "shell/page_crash.hpp"
#include "util/result.hpp"

namespace zv::shell {

enum class MessageKind { Info, Error };

// One entry of the tray menu; an empty id makes a separator.
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

// The tray's image: straight (not premultiplied) RGBA rows, top to bottom.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// An exit request as the run-event callback sees it.
struct ExitRequest {
  std::optional<int> status;  // none when the last window was closed
  bool hold = false;          // set by the callback: the application keeps running
};

// How the event loop ended: the status of the exit request it let through, and whether a restart was asked for.
struct ExitOutcome {
  int status = 0;
  bool restart = false;
};

class Shell {
 public:
  using SetupStep = std::function<Status(Shell&)>;
  using RunEventCallback = std::function<void(ExitRequest&)>;

  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop on the calling thread: calls `setup` once on the loop, then creates the window from the
  // configuration and opens its page, unless set-up asked to exit (another copy serves the port: that copy's
  // dialog must not stand over a blank window of this one), then dispatches events until `on_exit_request` lets an
  // exit request through. An error from `setup` ends the loop with that error.
  Result<ExitOutcome> run(const AppConfig& config, SetupStep setup, RunEventCallback on_exit_request);

  // Any thread: an exit request for the run-event callback, and a restart (an exit request with status 0 after
  // which the application starts again). A backend may note them before passing them on here.
  virtual void request_exit(std::optional<int> status);
  void request_restart();
  // Any thread; stays usable after the shell is gone (its requests then do nothing).
  app_control::AppHandle app_handle();

  // The window "main", on the loop thread. Without a window these do nothing.
  virtual bool has_window() const = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
  // Called on the loop thread for every close request of the window, also of a window created after the hook
  // was set; returning true cancels the close. An empty hook lets every close through.
  virtual void on_close_requested(std::function<bool()> hook) = 0;
  // Called on the loop thread each time the window's page ended with its web process, with what ended it and
  // what the window does about it.
  void on_page_crash(std::function<void(PageCrashResponse, const std::string& why)> report) {
    on_page_crash_ = std::move(report);
  }

  // The tray, on the loop thread: the menu first (an error here is the caller's to handle), then the icon with
  // the menu, whose chosen items' ids go to `on_menu_item` on the loop thread. An error from create_tray means
  // there is no tray, and the menu stays unshown. When the tray host goes away later, taking the icon with it,
  // `on_lost` gets the reason on the loop thread, once; from then on there is no tray.
  virtual Status create_menu(const std::vector<MenuItem>& items) = 0;
  virtual Status create_tray(const TrayImage& image, std::function<void(const std::string& id)> on_menu_item,
                             std::function<void(const std::string& why)> on_lost) = 0;
  // Any thread; an id the menu does not have is ignored, and so is a failure.
  virtual void set_menu_label(const std::string& id, const std::string& label) = 0;

  // A modal message with one default button, on the loop thread; returns once the user dismissed it.
  virtual void show_message(MessageKind kind, const std::string& title, const std::string& message) = 0;
  // Plain text onto the clipboard, on the loop thread.
  virtual Status write_clipboard(const std::string& text) = 0;
  // The save dialog, from any thread but the loop's; blocks until the user answered: the chosen location as a
  // file-system path, or as a URL when it is not a local file; none when the user cancelled.
  virtual std::optional<std::string> save_file(const app_control::SaveDialogRequest& request) = 0;

  // The per-user application-data directory named after `identifier`.
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) const;

 protected:
  // Any thread: runs `task` on the loop thread, after what is already queued.
  virtual void post(std::function<void()> task) = 0;
  // Dispatches events on the calling thread until quit_loop().
  virtual void run_loop() = 0;
  // On the loop thread.
  virtual void quit_loop() = 0;
  virtual void create_window(const WindowConfig& window) = 0;
  virtual void open_window_page(const WindowConfig& window) = 0;

  // A backend calls this when its window closed without being held back: closing the last window asks the
  // application to exit.
  void window_closed() { request_exit(std::nullopt); }
  // A backend calls this on the loop thread when the window's page ended with its web process because `why`
  // ("its web process crashed"): whether to load the page again now, or to show its message with a Reload button.
  PageCrashResponse page_crashed(const std::string& why);
  bool restart_requested() const { return restart_requested_; }

 private:
  class Handle;
  void handle_exit_request(std::optional<int> status);

  RunEventCallback on_exit_request_;
  std::function<void(PageCrashResponse, const std::string&)> on_page_crash_;
  // When the page crashed lately, oldest first.
  std::vector<std::chrono::steady_clock::time_point> page_crashes_;
  std::optional<int> exit_status_;  // once an exit request was let through
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> restart_requested_{false};
  std::shared_ptr<Handle> handle_;
};

}  // namespace zv::shell
