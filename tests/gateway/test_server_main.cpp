// A gateway in a process of its own: `gateway_test_server ADDRESS DATA_DIR`. Used by the tests that need a
// real process (signals, a second copy on a taken port).
#include <cstdio>
#include <cstdlib>

#include "gateway.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gateway_test_server ADDRESS DATA_DIR\n");
    return 2;
  }
  zv::GatewayConfig config;
  config.listen_address = argv[1];
  config.app_data_dir = argv[2];
  zv::Runtime runtime(2);
  auto started = zv::start_gateway(runtime, std::move(config));
  if (!started) return EXIT_FAILURE;
  runtime.run();
  return EXIT_SUCCESS;
}
