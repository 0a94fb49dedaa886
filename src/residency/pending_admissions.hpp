#pragma once
// The memory of loads admitted but not yet running: each admitted load reserves its bytes until its owner drops
// the reservation, and every admission counts them. One admission lock serialises the deciding and reserving.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/admission_permit.hpp"
#include "async/async_mutex.hpp"

namespace zv::residency {

class PendingAdmissions : public std::enable_shared_from_this<PendingAdmissions> {
 public:
  static std::shared_ptr<PendingAdmissions> create() {
    return std::shared_ptr<PendingAdmissions>(new PendingAdmissions());
  }

  // Held while a load is decided and reserved.
  async::AsyncMutex& admission_lock() { return admission_lock_; }

  // Adds an entry of `bytes`; the returned hold removes it. The caller holds the admission lock.
  async::ScopedRelease reserve(std::uint64_t bytes);
  // Takes the admission lock, reserves, lets the lock go.
  boost::asio::awaitable<async::ScopedRelease> reserve_unconditionally(std::uint64_t bytes);
  // The bytes of every entry (saturating).
  std::uint64_t total_bytes() const;

 private:
  PendingAdmissions() = default;
  void remove(std::uint64_t id);

  async::AsyncMutex admission_lock_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex entries_mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries_;  // (id, bytes) in reservation order
};

}  // namespace zv::residency
