#pragma once
// Running a task in the background and waiting for it at most a limit on a clock: the caller goes on after the
// limit while the task keeps running (its locks and children are its own business).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "util/clock.hpp"

namespace zv::async {

// Spawns `task` on `executor` and waits until it ends (or is dropped by a stopping executor), at most `limit` on
// `clock`. False on time-out; the task goes on.
boost::asio::awaitable<bool> finished_within(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                             std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit);

}  // namespace zv::async
