#include "gateway/signals.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/gateway.hpp"
#include "log/log.hpp"

namespace zv::gateway {

namespace {

[[noreturn]] void stop_process(AppCtx& ctx, const TrackedChildKillers& killers, std::string_view signal_name) {
  ctx.log->push(log::LogCategory::Shutdown, "info",
                fmt::format("Received {} \u2014 stopping local model server children before exit", signal_name));
  if (killers.engine_children) killers.engine_children();
  if (killers.mlx_downloads) killers.mlx_downloads();
  if (killers.mlx_setup_children) killers.mlx_setup_children();
  // At once: engines are not stopped gracefully and nothing needs saving (every change is already on disk).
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

void spawn_signal_task(const std::shared_ptr<AppCtx>& ctx, TrackedChildKillers killers) {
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
  auto shared_killers = std::make_shared<TrackedChildKillers>(std::move(killers));
  auto taken = std::make_shared<std::atomic_flag>();
  auto on_signal = [ctx, shared_killers, taken](std::string_view name) {
    if (taken->test_and_set()) return;
    stop_process(*ctx, *shared_killers, name);
  };
  term->async_wait([term, on_signal](const boost::system::error_code& e, int) {
    if (!e) on_signal("SIGTERM");
  });
  interrupt->async_wait([interrupt, on_signal](const boost::system::error_code& e, int) {
    if (!e) on_signal("SIGINT");
  });
}

}  // namespace zv::gateway
