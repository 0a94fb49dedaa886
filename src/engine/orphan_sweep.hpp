#pragma once
// The start-up sweep of an engine's port block for engines an earlier run left behind, as both engines run it:
// the ports this run's own children hold are skipped, every other port is checked at once by the engine's own
// check, and an engine judged to be this gateway's is killed through a child-registry slot only while the PID
// still names the process that was judged. Also the loop that runs an engine's health supervisor each tick.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/clock_timer.hpp"
#include "util/clock.hpp"

namespace zv::engine {

using PortCheck = std::function<boost::asio::awaitable<void>(std::uint16_t port)>;

// The ports of the instances that hold a running child, each read under its process lock.
template <class Instance>
boost::asio::awaitable<std::set<std::uint16_t>> ports_of_running_children(
    std::vector<std::shared_ptr<Instance>> instances) {
  std::set<std::uint16_t> own;
  for (const auto& instance : instances) {
    auto held = co_await instance->process_lock().lock();
    if (instance->running) own.insert(instance->port());
  }
  co_return own;
}

// Runs `check` on every port of the block starting at `first` outside `own`, all at once; ends when the last
// check has ended or has been dropped unfinished because the runtime stopped.
boost::asio::awaitable<void> check_block_ports_at_once(boost::asio::any_io_executor executor, std::uint16_t first,
                                                       const std::set<std::uint16_t>& own, PortCheck check);

// Kills the engine at `pid` through a child-registry slot named `slot_name`, unless the PID was taken by another
// process since it was judged (its start time is no longer `started`).
void kill_judged_orphan(const std::string& slot_name, pid_t pid, std::optional<std::uint64_t> started);

// Calls `tick` every `period` of `clock` until the runtime stops.
template <class Tick>
boost::asio::awaitable<void> run_every_tick(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds period,
                                            Tick tick) {
  async::ClockTimer timer(co_await boost::asio::this_coro::executor, clock);
  for (;;) {
    timer.expires_at(clock->now_monotonic() + period);
    if (!co_await timer.wait()) co_return;
    co_await tick();
  }
}

}  // namespace zv::engine
