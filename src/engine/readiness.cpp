/*
 * Polls a new engine's health endpoint until it answers, its process exits or the time limit
 * passes, whichever is noticed first.
 */
#include "engine/readiness.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "async/clock_timer.hpp"
#include "engine/loopback_http.hpp"

namespace zv::engine {

namespace asio = boost::asio;

asio::awaitable<Status> wait_until_healthy(DrainedChild& child, std::uint16_t port, std::shared_ptr<const Clock> clock,
                                           ReadinessTiming timing) {
  const auto url = fmt::format("http://127.0.0.1:{}{}", port, timing.path);
  const auto deadline = clock->now_monotonic() + timing.limit;
  async::ClockTimer pause(co_await asio::this_coro::executor, clock);
  for (;;) {
    // Checked before each probe, so an engine that died early is reported with its own stderr
    // instead of being probed until the limit.
    if (child.exited()) {
      const auto exit = child.child().try_wait();
      auto captured = child.tail()->snapshot();
      if (captured.empty()) captured = "(none captured)";
      co_return fail(
          fmt::format("the process exited with {} before becoming healthy \u2014 real stderr: {}", *exit, captured));
    }
    if (co_await probe_health(port, timing.request_timeout, timing.path, timing.bearer_key)) {
      co_await child.take_stderr_now();  // what the engine logged while it came up is read from the tail next
      co_return Status{};
    }
    // Tested after the probe, so even a limit of zero gets one probe. The wait can overrun the
    // limit by a pause and a probe: 150 ms and up to 5 s with the defaults.
    if (clock->now_monotonic() >= deadline) {
      co_return fail(fmt::format("no healthy response from {} within {}s", url,
                                 std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count()));
    }
    pause.expires_at(clock->now_monotonic() + timing.poll_interval);
    co_await pause.wait();
  }
}

}  // namespace zv::engine
