#pragma once
// KeyedAsyncLocks: one AsyncMutex per key (a model id, a path), made on first use and dropped as soon as
// nobody holds or waits for it, so the number of entries stays as small as the keys in use.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"

namespace zv::async {

namespace detail {
struct KeyedState;
struct KeyedEntry;
}  // namespace detail

class KeyedAsyncLocks {
 public:
  // Holds the lock of one key until destroyed (or unlock()ed).
  class Guard {
   public:
    Guard() = default;
    ~Guard() { unlock(); }
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return inner_.owns_lock(); }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class KeyedAsyncLocks;
    Guard(std::shared_ptr<detail::KeyedState> state, std::shared_ptr<detail::KeyedEntry> entry, std::string key,
          AsyncMutex::Guard inner);
    std::shared_ptr<detail::KeyedState> state_;
    std::shared_ptr<detail::KeyedEntry> entry_;
    std::string key_;
    AsyncMutex::Guard inner_;
  };

  KeyedAsyncLocks();
  ~KeyedAsyncLocks();
  KeyedAsyncLocks(const KeyedAsyncLocks&) = delete;
  KeyedAsyncLocks& operator=(const KeyedAsyncLocks&) = delete;

  boost::asio::awaitable<Guard> lock(std::string key);  // throws operation_aborted when cancelled through asio
  boost::asio::awaitable<std::optional<Guard>> lock_or_cancelled(std::string key, const CancellationSignal& cancel);
  std::optional<Guard> try_lock(const std::string& key);

  bool is_locked(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;  // lockers of the key not holding it yet
  std::size_t key_count() const;                      // keys currently held or waited for

 private:
  boost::asio::awaitable<std::optional<Guard>> lock_impl(std::string key, const CancellationSignal* cancel);
  std::shared_ptr<detail::KeyedState> state_;
};

}  // namespace zv::async
