#include "gateway/signals.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "stream/stream_registry.hpp"

namespace zv::gateway {

namespace asio = boost::asio;

namespace {

// How long the streams being written get to send their closing events before the process ends.
constexpr auto kStreamsClosingLimit = std::chrono::seconds(2);

// Every stream and request in flight is aborted, so that each client gets its protocol's closing events (or its
// aborted reply) instead of a cut connection, and the replies are given a moment to reach the clients.
asio::awaitable<void> close_streams(context::AppCtx& ctx) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kStreamsClosingLimit;
  while (ctx.requests_in_flight->load() > 0 && std::chrono::steady_clock::now() < give_up) {
    // Again at every look: a request still being prepared registers its stream later.
    if (ctx.services.streams) ctx.services.streams->abort_everything();
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Ends the process at once, without unwinding the runtime: engines are killed rather than stopped gracefully,
// nothing needs saving (every change is already on disk), and the clients' streams have been closed.
[[noreturn]] void stop_process(const context::TrackedChildKillers& killers) {
  if (killers.engine_children) killers.engine_children();
  if (killers.mlx_downloads) killers.mlx_downloads();
  if (killers.mlx_setup_children) killers.mlx_setup_children();
  std::fflush(stdout);
  std::_Exit(0);
}

void on_broken_pipe(int) {}

}  // namespace

void ignore_broken_pipe_signal() {
  // A handler that does nothing rather than SIG_IGN: the failing write returns EPIPE either way, but an ignored
  // signal stays ignored across exec, and engines and tools started by the gateway expect the default.
  struct sigaction action = {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void spawn_signal_task(const std::shared_ptr<context::AppCtx>& ctx, context::TrackedChildKillers killers) {
  auto term = std::make_shared<boost::asio::signal_set>(ctx->executor);
  boost::system::error_code ec;
  term->add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr,
                 "Zorvane: failed to install a SIGTERM handler: %s \u2014 the atexit backstop is still active, but a "
                 "plain SIGTERM will no longer stop local model server children before this process exits\n",
                 ec.message().c_str());
    return;
  }
  auto interrupt = std::make_shared<boost::asio::signal_set>(ctx->executor);
  interrupt->add(SIGINT, ec);
  if (ec) {
    std::fprintf(stderr, "Zorvane: failed to install a SIGINT handler: %s\n", ec.message().c_str());
    term->cancel();
    return;
  }
  auto shared_killers = std::make_shared<context::TrackedChildKillers>(std::move(killers));
  auto taken = std::make_shared<std::atomic_flag>();
  auto on_signal = [ctx, shared_killers, taken](std::string_view name) {
    if (taken->test_and_set()) return;
    ctx->log->push(log::LogCategory::Shutdown, "info",
                   fmt::format("Received {} \u2014 stopping local model server children before exit", name));
    asio::co_spawn(
        ctx->executor,
        [ctx, shared_killers]() -> asio::awaitable<void> {
          co_await close_streams(*ctx);
          stop_process(*shared_killers);
        },
        [ctx, shared_killers](std::exception_ptr) { stop_process(*shared_killers); });
  };
  term->async_wait([term, on_signal](const boost::system::error_code& e, int) {
    if (!e) on_signal("SIGTERM");
  });
  interrupt->async_wait([interrupt, on_signal](const boost::system::error_code& e, int) {
    if (!e) on_signal("SIGINT");
  });
}

}  // namespace zv::gateway
