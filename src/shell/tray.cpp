/*
 * Builds the tray's menu and icon and relabels the menu when the gateway is paused or resumed. The
 * pause flag is a shared atomic: the menu's toggle flips it and relabels at once, while a
 * coroutine on the context's executor polls it for changes made elsewhere. Both take their texts
 * from the same function. The menu is created before the icon, and a failure of the icon alone
 * leaves the application running without a tray.
 */
#include "shell/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "async/clock_timer.hpp"
#include "context/app_ctx.hpp"

namespace zv::shell {

namespace asio = boost::asio;

std::vector<MenuItem> tray_menu_items(std::string_view address) {
  const auto labels = tray_labels(false, address);
  // The status line is disabled because it is only there to be read; handle_tray_menu_item() has
  // no branch for its id.
  return {{std::string(kMenuStatus), labels.status, false},
          {std::string(kMenuOpen), "Open Zorvane", true},
          {std::string(kMenuCopyUrl), "Copy Gateway URL", true},
          {std::string(kMenuTogglePause), labels.toggle, true},
          {"", "", true},
          {std::string(kMenuQuit), "Quit Zorvane", true}};
}

TrayLabels tray_labels(bool paused, std::string_view address) {
  if (paused) return {fmt::format("Zorvane Gateway: Paused (port {})", address), "Resume Gateway"};
  return {fmt::format("Zorvane Gateway: Running on port {}", address), "Pause Gateway"};
}

void set_tray_labels_for_paused_state(Shell& shell, bool paused, std::string_view address) {
  const auto labels = tray_labels(paused, address);
  shell.set_menu_label(std::string(kMenuStatus), labels.status);
  shell.set_menu_label(std::string(kMenuTogglePause), labels.toggle);
}

void handle_tray_menu_item(Shell& shell, std::string_view id, std::atomic<bool>& paused, std::string_view address) {
  if (id == kMenuOpen) {
    if (!shell.has_window()) return;
    shell.show_window();
    shell.focus_window();
  } else if (id == kMenuCopyUrl) {
    (void)shell.write_clipboard(fmt::format("http://{}", address));
  } else if (id == kMenuTogglePause) {
    // A failed exchange reloads seen with the current value, so the loop retries with the opposite
    // of what another thread has just stored. Afterwards seen holds the value before the flip:
    // false means the gateway is now paused.
    bool seen = paused.load();
    while (!paused.compare_exchange_weak(seen, !seen)) {
    }
    set_tray_labels_for_paused_state(shell, !seen, address);
  } else if (id == kMenuQuit) {
    shell.request_exit(0);
  }
}

namespace {

// Distance from (x, y) to the segment from (ax, ay) to (bx, by).
double distance_to_segment(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  // t is the place of the nearest point along the segment, 0 at its start and 1 at its end; the
  // clamp gives strokes round ends. The segment must not have zero length. For (128, 100) and the
  // top bar, t is 68 * 136 / (136 * 136) = 0.5, the nearest point (128, 60) and the distance 40.
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

}  // namespace

TrayImage tray_icon_image() {
  constexpr int kSize = 256;
  constexpr double kHalfStroke = 18.0;
  // A "Z": top bar, diagonal, bottom bar.
  constexpr double kStrokes[3][4] = {{60, 60, 196, 60}, {196, 60, 60, 196}, {60, 196, 196, 196}};
  // Starts fully transparent; pixels that no stroke reaches are skipped below and stay so.
  TrayImage image{kSize, kSize, std::vector<std::uint8_t>(std::size_t{kSize} * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double nearest = kSize;
      for (const auto& s : kStrokes) {
        // Measured from the pixel's centre, hence the 0.5.
        nearest = std::min(nearest, distance_to_segment(x + 0.5, y + 0.5, s[0], s[1], s[2], s[3]));
      }
      // Opacity falls from 1 to 0 between 17.5 and 18.5 pixels from a stroke's centre line, which
      // smooths the edge: a distance of 18 gives 0.5 and an alpha of 128.
      const double coverage = std::clamp(kHalfStroke + 0.5 - nearest, 0.0, 1.0);
      if (coverage == 0.0) continue;
      auto* pixel = &image.rgba[(std::size_t(y) * kSize + std::size_t(x)) * 4];
      pixel[0] = pixel[1] = pixel[2] = 255;
      pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return image;
}

namespace {

void report_no_tray(const std::string& why) {
  std::fprintf(stderr,
               "Zorvane: couldn't create the system tray icon: %s \u2014 continuing without one. The main window and "
               "gateway are unaffected; the window's close button will quit Zorvane normally (not just hide it), "
               "since there's no tray icon to reopen it from.\n",
               why.c_str());
  std::fflush(stderr);
}

}  // namespace

Result<bool> build_tray(Shell& shell, std::shared_ptr<std::atomic<bool>> paused, std::string address,
                        std::function<void()> on_lost) {
  if (auto menu = shell.create_menu(tray_menu_items(address)); !menu) return std::move(menu).take_error();
  // The handler outlives this call, so it owns a share of the flag and a copy of the address; the
  // shell is only referenced and must outlive it.
  auto handler = [&shell, paused = std::move(paused), address](const std::string& id) {
    handle_tray_menu_item(shell, id, *paused, address);
  };
  auto lost = [on_lost = std::move(on_lost)](const std::string& why) {
    report_no_tray(why);
    if (on_lost) on_lost();
  };
  if (auto tray = shell.create_tray(tray_icon_image(), std::move(handler), std::move(lost)); !tray) {
    report_no_tray(tray.error());
    // A value, not an error: set_up() goes on, but sets no hook that hides the window on close.
    return false;
  }
  return true;
}

namespace {

asio::awaitable<void> tray_label_sync(Shell& shell, std::shared_ptr<context::AppCtx> ctx, std::string address) {
  constexpr auto kPeriod = std::chrono::milliseconds(1500);
  // What the menu was built with: the gateway starts unpaused, and a pause that came before this task first ran
  // must still change the labels.
  bool shown = false;
  async::ClockTimer timer(ctx->executor, ctx->clock);
  for (;;) {
    timer.expires_at(ctx->clock->now_monotonic() + kPeriod);
    if (!co_await timer.wait()) co_return;
    // Compared with what this task last saw, not with the menu: after a pause chosen there, the
    // next look that finds the flag still set writes the same labels again.
    if (const bool now = ctx->gateway_paused->load(); now != shown) {
      shown = now;
      set_tray_labels_for_paused_state(shell, now, address);
    }
  }
}

}  // namespace

void spawn_tray_label_sync(Shell& shell, const std::shared_ptr<context::AppCtx>& ctx, std::string address) {
  // The coroutine takes the context and address by value, so they live in its frame after this
  // call returns.
  asio::co_spawn(ctx->executor, tray_label_sync(shell, ctx, std::move(address)), asio::detached);
}

}  // namespace zv::shell
