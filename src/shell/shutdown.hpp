#pragma once
// The application's orderly exit. The first exit request is held back while every engine instance is stopped
// (MLX, then llama.cpp) within 5 seconds; past that limit a kill sweep of the engine child registry ends whatever
// is left. Then the application exits with status 0. A second request while the stop runs is let through at once,
// and so is the first one when the gateway never started (the start-up dialogs' status).

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "app_control/app_control.hpp"
#include "shell/shell.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::shell {

inline constexpr std::chrono::seconds kGracefulStopLimit{5};
inline constexpr std::string_view kGracefulStopTimedOut =
    "Graceful shutdown timed out (likely blocked behind an in-flight model cold-load) \u2014 falling back to the same "
    "lock-free kill sweep the SIGTERM handler uses";

// The run-event callback's state: whether exit handling has started, and the started gateway's context.
class ExitHandling {
 public:
  // Once the gateway serves: its context, and the handle the stop uses to exit when done.
  void register_context(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<app_control::AppControl> handle);
  // The run-event callback (on the loop thread).
  void on_exit_request(ExitRequest& request);

 private:
  std::mutex mutex_;
  bool exit_handling_started_ = false;
  std::shared_ptr<context::AppCtx> ctx_;
  std::shared_ptr<app_control::AppControl> handle_;
};

// Stops both engines within `limit` on the context's clock, or writes the time-out entry and kills every
// registered engine child; then asks the application to exit with status 0. Started on the context's executor.
void spawn_graceful_stop(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<app_control::AppControl> handle,
                         std::chrono::nanoseconds limit = kGracefulStopLimit);

}  // namespace zv::shell
