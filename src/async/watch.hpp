#pragma once
// WatchChannel<T>: holds the latest value of something that changes (a status, a flag) and lets
// coroutines wait for the next change. Every send() replaces the value and bumps a version; a receiver
// remembers the version it has seen and changed() completes as soon as a newer one exists (at once when
// one already does). Intermediate values may be skipped: receivers always see the latest value.
// The channel object is the sending side; copies of it share that side, and when the last copy is gone the
// channel is closed: receivers see closed() and their waits end.
//
//   WatchChannel<bool> paused(false);
//   auto rx = paused.subscribe();
//   while (co_await rx.changed()) show(rx.borrow_and_update());
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/cancellation.hpp"

namespace zv::async {

namespace detail {
struct NotifierState;
}

// Keeps one callback waiting for a newer version; destroying or resetting it withdraws the callback.
class WatchSubscription {
 public:
  WatchSubscription() = default;
  ~WatchSubscription() { reset(); }
  WatchSubscription(WatchSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  WatchSubscription& operator=(WatchSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  friend class WatchNotifier;
  explicit WatchSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  std::function<void()> cancel_;
};

// The version counter and waiter list behind WatchChannel (not templated, so the coroutine machinery
// stays in one source file). Version 0 is the initial value.
class WatchNotifier {
 public:
  WatchNotifier();
  ~WatchNotifier();
  WatchNotifier(const WatchNotifier&) = delete;
  WatchNotifier& operator=(const WatchNotifier&) = delete;

  std::uint64_t version() const;
  // Bumps the version, wakes every waiter, returns the new version.
  std::uint64_t notify();
  // No version will follow: wakes every waiter, and later waits complete at once.
  void close();
  bool closed() const;

  // Completes with the current version once it is greater than `seen` or the notifier is closed.
  boost::asio::awaitable<std::uint64_t> wait_newer(std::uint64_t seen);
  // The same, or no version when `cancel` fired first.
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_newer_or_cancelled(std::uint64_t seen,
                                                                               const CancellationSignal& cancel);
  // The same as wait_newer, or no version when the wait was cancelled through asio, without the throw.
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_newer_unless_cancelled(std::uint64_t seen) {
    return wait_impl(seen, nullptr);
  }
  // Calls `callback` once, on the thread that notifies or closes (at once when a newer version exists or the
  // notifier is closed already), unless the subscription is withdrawn first.
  [[nodiscard]] WatchSubscription on_newer(std::uint64_t seen, std::function<void()> callback);

 private:
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_impl(std::uint64_t seen, const CancellationSignal* cancel);
  std::shared_ptr<detail::NotifierState> state_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchChannel {
 public:
  explicit WatchChannel(T initial = T{})
      : shared_(std::make_shared<Shared>(std::move(initial))), sending_side_(std::make_shared<SendingSide>(shared_)) {}

  void send(T value) {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(value);
    shared_->version = shared_->notifier.notify();
  }
  // Changes the value in place under the channel's lock and notifies.
  template <class F>
  void send_modify(F&& modify) {
    std::lock_guard lock(shared_->mutex);
    modify(shared_->value);
    shared_->version = shared_->notifier.notify();
  }

  T borrow() const {  // a copy of the current value
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_, version()); }

 private:
  friend class WatchReceiver<T>;
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    WatchNotifier notifier;
  };
  // Held by every copy of the channel; the last one to go closes it.
  struct SendingSide {
    explicit SendingSide(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    ~SendingSide() { shared->notifier.close(); }
    SendingSide(const SendingSide&) = delete;
    SendingSide& operator=(const SendingSide&) = delete;
    std::shared_ptr<Shared> shared;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SendingSide> sending_side_;
};

// One reader's view of a channel: the value plus the version it has seen. Copyable; each copy keeps its
// own seen version. Use one receiver per coroutine. A default-constructed receiver belongs to a channel that
// nobody sends on: it holds T{}, never changes and never closes.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() : shared_(std::make_shared<Shared>(T{})), seen_(0) {}

  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, now counted as seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version > seen_;
  }
  // The sending side is gone: no value will follow the current one.
  bool closed() const { return shared_->notifier.closed(); }

  // Completes when the value changed since it was last seen, counts the new version as seen and returns
  // true; returns false when the channel closed with nothing new to see.
  boost::asio::awaitable<bool> changed() { co_return see(co_await shared_->notifier.wait_newer(seen_)); }
  // The same; false also when `cancel` fired first (closed() tells the two apart).
  boost::asio::awaitable<bool> changed_or_cancelled(const CancellationSignal& cancel) {
    auto v = co_await shared_->notifier.wait_newer_or_cancelled(seen_, cancel);
    co_return v.has_value() && see(*v);
  }
  // The same as changed(), false also when the wait was cancelled through asio: for a race against work whose
  // end cancels the wait on nearly every call, where a throw would cost more than the rest of the call.
  boost::asio::awaitable<bool> changed_unless_cancelled() {
    auto v = co_await shared_->notifier.wait_newer_unless_cancelled(seen_);
    co_return v.has_value() && see(*v);
  }
  // Calls `callback` once the value changes after what was last seen or the channel closes, on the sending
  // thread; nothing is counted as seen (has_changed() and closed() tell what happened).
  [[nodiscard]] WatchSubscription on_change(std::function<void()> callback) const {
    return shared_->notifier.on_newer(seen_, std::move(callback));
  }

 private:
  friend class WatchChannel<T>;
  using Shared = typename WatchChannel<T>::Shared;
  WatchReceiver(std::shared_ptr<Shared> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {}
  bool see(std::uint64_t version) {
    if (version <= seen_) return false;
    seen_ = version;
    return true;
  }
  std::shared_ptr<Shared> shared_;
  std::uint64_t seen_;
};

}  // namespace zv::async
