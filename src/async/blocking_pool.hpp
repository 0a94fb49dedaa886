#pragma once
// Runs a blocking function on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result (or the exception it threw). The function owns what it uses (captured by value): it runs to its end even when
// the awaiting task is dropped meanwhile.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>

namespace zv::async {

namespace detail {

// The part that runs on the pool; its parameters live in its own frame.
template <class F, class Slot>
boost::asio::awaitable<void> run_into(F f, std::shared_ptr<Slot> slot) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
  } else {
    slot->emplace(f());
  }
  co_return;
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(boost::asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto slot = std::make_shared<Slot>();
  auto on_pool = boost::asio::co_spawn(pool, detail::run_into(std::move(f), slot), boost::asio::use_awaitable);
  co_await std::move(on_pool);
  if constexpr (!std::is_void_v<R>) co_return std::move(**slot);
}

}  // namespace zv::async
