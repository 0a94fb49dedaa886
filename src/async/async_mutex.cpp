#include "async/async_mutex.hpp"

namespace zv::async {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await semaphore_.acquire()); }

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_or_cancelled(
    const CancellationSignal& cancel) {
  auto permit = co_await semaphore_.acquire_or_cancelled(cancel);
  if (!permit) co_return std::nullopt;
  co_return Guard(std::move(*permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace zv::async
