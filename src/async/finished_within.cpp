#include "async/finished_within.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"

namespace zv::async {

namespace asio = boost::asio;

asio::awaitable<bool> finished_within(asio::any_io_executor executor, asio::awaitable<void> task,
                                      std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  CancellationSignal done;
  asio::co_spawn(executor, std::move(task), [fire = FireWhenReleased(done)](std::exception_ptr) {});
  ClockTimer timer(executor, clock);
  timer.expires_at(clock->now_monotonic() + limit);
  auto waited = timer.wait();
  auto first = co_await (done.wait() || std::move(waited));
  co_return first.index() == 0;
}

}  // namespace zv::async
