#include "async/async_mutex.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"

namespace zv::async {

namespace asio = boost::asio;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await semaphore_.acquire()); }

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_or_cancelled(
    const CancellationSignal& cancel) {
  auto permit = co_await semaphore_.acquire_or_cancelled(cancel);
  if (!permit) co_return std::nullopt;
  co_return Guard(std::move(*permit));
}

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_until(
    std::shared_ptr<const Clock> clock, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) co_return co_await lock();
  if (auto held = try_lock()) co_return std::move(*held);
  ClockTimer timer(co_await asio::this_coro::executor, std::move(clock));
  timer.expires_at(*deadline);
  auto waited = timer.wait();
  auto racing = on_strand(lock() || std::move(waited));
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  // A cancelled caller's timer ends at once too, which is no deadline.
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace zv::async
