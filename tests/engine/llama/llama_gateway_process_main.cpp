// The whole gateway, as the shipped program composes it, in a process of its own:
// `llama_gateway_process ADDRESS DATA_DIR PORT_BLOCK_START BIN_DIR`. The llama.cpp engine takes its ports from the
// given block and its binary from BIN_DIR; the model hub and the engine releases are a closed loopback port, so that
// no set-up reaches outside; the gateway stops on SIGINT and SIGTERM. Used by the tests that kill the gateway itself
// while its engine runs, and by those that need it on a core of its own.
#include <cstdio>
#include <string>

#include "support/gateway_process.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: llama_gateway_process ADDRESS DATA_DIR PORT_BLOCK_START BIN_DIR\n");
    return 2;
  }
  zv::context::GatewayConfig config;
  config.listen_address = argv[1];
  config.app_data_dir = argv[2];
  config.hub_base_url = "http://127.0.0.1:9";
  config.engine_release_base_url = "http://127.0.0.1:9";
  zv::composition::CompositionOptions options;
  options.llama.port_block_start = static_cast<std::uint16_t>(std::stoi(argv[3]));
  options.llama.binary_search_dirs = {argv[4]};
  return zv::testing::run_composed_gateway(std::move(config), std::move(options));
}
