// Changes handed from a coroutine to the blocking pool: the I/O thread keeps serving while a save waits for the
// disk, and the caller resumes on its own thread with the change's result.
#include "state/blocking_change.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "state/state_test_support.hpp"

using namespace zv::state;
namespace asio = boost::asio;

namespace zv {
namespace {

using state_test::Harness;
using state_test::HeldWriter;
using state_test::read_file;
using state_test::TempDir;

// Upper bound for the waits, so that a deadlock fails the test instead of hanging it. In a normal
// run the waits end as soon as the result is there.
constexpr auto kDeadlockGuard = std::chrono::seconds(30);

// A missing file, an unreadable one and one without a key all give no value, so comparing with a
// real key fails in those cases.
std::optional<std::string> key_on_disk(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = read_state_document(*text, 0);
  return doc.ok() ? doc->gateway_key : std::nullopt;
}

TEST(ChangeOnBlockingPool, TheIoThreadServesOthersWhileASaveWaitsForTheDisk) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  // Shared between the test and the writer, which blocks inside the write until the test calls
  // release().
  auto gate = std::make_shared<HeldWriter::Gate>();
  AppStateOptions options;
  options.writer = std::make_unique<HeldWriter>(gate);
  options.print_error = [](const std::string&) {};
  auto app = AppState::load(path, std::move(options));

  asio::io_context io;  // run by one thread: the only I/O thread
  // Keeps io.run() from returning while the loop has nothing to do, until the guard is reset at
  // the end.
  auto io_work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  asio::thread_pool pool(1);
  const asio::any_io_executor blocking = pool.get_executor();

  std::promise<WithSave<std::string>> rotated;
  std::promise<std::thread::id> resumed_on;
  const auto rotate = [](AppState& s) { return s.rotate_gateway_key(); };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto rotation = change_on_blocking_pool(*app, blocking, rotate);
        auto result = co_await std::move(rotation);
        // Set before the result, so once the result is ready the thread id is too.
        resumed_on.set_value(std::this_thread::get_id());
        rotated.set_value(std::move(result));
      },
      asio::detached);
  // The checks below mean something only once the writer is inside the write.
  ASSERT_TRUE(gate->wait_until_writing());

  // The save is held on the pool; a request's work on the I/O thread, reading the store, still runs.
  std::promise<bool> served;
  // Reading a pin during the held save also shows that readers do not wait for a lock kept through
  // the write.
  asio::post(io, [&] { served.set_value(app->is_pinned("m")); });
  auto answer = served.get_future();
  // Kept in a variable and asserted after release(): stopping here would leave the pool thread
  // stuck in the write.
  const bool answered = answer.wait_for(kDeadlockGuard) == std::future_status::ready;
  auto rotation = rotated.get_future();
  // A wait of zero only looks: the rotation must not finish before the disk does.
  EXPECT_NE(rotation.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate->release();
  ASSERT_TRUE(answered) << "the I/O thread was blocked by the save";
  EXPECT_FALSE(answer.get());

  ASSERT_EQ(rotation.wait_for(kDeadlockGuard), std::future_status::ready);
  const auto result = rotation.get();
  EXPECT_TRUE(result.save.ok());
  EXPECT_EQ(key_on_disk(path), std::optional<std::string>(result.value));
  // The change ran on the pool, but the coroutine must continue on the I/O thread that awaited it.
  EXPECT_EQ(resumed_on.get_future().get(), io_thread.get_id());

  // The guard goes first, since run() cannot return and the thread cannot be joined while it is
  // held.
  io_work.reset();
  io_thread.join();
  pool.join();
}

TEST(ChangeOnBlockingPool, HandsBackEveryKindOfResultAndRethrowsWhatTheChangeThrows) {
  TempDir dir;
  const auto path = dir.path / "zorvane-state.json";
  Harness h;
  auto app = AppState::load(path, h.options());
  asio::io_context io;
  asio::thread_pool pool(1);
  const asio::any_io_executor blocking = pool.get_executor();

  const auto disable = [](AppState& s) {
    return s.disable_model_with_llama_context_override("m", DisableReason::auto_failure_escalation, std::nullopt);
  };
  const auto probation = [](AppState& s) { return s.record_probation_attempt("m"); };  // Result<std::uint32_t>
  // Returns nothing, which covers the case where awaiting the change yields no value.
  const auto pin_and_forget = [](AppState& s) { (void)s.pin_model("p"); };
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto throwing = [](AppState&) -> Status { throw std::runtime_error("change failed"); };

  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto disabling = change_on_blocking_pool(*app, blocking, disable);
        const Status disabled = co_await std::move(disabling);
        EXPECT_TRUE(disabled.ok());
        auto attempt = change_on_blocking_pool(*app, blocking, probation);
        const Result<std::uint32_t> attempts = co_await std::move(attempt);
        EXPECT_EQ(attempts.value(), 1u);
        auto pinning = change_on_blocking_pool(*app, blocking, pin_and_forget);
        co_await std::move(pinning);
        EXPECT_TRUE(app->is_pinned("p"));
        auto broken = change_on_blocking_pool(*app, blocking, throwing);
        static_cast<void>(co_await std::move(broken));
        // Reached only if the await returns normally; the exception should leave the coroutine and
        // arrive in the completion handler.
        ADD_FAILURE() << "the change's exception did not reach the caller";
      },
      [&](std::exception_ptr e) { failure = e; });
  // The test's own thread acts as the I/O thread here and returns once the coroutine has ended, so
  // failure can be read without a lock.
  io.run();
  pool.join();

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
  // One write each for the disable, the probation attempt and the pin; the change that throws
  // never reaches the store.
  EXPECT_EQ(h.writes->load(), 3);
  auto doc = read_state_document(read_file(path).value_or(""), 0);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->disabled_models.at("m").probation_attempts, 1u);
  EXPECT_EQ(doc->pinned_models, (std::set<std::string>{"p"}));
}

}  // namespace
}  // namespace zv
