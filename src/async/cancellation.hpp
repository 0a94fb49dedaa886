#pragma once
// CancellationSignal: a one-shot "stop now" flag shared by copies of the handle.
// fire() sets it once and runs the registered callbacks on the firing thread (outside any lock of the
// signal); callbacks must be short and must not block. A callback registered after the signal fired runs
// at once on the registering thread. wait() suspends a coroutine until the signal fires.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace zv::async {

namespace detail {
struct SignalState;
}

// Keeps one callback registered; destroying or resetting it unregisters the callback (a callback that is
// running at that moment may still finish on its thread).
class CancellationSubscription {
 public:
  CancellationSubscription() = default;
  ~CancellationSubscription() { reset(); }
  CancellationSubscription(CancellationSubscription&& other) noexcept;
  CancellationSubscription& operator=(CancellationSubscription&& other) noexcept;
  CancellationSubscription(const CancellationSubscription&) = delete;
  CancellationSubscription& operator=(const CancellationSubscription&) = delete;

  void reset();

 private:
  friend class CancellationSignal;
  CancellationSubscription(std::weak_ptr<detail::SignalState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::SignalState> state_;
  std::uint64_t id_ = 0;
};

class CancellationSignal {
 public:
  CancellationSignal();  // a new, unfired signal; copies share it

  // Fires the signal; only the first call has an effect. Returns true for that first call.
  bool fire() const;
  bool fired() const;

  [[nodiscard]] CancellationSubscription on_fire(std::function<void()> callback) const;

  // Completes once the signal has fired (at once when it already has). Cancelling the awaiting
  // coroutine through asio's per-operation cancellation ends the wait with operation_aborted.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::SignalState> state_;
};

// Fires its signal once the last of its copies is gone. A completion handler that holds one fires the signal
// when its task has ended, and also when the task is dropped unfinished because its executor stopped: nothing is
// left waiting for ever on a signal that no handler would fire.
class FireWhenReleased {
 public:
  explicit FireWhenReleased(CancellationSignal signal) : guard_(std::make_shared<Guard>(std::move(signal))) {}

 private:
  struct Guard {
    explicit Guard(CancellationSignal s) : signal(std::move(s)) {}
    ~Guard() { signal.fire(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    CancellationSignal signal;
  };
  std::shared_ptr<Guard> guard_;
};

}  // namespace zv::async
