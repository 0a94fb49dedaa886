#pragma once
// Whether an executor runs one handler at a time: a strand, or an io_context made to be run by one thread. Code that
// hands a cancellation to a task on the task's own executor relies on it, since the two must never run at once.
// A thread pool's executor always runs handlers on several threads at once, so its type alone refuses it; any other
// executor but a strand is checked when it is used.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string_view>
#include <type_traits>

namespace zv::async {

namespace detail {

template <typename Executor>
struct IsStrand : std::false_type {};
template <typename Inner>
struct IsStrand<boost::asio::strand<Inner>> : std::true_type {};

template <typename Executor>
struct IsThreadPoolExecutor : std::false_type {};
template <typename Allocator, unsigned int Bits>
struct IsThreadPoolExecutor<boost::asio::thread_pool::basic_executor_type<Allocator, Bits>> : std::true_type {};

}  // namespace detail

// False for an executor type that can never run one handler at a time (a thread pool's).
template <typename Executor>
inline constexpr bool kMayRunOneHandlerAtATime = !detail::IsThreadPoolExecutor<Executor>::value;

// True for a strand (of any_io_executor, of an io_context's or of a thread pool's executor), and for an io_context's
// executor whose context was made to be run by one thread (concurrency hint 1); false for any other executor (a
// thread pool's, an io_context's that several threads may run).
bool runs_one_handler_at_a_time(const boost::asio::any_io_executor& executor);

// Throws std::logic_error unless `runs_one_handler_at_a_time(executor)`: "<user> needs an executor that runs one
// handler at a time (…): on this one <overlap>".
void require_one_handler_at_a_time(const boost::asio::any_io_executor& executor, std::string_view user,
                                   std::string_view overlap);

// As above, with nothing to check for a strand's type.
template <typename Executor>
requires kMayRunOneHandlerAtATime<Executor>
void require_one_handler_at_a_time(const Executor& executor, std::string_view user, std::string_view overlap) {
  if constexpr (!detail::IsStrand<Executor>::value) {
    require_one_handler_at_a_time(boost::asio::any_io_executor(executor), user, overlap);
  }
}

}  // namespace zv::async
