#include "async/finished_within.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"

namespace zv::async {

namespace asio = boost::asio;

asio::awaitable<bool> finished_within(asio::any_io_executor executor, asio::awaitable<void> task,
                                      std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The limit counts from before the task starts: a task that runs at once on another thread must not find the
  // clock read after it (a clock it moves would push the deadline on).
  ClockTimer timer(executor, clock);
  timer.expires_at(clock->now_monotonic() + limit);
  CancellationSignal done;
  asio::co_spawn(executor, std::move(task), [fire = FireWhenReleased(done)](std::exception_ptr) {});
  auto waited = timer.wait();
  auto racing = on_strand(done.wait() || std::move(waited));
  auto first = co_await std::move(racing);
  co_return first.index() == 0;
}

}  // namespace zv::async
