#include "headless.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "composition/composition.hpp"
#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"

namespace zv::app {

int run_headless() {
  auto config = context::GatewayConfig::defaults();
  if (!config) {
    std::fprintf(stderr, "Zorvane: %s\n", config.error().c_str());
    return EXIT_FAILURE;
  }
  composition::compose_gateway(*config);
  gateway::Runtime runtime;
  // The runtime's threads run first, so the listener serves while the start finishes its first save.
  runtime.start_background();
  auto started = composition::start_gateway(runtime, std::move(config).value());
  if (!started) return EXIT_FAILURE;
  // The signal task ends the process.
  for (;;) ::pause();
}

}  // namespace zv::app
