#include "engine/shared_start.hpp"

#include <fmt/format.h>

namespace zv::engine {

boost::asio::awaitable<async::SharedFlights::Entry> enter_unless_joined(
    async::SharedFlights& starts, std::string model_id, std::optional<async::SharedFlights::Entry> joined) {
  if (joined) co_return std::move(*joined);
  auto entering = starts.enter(std::move(model_id));
  co_return co_await std::move(entering);
}

std::string joined_start_note(std::string_view display_name, std::optional<std::uint64_t> context_override) {
  if (!context_override) return fmt::format("'{}' was already loading, so this Load joined that start.", display_name);
  return fmt::format(
      "'{}' was already loading, so this Load joined that start: the context of {} tokens is ignored and the model "
      "comes up as that start began. Stop it once it's up and load it again to use that context.",
      display_name, *context_override);
}

boost::asio::awaitable<void> start_keeping(boost::asio::awaitable<void> start, StartHolds holds) {
  co_await std::move(start);
  (void)holds;
}

std::string half_started_stop_line(std::string_view name, std::uint64_t limit_secs) {
  return fmt::format(
      "'{}' didn't finish loading within {}s \u2014 stopping the half-started attempt so it doesn't "
      "stay wedged",
      name, limit_secs);
}

std::string stopped_while_loading_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was stopped from the Local Models panel while it was loading for this request \u2014 load it again, "
      "then retry.",
      display_label);
}

std::string switched_away_while_loading_note(std::string_view display_label, std::string_view new_pick_label) {
  return fmt::format(
      "'{0}' was stopped while it was loading for this request: Vadud1 switched from it to '{1}'. Retry through "
      "Vadud1 once '{1}' is loaded, or load '{0}' from the Local Models panel.",
      display_label, new_pick_label);
}

}  // namespace zv::engine
