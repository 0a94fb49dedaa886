#pragma once
// Waiting for a task at most a limit on a clock, in two ways: `finished_within` leaves the task running after the
// limit (its locks and children are its own business), `finished_or_dropped_within` drops it there (cancels it and
// waits until it has let go of everything it held).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "util/clock.hpp"

namespace zv::async {

// Spawns `task` on `executor` and waits until it ends (or is dropped by a stopping executor), at most `limit` on
// `clock`. False on time-out; the task goes on. A caller cancelled through asio meanwhile gets operation_aborted
// (the task goes on then as well).
boost::asio::awaitable<bool> finished_within(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                             std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit);

// Runs `task` on a strand of `executor` and waits until it ends, at most `limit` on `clock`. At the limit the task is
// dropped: cancelled through asio (terminal cancellation, delivered on its strand, so every wait inside it ends
// with operation_aborted) and awaited until it has unwound, so that its locks, children and guards are let go before
// this returns false. True when it ended within the limit. A caller cancelled through asio meanwhile drops the task
// the same way and then gets operation_aborted. What the task throws is not passed on.
boost::asio::awaitable<bool> finished_or_dropped_within(boost::asio::any_io_executor executor,
                                                        boost::asio::awaitable<void> task,
                                                        std::shared_ptr<const Clock> clock,
                                                        std::chrono::nanoseconds limit);

// Throws operation_aborted when the awaiting coroutine has been cancelled through asio: a wait that answers a
// cancellation with a value (a timer that reports "not expired", a probe that reports "no answer") is followed by
// one of these where that value would otherwise be taken for a real outcome.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace zv::async
