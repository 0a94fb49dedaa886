/*
 * Serialises coroutines per string key through a shared map from key to a counted mutex entry. A
 * locker first counts itself in with add_user, then takes the entry's AsyncMutex, and is counted
 * out by drop_user, either from its Guard or at once when it gets no lock. Guards share ownership
 * of the map, so they may outlive the KeyedAsyncLocks that made them.
 */
#include "async/keyed_locks.hpp"

#include <mutex>
#include <unordered_map>

namespace zv::async {

namespace detail {

struct KeyedEntry {
  AsyncMutex mutex;
  std::size_t users = 0;  // holders and waiters
};

struct KeyedState {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<KeyedEntry>> entries;

  // Called before the entry's mutex is tried, so the entry cannot be erased under a waiter. With A
  // holding and B waiting, users is 2; A's unlock makes it 1 and B gets the same mutex; B's unlock
  // makes it 0 and the entry goes.
  std::shared_ptr<KeyedEntry> add_user(const std::string& key) {
    std::lock_guard lock(mutex);
    auto& entry = entries[key];
    if (!entry) entry = std::make_shared<KeyedEntry>();
    ++entry->users;
    return entry;
  }

  void drop_user(const std::string& key, const std::shared_ptr<KeyedEntry>& entry) {
    std::lock_guard lock(mutex);
    if (--entry->users == 0) {
      auto it = entries.find(key);
      if (it != entries.end() && it->second == entry) entries.erase(it);
    }
  }
};

}  // namespace detail

KeyedAsyncLocks::Guard::Guard(std::shared_ptr<detail::KeyedState> state, std::shared_ptr<detail::KeyedEntry> entry,
                              std::string key, AsyncMutex::Guard inner)
    : state_(std::move(state)), entry_(std::move(entry)), key_(std::move(key)), inner_(std::move(inner)) {}

KeyedAsyncLocks::Guard& KeyedAsyncLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    key_ = std::move(other.key_);
    inner_ = std::move(other.inner_);
  }
  return *this;
}

void KeyedAsyncLocks::Guard::unlock() {
  if (!state_) return;
  // Unlocked while this user is still counted: if the count were dropped first, a newcomer could
  // make a fresh entry and lock the key while this mutex is still held.
  inner_.unlock();
  state_->drop_user(key_, entry_);
  state_.reset();
  entry_.reset();
}

KeyedAsyncLocks::KeyedAsyncLocks() : state_(std::make_shared<detail::KeyedState>()) {}
KeyedAsyncLocks::~KeyedAsyncLocks() = default;

boost::asio::awaitable<KeyedAsyncLocks::Guard> KeyedAsyncLocks::lock(std::string key) {
  auto guard = co_await lock_impl(std::move(key), nullptr);
  if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*guard);
}

boost::asio::awaitable<std::optional<KeyedAsyncLocks::Guard>> KeyedAsyncLocks::lock_or_cancelled(
    std::string key, const CancellationSignal& cancel) {
  return lock_impl(std::move(key), &cancel);
}

boost::asio::awaitable<std::optional<KeyedAsyncLocks::Guard>> KeyedAsyncLocks::lock_impl(
    std::string key, const CancellationSignal* cancel) {
  // The local copy keeps the map alive while the coroutine waits, even if the KeyedAsyncLocks is
  // destroyed meanwhile.
  auto state = state_;
  auto entry = state->add_user(key);
  std::optional<AsyncMutex::Guard> inner;
  try {
    if (cancel != nullptr) {
      inner = co_await entry->mutex.lock_or_cancelled(*cancel);
    } else {
      inner = co_await entry->mutex.lock();
    }
  } catch (...) {
    // A wait that throws builds no Guard, so its user is counted out here; otherwise the entry
    // would stay in the map.
    state->drop_user(key, entry);
    throw;
  }
  if (!inner) {
    state->drop_user(key, entry);
    co_return std::nullopt;
  }
  co_return Guard(state, entry, std::move(key), std::move(*inner));
}

std::optional<KeyedAsyncLocks::Guard> KeyedAsyncLocks::try_lock(const std::string& key) {
  auto entry = state_->add_user(key);
  auto inner = entry->mutex.try_lock();
  if (!inner) {
    state_->drop_user(key, entry);
    return std::nullopt;
  }
  return Guard(state_, entry, key, std::move(*inner));
}

bool KeyedAsyncLocks::is_locked(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key);
  return it != state_->entries.end() && it->second->mutex.is_locked();
}

std::size_t KeyedAsyncLocks::waiting(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(key);
  return it == state_->entries.end() ? 0 : it->second->mutex.waiting();
}

std::size_t KeyedAsyncLocks::key_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace zv::async
