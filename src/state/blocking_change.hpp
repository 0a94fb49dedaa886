#pragma once
// Changes of the state store from coroutines on the gateway's I/O threads. A change saves the whole document
// before it returns (flush to stable storage, and retries that sleep 20 ms and 80 ms), which would stall every
// connection served by that thread; this runs it on the blocking pool instead and resumes the caller on its own
// executor with the change's result:
//
//     const auto rotate = [](state::AppState& s) { return s.rotate_gateway_key(); };
//     auto rotated = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, rotate);
//
// The store, the executor and the change are taken by reference and must outlive the co_await: pass named
// objects (temporaries are refused at compile time). The change runs once, whatever happens to the caller;
// an exception it throws is rethrown in the caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "state/app_state.hpp"

namespace zv::state {

template <class Change>
using ChangeResult = std::invoke_result_t<const Change&, AppState&>;

namespace detail {

// Not a stored result: void changes have none.
template <class Change>
using ChangeSlot = std::conditional_t<std::is_void_v<ChangeResult<Change>>, bool, std::optional<ChangeResult<Change>>>;

// The part that runs on the blocking pool. Every parameter refers to the awaiting caller's frame, which stays
// suspended until this has finished.
template <class Change>
boost::asio::awaitable<void> run_change(AppState& state, const Change& change, ChangeSlot<Change>& slot) {
  if constexpr (std::is_void_v<ChangeResult<Change>>) {
    change(state);
    slot = true;
  } else {
    slot.emplace(change(state));
  }
  co_return;
}

}  // namespace detail

template <class Change>
boost::asio::awaitable<ChangeResult<Change>> change_on_blocking_pool(AppState& state,
                                                                     const boost::asio::any_io_executor& blocking_pool,
                                                                     const Change& change) {
  detail::ChangeSlot<Change> slot{};
  auto run = detail::run_change(state, change, slot);
  auto on_pool = boost::asio::co_spawn(blocking_pool, std::move(run), boost::asio::use_awaitable);
  co_await std::move(on_pool);
  if constexpr (!std::is_void_v<ChangeResult<Change>>) co_return std::move(*slot);
}

// A temporary executor or change (an executor of another type converts into a temporary) would be gone
// before the change runs.
template <class Executor, class Change>
requires(!std::is_lvalue_reference_v<Executor> || !std::is_lvalue_reference_v<Change> ||
         !std::is_same_v<std::remove_cvref_t<Executor>,
                         boost::asio::any_io_executor>) void change_on_blocking_pool(AppState&, Executor&&,
                                                                                     Change&&) = delete;

}  // namespace zv::state
