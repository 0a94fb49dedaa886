#include "async/cancellation.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "async/waiter.hpp"

namespace zv::async {

namespace detail {
struct SignalState {
  std::mutex mutex;
  bool fired = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // in order of registration
};
}  // namespace detail

CancellationSubscription::CancellationSubscription(CancellationSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationSubscription& CancellationSubscription::operator=(CancellationSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationSubscription::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    auto it = state->callbacks.find(id_);
    if (it != state->callbacks.end()) {
      removed = std::move(it->second);
      state->callbacks.erase(it);
    }
  }
  state_.reset();
  id_ = 0;
}

CancellationSignal::CancellationSignal() : state_(std::make_shared<detail::SignalState>()) {}

bool CancellationSignal::fire() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return false;
    state_->fired = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
  return true;
}

bool CancellationSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

CancellationSubscription CancellationSignal::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancellationSubscription(state_, id);
    }
  }
  callback();
  return {};
}

boost::asio::awaitable<void> CancellationSignal::wait() const {
  if (fired()) co_return;
  struct Shared {
    std::mutex mutex;
    detail::Waiter waiter;
  };
  auto shared = std::make_shared<Shared>();
  // Takes the waiter's resume function if it is still waiting; called by whichever of "fired" and
  // "cancelled" comes first.
  auto wake = [shared](detail::Waiter::State outcome) {
    std::function<void()> resume;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->waiter.state == detail::Waiter::State::queued) {
        resume = std::move(shared->waiter.resume);
      }
      if (shared->waiter.state != detail::Waiter::State::woken &&
          shared->waiter.state != detail::Waiter::State::cancelled) {
        shared->waiter.state = outcome;
      }
    }
    if (resume) resume();
  };
  // Registered before suspending: when the signal fires first, the waiter is already woken and the
  // enqueue step below resumes the coroutine at once.
  CancellationSubscription subscription = on_fire([wake] { wake(detail::Waiter::State::woken); });
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto suspended = detail::suspend(
      [shared](std::function<void()> resume) {
        bool resume_now = false;
        {
          std::lock_guard lock(shared->mutex);
          if (shared->waiter.state == detail::Waiter::State::pending) {
            shared->waiter.state = detail::Waiter::State::queued;
            shared->waiter.resume = std::move(resume);
          } else {
            resume_now = true;  // woken or cancelled before the coroutine got suspended
          }
        }
        if (resume_now) resume();
      },
      [wake] { wake(detail::Waiter::State::cancelled); });
  co_await std::move(suspended);
  subscription.reset();
  bool cancelled;
  {
    std::lock_guard lock(shared->mutex);
    cancelled = shared->waiter.state == detail::Waiter::State::cancelled;
  }
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace zv::async
