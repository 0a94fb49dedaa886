/*
 * Fits each dimension of the window's first size to the work area independently.
 */
#include "shell/window_fit.hpp"

#include <algorithm>

namespace zv::shell {

namespace {

int fit(int wanted, int minimum, int area, int frame) {
  // An area of zero or less leaves the wanted size unchanged.
  if (area <= 0 || wanted + frame <= area) return wanted;
  // With minimum 600 and frame 48, an area of 768 gives 720, and 640 gives 600.
  return std::max(minimum, area - frame);
}

}  // namespace

WindowSize first_window_size(const WindowConfig& window, WindowSize work_area) {
  return {fit(window.width, window.min_width, work_area.width, kFrameAllowance.width),
          fit(window.height, window.min_height, work_area.height, kFrameAllowance.height)};
}

}  // namespace zv::shell
