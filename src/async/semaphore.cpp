/*
 * Counts permits and queues coroutines that find none free. acquire_impl tries the fast path, then
 * suspends with a waiter that is resumed by a returned permit, by a cancellation or by the
 * semaphore's destruction; the waiter's state, read under the mutex, tells which. Permits and
 * suspended coroutines share ownership of the state, so both can outlast the AsyncSemaphore.
 */
#include "async/semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "async/waiter.hpp"

namespace zv::async {

namespace detail {

struct SemaphoreWaiter : Waiter {
  Permit permit;  // set when granted; released with the waiter if the coroutine never resumes
};

// Whenever the mutex is free, available + in_flight equals the initial number of permits, and
// available is 0 while anyone is queued. It must be owned by a shared_ptr, since make_permit calls
// shared_from_this.
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::mutex mutex;
  std::size_t available;
  std::size_t in_flight = 0;
  std::deque<std::shared_ptr<SemaphoreWaiter>> queue;  // oldest first

  Permit make_permit() { return Permit(shared_from_this()); }

  // Hands a returned permit to the oldest waiter, or back to the pool.
  void release_one() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex);
      --in_flight;
      if (queue.empty()) {
        ++available;
      } else {
        auto waiter = std::move(queue.front());
        queue.pop_front();
        // The permit changes hands without passing through available. With one permit, A holding
        // and B queued, in_flight goes 1, 0, 1 and available stays 0, so no try_acquire can take
        // it in between.
        grant(*waiter);
        resume = std::move(waiter->resume);
      }
    }
    // Resumed after the lock is let go, because the coroutine takes the same mutex in acquire_impl
    // to read its result.
    if (resume) resume();
  }

  // Under the lock.
  void grant(SemaphoreWaiter& waiter) {
    ++in_flight;
    waiter.state = Waiter::State::woken;
    waiter.permit = make_permit();
  }

  void enqueue(const std::shared_ptr<SemaphoreWaiter>& waiter, std::function<void()> resume) {
    bool resume_now = false;
    {
      std::lock_guard lock(mutex);
      // The cancellation came after the waiter was made but before it was queued; cancel() could
      // only mark it, so it is resumed here.
      if (waiter->state == Waiter::State::cancelled) {
        resume_now = true;
      } else if (queue.empty() && available > 0) {
        --available;
        grant(*waiter);
        resume_now = true;
      } else {
        waiter->state = Waiter::State::queued;
        waiter->resume = std::move(resume);
        queue.push_back(waiter);
      }
    }
    if (resume_now) resume();
  }

  // A granted waiter keeps its permit; a queued one leaves the queue and is woken without one.
  void cancel(const std::shared_ptr<SemaphoreWaiter>& waiter) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex);
      if (waiter->state == Waiter::State::queued) {
        queue.erase(std::find(queue.begin(), queue.end(), waiter));
        resume = std::move(waiter->resume);
        waiter->state = Waiter::State::cancelled;
      } else if (waiter->state == Waiter::State::pending) {
        waiter->state = Waiter::State::cancelled;
      }
    }
    if (resume) resume();
  }

  void cancel_all() {
    std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;
    {
      std::lock_guard lock(mutex);
      // Once swapped out and marked cancelled, the waiters are out of reach of release_one and
      // cancel(), so their resume functions can be taken below without the lock.
      waiters.swap(queue);
      for (auto& w : waiters) w->state = Waiter::State::cancelled;
    }
    for (auto& w : waiters) {
      auto resume = std::move(w->resume);
      resume();
    }
  }
};

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  // Moving state_ out first makes a second release do nothing, and the local pointer keeps the
  // state alive through release_one even when this was its last owner.
  if (auto state = std::move(state_)) state->release_one();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

// Waiters still queued are woken as cancelled, so their coroutines do not hang forever.
AsyncSemaphore::~AsyncSemaphore() { state_->cancel_all(); }

boost::asio::awaitable<Permit> AsyncSemaphore::acquire() {
  auto permit = co_await acquire_impl(nullptr);
  if (!permit) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*permit);
}

boost::asio::awaitable<std::optional<Permit>> AsyncSemaphore::acquire_or_cancelled(const CancellationSignal& cancel) {
  return acquire_impl(&cancel);
}

boost::asio::awaitable<std::optional<Permit>> AsyncSemaphore::acquire_impl(const CancellationSignal* cancel) {
  // From here the coroutine relies on its own copy of the state, as the semaphore may be destroyed
  // while it is suspended.
  auto state = state_;
  if (cancel != nullptr && cancel->fired()) co_return std::nullopt;
  if (auto permit = try_acquire()) co_return permit;
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  // Weak, so that a cancellation callback does not keep the state alive; one that runs after the
  // state is gone does nothing.
  std::weak_ptr<detail::SemaphoreState> weak = state;
  auto cancel_waiter = [weak, waiter] {
    if (auto s = weak.lock()) s->cancel(waiter);
  };
  CancellationSubscription subscription;
  if (cancel != nullptr) subscription = cancel->on_fire(cancel_waiter);  // `cancel` is not used after this
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto suspended = detail::suspend(
      [state, waiter](std::function<void()> resume) { state->enqueue(waiter, std::move(resume)); }, cancel_waiter);
  co_await std::move(suspended);
  subscription.reset();
  std::optional<Permit> result;
  {
    std::lock_guard lock(state->mutex);
    // A permit granted before the cancellation arrived is still returned; a cancelled waiter
    // yields an empty result.
    if (waiter->state == detail::Waiter::State::woken) result = std::move(waiter->permit);
  }
  co_return result;
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  // A non-empty queue refuses the caller, which keeps newcomers behind those already waiting.
  if (!state_->queue.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  ++state_->in_flight;
  return state_->make_permit();
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t AsyncSemaphore::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

}  // namespace zv::async
