#pragma once
// The window's first size on the user's screen: the configured size when it fits the screen's work area (the
// screen less its panels), else as much of it as fits with room left for the window manager's frame, never
// below the window's minimum size.

#include "shell/app_config.hpp"

namespace zv::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// Room kept for the frame the window manager draws around the window (title bar and borders): the size asked
// for is the inside of the window.
inline constexpr WindowSize kFrameAllowance{16, 48};

WindowSize first_window_size(const WindowConfig& window, WindowSize work_area);

}  // namespace zv::shell
