#pragma once
// An application context with a real state file in a temporary directory, without a running gateway; a way to
// run one coroutine to its end; the Live Log lines of one category.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/load_admission.hpp"
#include "composition/default_services.hpp"
#include "context/app_ctx.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "util/clock.hpp"

namespace zv::testing {

// The context the request road reads, every service its stand-in.
inline std::shared_ptr<context::AppCtx> make_test_ctx(const std::filesystem::path& dir,
                                                      std::shared_ptr<const Clock> clock) {
  auto ctx = std::make_shared<context::AppCtx>();
  ctx->clock = clock;
  state::AppStateOptions options;
  options.clock = clock;
  options.print_error = [](const std::string&) {};
  ctx->state = state::AppState::load(dir / "zorvane-state.json", std::move(options));
  ctx->log = std::make_shared<log::LogStore>(clock);
  ctx->gateway_paused = std::make_shared<std::atomic<bool>>(false);
  ctx->app_data_dir = dir;
  static boost::asio::thread_pool blocking_pool(1);
  ctx->blocking_executor = blocking_pool.get_executor();
  // The request road's tests load models without a memory budget; residency has tests of its own.
  ctx->services.load_admission = std::make_shared<admission::UnbudgetedLoadAdmission>();
  composition::fill_default_services(ctx->services, clock);
  return ctx;
}

// Runs one coroutine to its end on a private io_context. `then` runs after it, before the work it left running
// in the background (such as a start still going on) is finished on the same io_context.
template <class T>
T run_to_end(boost::asio::awaitable<T> task, const std::function<void()>& then = {}) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.run();
  if (then) then();
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline std::vector<log::LogEntry> log_with(const context::AppCtx& ctx, std::string_view category) {
  std::vector<log::LogEntry> out;
  for (auto& e : ctx.log->list()) {
    if (e.category == category) out.push_back(e);
  }
  return out;
}

}  // namespace zv::testing
