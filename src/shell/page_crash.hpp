#pragma once
// When the window's page ends with its web process (a crash, or the process killed): the page is loaded again at
// once, unless it keeps ending (three times within a minute), when the window shows a short message with a
// Reload button instead of loading it again and again. The gateway is not affected either way.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zv::shell {

inline constexpr std::size_t kPageCrashesToStop = 3;
inline constexpr std::chrono::seconds kPageCrashSpan{60};

enum class PageCrashResponse { reload, show_message };

// What the window does about its page's end; `crashes`: the times the page ended, oldest first, this one last.
PageCrashResponse respond_to_page_crash(std::span<const std::chrono::steady_clock::time_point> crashes);

// What the window shows in place of a page that keeps ending.
inline constexpr std::string_view kPageStoppedHeading = "The dashboard stopped unexpectedly";
inline constexpr std::string_view kPageStoppedText =
    "Zorvane's gateway keeps serving your coding tools.\nReload to open the dashboard again.";
inline constexpr std::string_view kPageReloadLabel = "Reload";

// The Live Log's summary of a page that ended because `why` ("its web process crashed"), and what the window did.
std::string page_crash_summary(PageCrashResponse response, std::string_view why);

}  // namespace zv::shell
