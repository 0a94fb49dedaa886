#include "shell/page_crash.hpp"

#include <fmt/format.h>

namespace zv::shell {

PageCrashResponse respond_to_page_crash(std::span<const std::chrono::steady_clock::time_point> crashes) {
  if (crashes.size() < kPageCrashesToStop) return PageCrashResponse::reload;
  const auto first = crashes[crashes.size() - kPageCrashesToStop];
  return crashes.back() - first <= kPageCrashSpan ? PageCrashResponse::show_message : PageCrashResponse::reload;
}

std::string page_crash_summary(PageCrashResponse response, std::string_view why) {
  if (response == PageCrashResponse::reload) {
    return fmt::format("The dashboard in the Zorvane window stopped unexpectedly ({}); loading it again", why);
  }
  return fmt::format(
      "The dashboard in the Zorvane window stopped unexpectedly ({}), {} times within a minute; the window offers "
      "to reload it",
      why, kPageCrashesToStop);
}

}  // namespace zv::shell
