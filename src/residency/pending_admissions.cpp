/*
 * Keeps a ledger of bytes held by loads: each reservation gets an entry under its own id, so equal
 * sizes stay distinct, and its hold erases just that entry.
 */
#include "residency/pending_admissions.hpp"

#include <algorithm>

#include "platform/tool_text.hpp"

namespace zv::residency {

async::ScopedRelease PendingAdmissions::reserve(std::uint64_t bytes) {
  const std::uint64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(entries_mutex_);
    entries_.emplace_back(id, bytes);
  }
  // The callback owns a reference to the ledger, which therefore outlives its holds; `create`
  // provides the shared ownership this needs.
  return async::ScopedRelease([self = shared_from_this(), id] { self->remove(id); });
}

boost::asio::awaitable<async::ScopedRelease> PendingAdmissions::reserve_unconditionally(std::uint64_t bytes) {
  auto guard = co_await admission_lock_.lock();
  co_return reserve(bytes);
}

std::uint64_t PendingAdmissions::total_bytes() const {
  std::lock_guard lock(entries_mutex_);
  std::uint64_t total = 0;
  for (const auto& [id, bytes] : entries_) total = platform::saturating_add(total, bytes);
  return total;
}

void PendingAdmissions::remove(std::uint64_t id) {
  std::lock_guard lock(entries_mutex_);
  std::erase_if(entries_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace zv::residency
