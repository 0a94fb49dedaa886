/*
 * Words durations and time-out failures for people, and keeps the books of a wait that is cut into
 * windows. StallWindows fixes its start time when built. The caller then alternates next_window,
 * which says when to stop waiting, with window_ended, which either lets another window follow or
 * returns the text that ends the wait.
 */
#include "admission/progress_timeout.hpp"

#include <fmt/format.h>

namespace zv::admission {

namespace {
// `value` units of `unit_ns` nanoseconds, with the fraction trimmed of trailing zeros.
std::string in_units(std::uint64_t ns, std::uint64_t unit_ns, std::string_view suffix) {
  const std::uint64_t whole = ns / unit_ns;
  std::uint64_t fraction = ns % unit_ns;
  if (fraction == 0) return fmt::format("{}{}", whole, suffix);
  int digits = 0;
  for (std::uint64_t u = unit_ns; u > 1; u /= 10) ++digits;
  // Padding to the unit's digit count keeps the fraction's leading zeros: 1050000 ns in ms is
  // whole 1 and fraction 50000, padded to "050000" and trimmed to "05", which gives "1.05ms".
  std::string text = fmt::format("{:0{}}", fraction, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return fmt::format("{}.{}{}", whole, text, suffix);
}
}  // namespace

std::string compact_duration(std::chrono::nanoseconds duration) {
  // A negative duration counts as 0; cast as it is, it would become a huge unsigned number.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return in_units(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return in_units(ns, 1'000'000, "ms");
  if (ns >= 1'000) return in_units(ns, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string ceiling_message(std::string_view label, std::chrono::nanoseconds ceiling) {
  return fmt::format("{} hit its {} absolute ceiling", label, compact_duration(ceiling));
}

std::string stall_message(std::string_view label, std::chrono::nanoseconds stall, bool prefill_advanced_before) {
  if (prefill_advanced_before) {
    return fmt::format("{} timed out after {} {}", label, compact_duration(stall), "with no further prefill progress");
  }
  return fmt::format("{} timed out after {}", label, compact_duration(stall));
}

StallWindows::StallWindows(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds stall,
                           std::optional<std::chrono::nanoseconds> ceiling,
                           std::shared_ptr<const stream::PrefillWitness> witness, std::string label)
    : clock_(std::move(clock)),
      stall_(stall),
      ceiling_(ceiling),
      label_(std::move(label)),
      start_(clock_->now_monotonic()),
      tracker_(std::move(witness)) {}

std::variant<std::chrono::steady_clock::time_point, std::string> StallWindows::next_window() const {
  const auto now = clock_->now_monotonic();
  auto window = stall_;
  if (ceiling_) {
    // With a stall of 30s and a ceiling of 50s, the first window ends at 30s and the second at
    // 50s, since only 20s remain.
    const auto remaining = *ceiling_ - (now - start_);
    if (remaining <= std::chrono::nanoseconds(0)) return ceiling_message(label_, *ceiling_);
    window = std::min(window, remaining);
  }
  return now + window;
}

std::optional<std::string> StallWindows::window_ended() {
  // The ceiling is tested before progress, so prefill that still advances cannot carry the wait
  // past it.
  if (ceiling_ && clock_->now_monotonic() - start_ >= *ceiling_) return ceiling_message(label_, *ceiling_);
  if (tracker_.advanced()) return std::nullopt;
  return stall_message(label_, stall_, tracker_.advanced_at_least_once());
}

}  // namespace zv::admission
