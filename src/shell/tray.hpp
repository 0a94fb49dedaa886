#pragma once
// The tray: its menu (status line, open, copy URL, pause toggle, quit), what each item does, the two labels that
// follow the gateway's pause flag, the task that keeps them in step when the flag changes elsewhere, and the
// white glyph it shows.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::shell {

inline constexpr std::string_view kMenuStatus = "status";
inline constexpr std::string_view kMenuOpen = "open";
inline constexpr std::string_view kMenuCopyUrl = "copy_url";
inline constexpr std::string_view kMenuTogglePause = "toggle_pause";
inline constexpr std::string_view kMenuQuit = "quit";

// The menu as built, for the gateway at `address` ("127.0.0.1:54321"), which always starts unpaused.
std::vector<MenuItem> tray_menu_items(std::string_view address);

struct TrayLabels {
  std::string status;
  std::string toggle;
};
TrayLabels tray_labels(bool paused, std::string_view address);

void set_tray_labels_for_paused_state(Shell& shell, bool paused, std::string_view address);

// What choosing the item with `id` does (on the loop thread); ids without an action do nothing.
void handle_tray_menu_item(Shell& shell, std::string_view id, std::atomic<bool>& paused, std::string_view address);

// 256 x 256 pixels, every visible one white with its own alpha.
TrayImage tray_icon_image();

// Builds the menu and the tray icon. An error creating the menu is returned (fatal to the caller); a tray icon
// that cannot be built is reported on stderr and gives false: the application goes on without a tray. A tray
// whose host goes away later is reported the same way, then `on_lost` runs (on the loop thread).
Result<bool> build_tray(Shell& shell, std::shared_ptr<std::atomic<bool>> paused, std::string address,
                        std::function<void()> on_lost);

// Every 1.5 seconds on the context's clock, relabels the menu when the pause flag has changed since the last
// look. Runs on the context's executor for the life of the process.
void spawn_tray_label_sync(Shell& shell, const std::shared_ptr<context::AppCtx>& ctx, std::string address);

}  // namespace zv::shell
