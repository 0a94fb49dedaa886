/*
 * Lets coroutines and callbacks wait until a version counter passes the number they have seen.
 * Both become a Waiter in a mutex-guarded NotifierState, and whichever comes first, a notify, a
 * close, a cancellation or the notifier's destruction, settles that waiter's state under the lock.
 * Its resume function then runs outside the lock: a coroutine continues through a post to its own
 * executor, a callback runs directly on the waking thread.
 */
#include "async/watch.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "async/waiter.hpp"

namespace zv::async {

namespace detail {

struct NotifierState {
  std::mutex mutex;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Checks and queues under one lock, so no notify can slip in between. A waiter cancelled
  // beforehand resumes at once and stays cancelled, even if a newer version exists.
  void enqueue(const std::shared_ptr<Waiter>& waiter, std::uint64_t seen, std::function<void()> resume) {
    bool resume_now = false;
    {
      std::lock_guard lock(mutex);
      if (waiter->state == Waiter::State::cancelled) {
        resume_now = true;
      } else if (version > seen || closed) {
        waiter->state = Waiter::State::woken;
        waiter->value = version;
        resume_now = true;
      } else {
        waiter->state = Waiter::State::queued;
        waiter->resume = std::move(resume);
        waiters.push_back(waiter);
      }
    }
    if (resume_now) resume();
  }

  // A queued waiter is taken out and resumed here; a pending one is only marked, and enqueue
  // resumes it later. One already woken or cancelled is left alone, so resume runs once.
  void cancel(const std::shared_ptr<Waiter>& waiter) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex);
      if (waiter->state == Waiter::State::queued) {
        waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
        resume = std::move(waiter->resume);
        waiter->state = Waiter::State::cancelled;
      } else if (waiter->state == Waiter::State::pending) {
        waiter->state = Waiter::State::cancelled;
      }
    }
    if (resume) resume();
  }

  enum class Wake { new_version, closing, going_away };

  // Wakes every waiter: with a new version, with the last one (closing), or cancelled (going away).
  void wake_all(Wake why) {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mutex);
      if (why == Wake::new_version) ++version;
      if (why == Wake::closing) closed = true;
      for (auto& w : waiters) {
        w->state = why == Wake::going_away ? Waiter::State::cancelled : Waiter::State::woken;
        // Closing leaves the version as it was: a receiver that has seen 3 gets 3 back, and its
        // see(3) returns false.
        w->value = version;
        resumes.push_back(std::move(w->resume));
      }
      waiters.clear();
    }
    // The mutex is not recursive, so a callback that asks for version() would deadlock if it ran
    // under the lock.
    for (auto& resume : resumes) resume();
  }
};

}  // namespace detail

WatchNotifier::WatchNotifier() : state_(std::make_shared<detail::NotifierState>()) {}

WatchNotifier::~WatchNotifier() { state_->wake_all(detail::NotifierState::Wake::going_away); }

std::uint64_t WatchNotifier::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

std::uint64_t WatchNotifier::notify() {
  state_->wake_all(detail::NotifierState::Wake::new_version);
  return version();
}

void WatchNotifier::close() { state_->wake_all(detail::NotifierState::Wake::closing); }

bool WatchNotifier::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

WatchSubscription WatchNotifier::on_newer(std::uint64_t seen, std::function<void()> callback) {
  auto waiter = std::make_shared<detail::Waiter>();
  state_->enqueue(waiter, seen, [waiter, callback = std::move(callback)] {
    // Withdrawal and the notifier's destruction also run this function, but with the state
    // cancelled, so the callback is skipped.
    if (waiter->state == detail::Waiter::State::woken) callback();
  });
  std::weak_ptr<detail::NotifierState> weak = state_;
  return WatchSubscription([weak, waiter] {
    if (auto s = weak.lock()) s->cancel(waiter);
  });
}

boost::asio::awaitable<std::uint64_t> WatchNotifier::wait_newer(std::uint64_t seen) {
  auto version = co_await wait_impl(seen, nullptr);
  if (!version) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return *version;
}

boost::asio::awaitable<std::optional<std::uint64_t>> WatchNotifier::wait_newer_or_cancelled(
    std::uint64_t seen, const CancellationSignal& cancel) {
  return wait_impl(seen, &cancel);
}

boost::asio::awaitable<std::optional<std::uint64_t>> WatchNotifier::wait_impl(std::uint64_t seen,
                                                                              const CancellationSignal* cancel) {
  // Keeps the state alive across the suspension, as the mutex is locked again afterwards even if
  // the notifier is gone.
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    // With seen 2 and version 3 this returns 3 without suspending. enqueue repeats the test
    // because a notify may arrive once this lock is released.
    if (state->version > seen || state->closed) co_return state->version;
  }
  auto waiter = std::make_shared<detail::Waiter>();
  std::weak_ptr<detail::NotifierState> weak = state;
  auto cancel_waiter = [weak, waiter] {
    if (auto s = weak.lock()) s->cancel(waiter);
  };
  CancellationSubscription subscription;
  if (cancel != nullptr) subscription = cancel->on_fire(cancel_waiter);
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto suspended = detail::suspend(
      [state, waiter, seen](std::function<void()> resume) { state->enqueue(waiter, seen, std::move(resume)); },
      cancel_waiter);
  co_await std::move(suspended);
  subscription.reset();
  std::lock_guard lock(state->mutex);
  // No version means `cancel` fired, asio cancelled the wait or the notifier was destroyed.
  if (waiter->state != detail::Waiter::State::woken) co_return std::nullopt;
  co_return waiter->value;
}

}  // namespace zv::async
