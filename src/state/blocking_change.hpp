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
#include <type_traits>
#include <utility>

#include "async/blocking_pool.hpp"
#include "state/app_state.hpp"

namespace zv::state {

template <class Change>
using ChangeResult = std::invoke_result_t<const Change&, AppState&>;

template <class Change>
boost::asio::awaitable<ChangeResult<Change>> change_on_blocking_pool(AppState& state,
                                                                     const boost::asio::any_io_executor& blocking_pool,
                                                                     const Change& change) {
  // The references stay valid: this frame is suspended until the change has run.
  return async::on_blocking_pool(blocking_pool, [&state, &change] { return change(state); });
}

// A temporary executor or change (an executor of another type converts into a temporary) would be gone
// before the change runs.
template <class Executor, class Change>
requires(!std::is_lvalue_reference_v<Executor> || !std::is_lvalue_reference_v<Change> ||
         !std::is_same_v<std::remove_cvref_t<Executor>,
                         boost::asio::any_io_executor>) void change_on_blocking_pool(AppState&, Executor&&,
                                                                                     Change&&) = delete;

}  // namespace zv::state
