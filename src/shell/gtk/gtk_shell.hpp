#pragma once
// The desktop shell on Linux: GTK 3's main loop on the main thread, the window "main" holding a WebKit view of the
// dashboard page (with the shell's marker script, so the page takes its native look; a page whose web process
// ends is loaded again, or gives way to a message with a Reload button when it keeps ending), the tray as an
// AppIndicator with a GTK menu, GTK's message and file-chooser dialogs and its clipboard. Links that leave the
// gateway's page open in the user's browser.

#include <memory>

#include "shell/shell.hpp"

namespace zv::shell::gtk {

// The global object the window's page finds on `window` when it runs inside this shell.
inline constexpr std::string_view kScriptBridgeMarker = "__ZORVANE_SHELL__";

class GtkShell final : public Shell {
 public:
  // The shell on the user's display; none when no display can be opened (the program then runs headless).
  static std::unique_ptr<GtkShell> open();
  ~GtkShell() override;

  bool has_window() const override;
  void show_window() override;
  void hide_window() override;
  void focus_window() override;
  void on_close_requested(std::function<bool()> hook) override;
  Status create_menu(const std::vector<MenuItem>& items) override;
  Status create_tray(const TrayImage& image, std::function<void(const std::string& id)> on_menu_item,
                     std::function<void(const std::string& why)> on_lost) override;
  void set_menu_label(const std::string& id, const std::string& label) override;
  void show_message(MessageKind kind, const std::string& title, const std::string& message) override;
  Status write_clipboard(const std::string& text) override;
  std::optional<std::string> save_file(const app_control::SaveDialogRequest& request) override;

 protected:
  void post(std::function<void()> task) override;
  void run_loop() override;
  void quit_loop() override;
  void create_window(const WindowConfig& window) override;
  void open_window_page(const WindowConfig& window) override;

 private:
  struct Impl;
  GtkShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::shell::gtk
