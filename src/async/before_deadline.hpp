#pragma once
// Internal to src/async: a wait raced against a deadline on a clock. Not for use outside the async sources (it pulls
// in Asio's awaitable operators).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "async/clock_timer.hpp"
#include "async/droppable_task.hpp"
#include "async/on_strand.hpp"
#include "util/clock.hpp"

namespace zv::async::detail {

// Awaits `wait` until `deadline` on `clock`: what it gives, or none when the deadline came first. Throws
// operation_aborted when the caller is cancelled through asio meanwhile (its timer ends at once then too, which is
// no deadline).
template <typename T>
boost::asio::awaitable<std::optional<T>> before_deadline(boost::asio::awaitable<T> wait,
                                                         std::shared_ptr<const Clock> clock,
                                                         std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  ClockTimer timer(co_await asio::this_coro::executor, std::move(clock));
  timer.expires_at(deadline);
  auto waited = timer.wait();
  auto racing = on_strand(std::move(wait) || std::move(waited));
  auto first = co_await std::move(racing);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (cancelled(caller)) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace zv::async::detail
