#pragma once
// A gateway started in-process as the shipped program composes it (every area's routes, both engines, the start-up
// tasks), with the engines on port blocks of this test's own and the real clock unless the configuration it gives
// names another. A test writes what the data directory should hold first, then calls start_composed.

#include <utility>

#include "composition/composition.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "util/clock.hpp"

namespace zv::testing {

class ComposedGatewayFixture : public GatewayFixture {
 protected:
  void SetUp() override {}

  void start_composed(composition::CompositionOptions options = {}, context::GatewayConfig config = {}) {
    options.llama.port_block_start = llama_ports_.first;
    options.mlx.port_block_start = mlx_ports_.first;
    if (!config.clock) config.clock = system_clock();
    composition::compose_gateway(config, std::move(options));
    start(std::move(config));
  }

  PortBlock llama_ports_;
  PortBlock mlx_ports_;
};

}  // namespace zv::testing
