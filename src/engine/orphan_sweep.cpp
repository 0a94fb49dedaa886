/*
 * Checks an engine's port block concurrently and kills a process judged to be an orphan, provided
 * it can still be recognised.
 */
#include "engine/orphan_sweep.hpp"

#include <boost/asio/co_spawn.hpp>

#include "async/cancellation.hpp"
#include "engine/child_registry.hpp"
#include "engine/ports.hpp"
#include "platform/process_table.hpp"

namespace zv::engine {

boost::asio::awaitable<void> check_block_ports_at_once(boost::asio::any_io_executor executor, std::uint16_t first,
                                                       const std::set<std::uint16_t>& own, PortCheck check) {
  async::CancellationSignal all_done;
  {
    // Each completion handler holds a copy of `fire`, and this one goes at the closing brace, so
    // the wait below ends even when `own` covers the whole block.
    const async::FireWhenReleased fire(all_done);
    for (std::uint16_t port = first; port < first + kPortBlockSize; ++port) {
      if (own.contains(port)) continue;
      boost::asio::co_spawn(executor, check(port), [fire](std::exception_ptr) {});
    }
  }
  co_await all_done.wait();
}

void kill_judged_orphan(const std::string& slot_name, pid_t pid, std::optional<std::uint64_t> started) {
  auto slot = register_child_slot(slot_name);
  if (!slot->store(pid)) return;
  // Without a recorded start time nothing is killed, because the PID alone can't prove it's the
  // same process.
  if (started && platform::process_start_ticks(pid) == started) slot->kill_recorded();
  slot->clear();
}

}  // namespace zv::engine
