#pragma once
// WatchChannel<T>: holds the latest value of something that changes (a status, a flag) and lets
// coroutines wait for the next change. Every send() replaces the value and bumps a version; a receiver
// remembers the version it has seen and changed() completes as soon as a newer one exists (at once when
// one already does). Intermediate values may be skipped: receivers always see the latest value.
//
//   WatchChannel<bool> paused(false);
//   auto rx = paused.subscribe();
//   co_await rx.changed();
//   bool now = rx.borrow_and_update();
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/cancellation.hpp"

namespace zv::async {

namespace detail {
struct NotifierState;
}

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

  // Completes with the current version once it is greater than `seen`.
  boost::asio::awaitable<std::uint64_t> wait_newer(std::uint64_t seen);
  // The same, or no version when `cancel` fired first.
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_newer_or_cancelled(std::uint64_t seen,
                                                                               const CancellationSignal& cancel);

 private:
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_impl(std::uint64_t seen, const CancellationSignal* cancel);
  std::shared_ptr<detail::NotifierState> state_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchChannel {
 public:
  explicit WatchChannel(T initial = T{}) : shared_(std::make_shared<Shared>(std::move(initial))) {}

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
  std::shared_ptr<Shared> shared_;
};

// One reader's view of a channel: the value plus the version it has seen. Copyable; each copy keeps its
// own seen version. Use one receiver per coroutine.
template <class T>
class WatchReceiver {
 public:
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
  // Completes when the value changed since it was last seen, and counts the new version as seen.
  boost::asio::awaitable<void> changed() { seen_ = co_await shared_->notifier.wait_newer(seen_); }
  // The same; false when `cancel` fired first.
  boost::asio::awaitable<bool> changed_or_cancelled(const CancellationSignal& cancel) {
    auto v = co_await shared_->notifier.wait_newer_or_cancelled(seen_, cancel);
    if (!v) co_return false;
    seen_ = *v;
    co_return true;
  }

 private:
  friend class WatchChannel<T>;
  using Shared = typename WatchChannel<T>::Shared;
  WatchReceiver(std::shared_ptr<Shared> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t seen_;
};

}  // namespace zv::async
