/*
 * Tells from an executor's concrete type, and for an io_context from its concurrency hint, whether
 * its handlers can overlap, and turns a wrong executor into a std::logic_error. An executor type
 * that is not recognised counts as one whose handlers can overlap.
 */
#include "async/one_handler_at_a_time.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <stdexcept>
#include <string>

namespace zv::async {

namespace asio = boost::asio;

namespace {

// An io_context made to be run by one thread, as Asio itself tells it (its scheduler takes no locks then).
bool made_for_one_thread(asio::io_context& context) {
  const int hint = asio::use_service<asio::detail::scheduler>(context).concurrency_hint();
  // Hint 1 is compared on its own because it leaves Asio's locking flags on; hints that switch off
  // scheduler or reactor locking are caught by the other two tests.
  return hint == 1 || !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint) ||
         !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint);
}

template <typename IoExecutor>
bool one_thread_context(const asio::any_io_executor& executor) {
  const auto* target = executor.target<IoExecutor>();
  return target != nullptr && made_for_one_thread(asio::query(*target, asio::execution::context));
}

}  // namespace

bool runs_one_handler_at_a_time(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  using TrackedIoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  // target() matches the stored type exactly, so each accepted strand type is named; a strand over
  // another inner executor type yields null throughout and the answer is false.
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<IoExecutor>>() != nullptr ||
         executor.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr ||
         one_thread_context<IoExecutor>(executor) || one_thread_context<TrackedIoExecutor>(executor);
}

void require_one_handler_at_a_time(const asio::any_io_executor& executor, std::string_view user,
                                   std::string_view overlap) {
  if (runs_one_handler_at_a_time(executor)) return;
  throw std::logic_error(std::string(user) +
                         " needs an executor that runs one handler at a time (a strand, or an io_context run by one "
                         "thread): on this one " +
                         std::string(overlap));
}

}  // namespace zv::async
