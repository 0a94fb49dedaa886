#include "headless.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "composition/composition.hpp"
#include "composition/gateway_start.hpp"
#include "context/app_ctx.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "platform/port_holder.hpp"
#include "shell/app_config.hpp"

namespace zv::app {

namespace {

// The gateway could not start at `address`. When another copy of Zorvane holds it, this copy has nothing to do:
// one line says so (there is no dialog to show) and it ends as the desktop's second copy does.
int status_after_failed_start(const std::string& address) {
  const auto holder = platform::find_port_holder(address);
  if (!platform::is_another_copy(holder)) return EXIT_FAILURE;
  std::fprintf(stderr,
               "Zorvane is already running (process %u on %s) \u2014 this extra copy will close now; the running copy "
               "is unaffected.\n",
               *holder.pid, address.c_str());
  return EXIT_SUCCESS;
}

// Without a word, a user who expected the window would see nothing but the gateway's listening line.
void say_served_without_window(context::AppCtx& ctx, std::string_view display, const std::string& address) {
  const std::string summary = fmt::format(
      "The display {} could not be opened: running without a window. Open the dashboard at {} in your browser.",
      display, shell::dashboard_url(address));
  std::fprintf(stderr, "Zorvane: %s\n", summary.c_str());
  ctx.log->push(log::LogCategory::Gateway, "warn", summary);
}

}  // namespace

int run_headless(std::string_view unopened_display) {
  auto config = context::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  composition::compose_gateway(*config);
  gateway::Runtime runtime;
  // The runtime's threads run first, so the listener serves while the start finishes its first save.
  runtime.start_background();
  const std::string address = config->listen_address;
  auto started = composition::start_gateway(runtime, std::move(config).value());
  if (!started) return status_after_failed_start(address);
  if (!unopened_display.empty()) say_served_without_window(*started->ctx, unopened_display, address);
  // The signal task ends the process.
  for (;;) ::pause();
}

}  // namespace zv::app
