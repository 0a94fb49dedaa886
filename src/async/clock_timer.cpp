#include "async/clock_timer.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "async/waiter.hpp"

namespace zv::async {

namespace detail {

// On a ManualClock the waits queue here until advance() reaches the expiry; the timer listens to the clock
// only while waits are queued. On any other clock a steady_timer does the waiting.
struct ClockTimerState : std::enable_shared_from_this<ClockTimerState> {
  ClockTimerState(const asio::any_io_executor& executor, std::shared_ptr<const Clock> clock)
      : executor(executor), manual(std::dynamic_pointer_cast<const ManualClock>(clock)) {
    if (!manual) real.emplace(executor);
  }

  asio::any_io_executor executor;
  std::shared_ptr<const ManualClock> manual;
  std::optional<asio::steady_timer> real;  // used from the timer's strand only

  std::mutex mutex;
  ClockTimer::time_point expiry{};
  std::vector<std::shared_ptr<Waiter>> waiters;  // queued waits (manual clock)
  std::uint64_t listener = 0;                    // the clock's id of our listener, 0 when not listening

  bool expired() const { return manual->now_monotonic() >= expiry; }

  void enqueue(const std::shared_ptr<Waiter>& waiter, std::function<void()> resume) {
    bool resume_now = false;
    {
      std::lock_guard lock(mutex);
      if (waiter->state == Waiter::State::cancelled) {
        resume_now = true;
      } else if (expired()) {
        waiter->state = Waiter::State::woken;
        resume_now = true;
      } else {
        start_listening();
        // The time is read again now that the listener is in place: an advance between the reads reaches it.
        if (expired()) {
          waiter->state = Waiter::State::woken;
          resume_now = true;
          if (waiters.empty()) stop_listening();
        } else {
          waiter->state = Waiter::State::queued;
          waiter->resume = std::move(resume);
          waiters.push_back(waiter);
        }
      }
    }
    if (resume_now) resume();
  }

  // Wakes the waits the advance reached. The advancing thread is outside the timer's context, which may finish
  // (and a test's private context be destroyed) as soon as the woken waits have run: the executor returned, counted
  // as work, keeps it running until the caller has let go of the wake-ups' copies of its executors and of this state.
  std::optional<asio::any_io_executor> on_advance(ClockTimer::time_point now) {
    std::vector<std::function<void()>> resumes;
    std::optional<asio::any_io_executor> busy;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty() || now < expiry) return std::nullopt;
      busy.emplace(asio::prefer(executor, asio::execution::outstanding_work.tracked));
      resumes = take_waiters(Waiter::State::woken);
    }
    for (auto& resume : resumes) resume();
    return busy;
  }

  // Ends every queued wait as cancelled, moving the expiry when one is given.
  std::size_t cancel_all(std::optional<ClockTimer::time_point> new_expiry = std::nullopt) {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mutex);
      if (new_expiry) expiry = *new_expiry;
      resumes = take_waiters(Waiter::State::cancelled);
    }
    for (auto& resume : resumes) resume();
    return resumes.size();
  }

  void cancel_one(const std::shared_ptr<Waiter>& waiter) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex);
      if (waiter->state == Waiter::State::queued) {
        waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
        resume = std::move(waiter->resume);
        if (waiters.empty()) stop_listening();
      }
      if (waiter->state != Waiter::State::woken) waiter->state = Waiter::State::cancelled;
    }
    if (resume) resume();
  }

 private:
  // Both run under `mutex`; the clock's own lock is only ever taken inside ours.
  void start_listening() {
    if (listener != 0) return;
    std::weak_ptr<ClockTimerState> weak = weak_from_this();
    listener = manual->listen([weak](ClockTimer::time_point now) {
      std::optional<asio::any_io_executor> busy;  // let go of last
      if (auto self = weak.lock()) busy = self->on_advance(now);
    });
  }
  void stop_listening() {
    if (listener == 0) return;
    manual->unlisten(std::exchange(listener, 0));
  }

  std::vector<std::function<void()>> take_waiters(Waiter::State end_state) {
    std::vector<std::function<void()>> resumes;
    for (auto& w : waiters) {
      w->state = end_state;
      resumes.push_back(std::move(w->resume));
    }
    waiters.clear();
    stop_listening();
    return resumes;
  }
};

namespace {

// Ends the waits of an execution context's timers on a manual clock when the context shuts down: such a wait is
// not an operation the context owns, so without this a suspended coroutine, and everything it holds, would
// outlive the context.
class ManualClockTimers final : public asio::execution_context::service {
 public:
  using key_type = ManualClockTimers;
  static inline asio::execution_context::id id;

  explicit ManualClockTimers(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::weak_ptr<ClockTimerState> timer) {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [](const auto& weak) { return weak.expired(); });
    timers_.push_back(std::move(timer));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ClockTimerState>> timers;
    {
      std::lock_guard lock(mutex_);
      timers.swap(timers_);
    }
    for (auto& weak : timers) {
      if (auto timer = weak.lock()) timer->cancel_all();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ClockTimerState>> timers_;
};

}  // namespace

}  // namespace detail

ClockTimer::ClockTimer(const boost::asio::any_io_executor& executor, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<detail::ClockTimerState>(executor, std::move(clock))) {
  if (state_->manual) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::use_service<detail::ManualClockTimers>(context).add(state_);
  }
}

ClockTimer::~ClockTimer() { cancel(); }

std::size_t ClockTimer::expires_at(time_point at) {
  if (state_->real) {
    std::lock_guard lock(state_->mutex);
    state_->expiry = at;
    return state_->real->expires_at(at);
  }
  return state_->cancel_all(at);
}

ClockTimer::time_point ClockTimer::expiry() const {
  std::lock_guard lock(state_->mutex);
  return state_->expiry;
}

std::size_t ClockTimer::cancel() {
  if (state_->real) return state_->real->cancel();
  return state_->cancel_all();
}

boost::asio::awaitable<bool> ClockTimer::wait() {
  auto state = state_;  // the wait keeps the state alive past the timer's destruction
  if (state->real) {
    // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto waiting = state->real->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    co_return !ec;
  }
  auto waiter = std::make_shared<detail::Waiter>();
  auto suspended =
      detail::suspend([state, waiter](std::function<void()> resume) { state->enqueue(waiter, std::move(resume)); },
                      [state, waiter] { state->cancel_one(waiter); });
  co_await std::move(suspended);
  std::lock_guard lock(state->mutex);
  co_return waiter->state == detail::Waiter::State::woken;
}

void ClockTimer::async_wait(std::function<void(bool expired)> handler) {
  auto state = state_;
  if (state->real) {
    state->real->async_wait(
        [handler = std::move(handler)](const boost::system::error_code& ec) mutable { handler(!ec); });
    return;
  }
  auto waiter = std::make_shared<detail::Waiter>();
  state->enqueue(waiter, [state, waiter, handler = std::move(handler)]() mutable {
    boost::asio::post(state->executor, [state, waiter, handler = std::move(handler)]() mutable {
      bool expired = false;
      {
        std::lock_guard lock(state->mutex);
        expired = waiter->state == detail::Waiter::State::woken;
      }
      handler(expired);
    });
  });
}

}  // namespace zv::async
