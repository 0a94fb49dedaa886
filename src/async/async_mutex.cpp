#include "async/async_mutex.hpp"

#include "async/before_deadline.hpp"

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
  if (!deadline) co_return co_await lock();
  if (auto held = try_lock()) co_return std::move(*held);
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto locking = detail::before_deadline(lock(), std::move(clock), *deadline);
  co_return co_await std::move(locking);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace zv::async
