// The whole gateway, as the shipped program composes it, in a process of its own, on a machine that says it is
// Apple silicon: `mlx_gateway_process ADDRESS DATA_DIR PORT_BLOCK_START`. The MLX engine takes its ports from the
// given block; the gateway stops on SIGINT and SIGTERM. Used by the test that ends the gateway while its engine runs.
#include <cstdio>
#include <memory>
#include <string>

#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "support/gateway_process.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mlx_gateway_process ADDRESS DATA_DIR PORT_BLOCK_START\n");
    return 2;
  }
  zv::context::GatewayConfig config;
  config.listen_address = argv[1];
  config.app_data_dir = argv[2];
  config.services.machine = std::make_shared<zv::testing::AppleSiliconMachine>();
  zv::composition::CompositionOptions options;
  options.mlx.port_block_start = static_cast<std::uint16_t>(std::stoi(argv[3]));
  // The test's install is a tiny model under a large catalog row, which set-up's detection would call partial:
  // the engine answers from the files on disk instead.
  options.mlx.setup = std::make_shared<zv::engine::mlx::DetectedMlxSetup>();
  return zv::testing::run_composed_gateway(std::move(config), std::move(options));
}
