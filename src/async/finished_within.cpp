#include "async/finished_within.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "async/droppable_task.hpp"
#include "async/on_strand.hpp"

namespace zv::async {

namespace asio = boost::asio;

using detail::cancelled;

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
  // A cancelled caller's waits both end at once; the timer's then looks like the limit.
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (cancelled(caller)) throw boost::system::system_error(asio::error::operation_aborted);
  co_return first.index() == 0;
}

asio::awaitable<bool> finished_or_dropped_within(asio::any_io_executor executor, asio::awaitable<void> task,
                                                 std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  ClockTimer timer(executor, clock);
  timer.expires_at(clock->now_monotonic() + limit);
  auto shared = detail::spawn_droppable(executor, std::move(task));

  auto waited = timer.wait();
  auto racing = on_strand(shared->done.wait() || std::move(waited));
  bool ended_first = false;
  try {
    const auto first = co_await std::move(racing);
    ended_first = first.index() == 0;
  } catch (const boost::system::system_error&) {
    // both waits ended by the caller's cancellation
  }
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  const bool caller_cancelled = cancelled(caller);
  if (ended_first && !caller_cancelled) co_return true;
  // The task is waited for also when the caller was cancelled: its waits would throw at once otherwise.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool dropped = co_await detail::drop_and_wait(std::move(shared));
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return !dropped;
}

asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zv::async
