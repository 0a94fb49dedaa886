#pragma once
// AsyncMutex: a mutex for coroutines (single-flight work). lock() suspends instead of blocking the thread;
// the lock is held until the returned guard is destroyed. Fair (first come, first served) and cancellable
// like AsyncSemaphore, which it is built on.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "async/semaphore.hpp"
#include "util/clock.hpp"

namespace zv::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return permit_.held(); }
    explicit operator bool() const { return owns_lock(); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Permit permit) : permit_(std::move(permit)) {}
    Permit permit_;
  };

  AsyncMutex() : semaphore_(1) {}

  boost::asio::awaitable<Guard> lock();  // throws operation_aborted when cancelled through asio
  boost::asio::awaitable<std::optional<Guard>> lock_or_cancelled(const CancellationSignal& cancel);
  // Waits for the lock until `deadline` on `clock` (none: without bound); none when the deadline comes first. Throws
  // operation_aborted when cancelled through asio.
  boost::asio::awaitable<std::optional<Guard>> lock_until(
      std::shared_ptr<const Clock> clock, std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<Guard> try_lock();

  bool is_locked() const { return semaphore_.available() == 0; }
  std::size_t waiting() const { return semaphore_.waiting(); }

 private:
  AsyncSemaphore semaphore_;
};

}  // namespace zv::async
