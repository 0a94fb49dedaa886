#pragma once
// Awaiting a task on a strand of the current executor.
//
// Asio's parallel groups (the || and && of its awaitable operators) start their operations first and register
// their own cancellation handler with the caller's slot afterwards. On an executor run by several threads an
// operation can finish the whole group on another thread in between, and the late registration then writes into
// a slot that the resumed caller has already cleared or reused. On a strand, nothing the group started can run
// until the group is set up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zv::async {

template <typename T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace zv::async
