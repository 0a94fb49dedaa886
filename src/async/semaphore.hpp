#pragma once
// AsyncSemaphore: a counting semaphore for coroutines on a multi-threaded io_context.
// - Waiters are served strictly in arrival order; try_acquire never jumps ahead of a waiter.
// - A released permit goes straight to the oldest waiter, so no wake-up is ever lost.
// - A waiter can be cancelled through asio's per-operation cancellation (acquire() then throws
//   boost::system::system_error with operation_aborted) or through a CancellationSignal
//   (acquire_or_cancelled() then returns no permit). A cancelled waiter leaves the queue and changes
//   nothing for the others; a waiter that was already granted its permit keeps it.
// Destroying the semaphore wakes the coroutines still queued as cancelled (so destroy it before the
// io_context they run on); permits may outlive the semaphore.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "async/cancellation.hpp"

namespace zv::async {

namespace detail {
struct SemaphoreState;
}

// One held permit; it is returned when the Permit is destroyed or release()d. Move-only.
class Permit {
 public:
  Permit() = default;  // holds nothing
  ~Permit() { release(); }
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  bool held() const { return state_ != nullptr; }
  explicit operator bool() const { return held(); }
  void release();

 private:
  friend struct detail::SemaphoreState;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<Permit> acquire();
  // No permit when `cancel` fired before a permit was granted.
  boost::asio::awaitable<std::optional<Permit>> acquire_or_cancelled(const CancellationSignal& cancel);
  // A permit only when one is free and nobody is waiting.
  std::optional<Permit> try_acquire();

  std::size_t available() const;  // free permits
  std::size_t waiting() const;    // coroutines queued for a permit
  std::size_t in_flight() const;  // permits currently held

 private:
  boost::asio::awaitable<std::optional<Permit>> acquire_impl(const CancellationSignal* cancel);
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace zv::async
