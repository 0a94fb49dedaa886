#include "engine/shared_start.hpp"

#include <fmt/format.h>

namespace zv::engine {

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

}  // namespace zv::engine
