/*
 * Holds back the first exit request while a coroutine stops the engines, then ends the application
 * through a second one. The started flag is set before the stop is spawned, so the exit(0) sent at
 * its end comes back to the same callback, finds the flag set and passes. The context must be
 * registered by then, or the first request passes too.
 */
#include "shell/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/finished_within.hpp"
#include "context/app_ctx.hpp"
#include "engine/child_registry.hpp"
#include "engine/local_engine.hpp"
#include "log/log.hpp"

namespace zv::shell {

namespace asio = boost::asio;

void ExitHandling::register_context(std::shared_ptr<context::AppCtx> ctx,
                                    std::shared_ptr<app_control::AppControl> handle) {
  std::lock_guard lock(mutex_);
  ctx_ = std::move(ctx);
  handle_ = std::move(handle);
}

void ExitHandling::on_exit_request(ExitRequest& request) {
  std::lock_guard lock(mutex_);
  if (exit_handling_started_) return;
  exit_handling_started_ = true;
  if (!ctx_) return;  // the gateway never started: nothing to stop
  request.hold = true;
  spawn_graceful_stop(ctx_, handle_);
}

namespace {

asio::awaitable<void> stop_engines(std::shared_ptr<context::AppCtx> ctx) {
  const auto engines = ctx->services.engines;
  // One after the other, under one shared limit: a slow first stop leaves less time for the
  // second.
  co_await engines->mlx.runtime->stop_all(*ctx);
  co_await engines->llama.runtime->stop_all(*ctx);
}

asio::awaitable<void> graceful_stop(std::shared_ptr<context::AppCtx> ctx,
                                    std::shared_ptr<app_control::AppControl> handle, std::chrono::nanoseconds limit) {
  const bool stopped = co_await async::finished_within(ctx->executor, stop_engines(ctx), ctx->clock, limit);
  if (!stopped) {
    ctx->log->push(log::LogCategory::Shutdown, "warn", std::string(kGracefulStopTimedOut));
    engine::kill_all_tracked_children();
  }
  // Replaces the status of the request that was held back: exit(3) ends with 0 if this request is
  // the next to get through.
  handle->exit(0);
}

}  // namespace

void spawn_graceful_stop(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<app_control::AppControl> handle,
                         std::chrono::nanoseconds limit) {
  // Copied out first, because ctx is moved from among the arguments of the call below.
  auto executor = ctx->executor;
  asio::co_spawn(executor, graceful_stop(std::move(ctx), std::move(handle), limit), asio::detached);
}

}  // namespace zv::shell
