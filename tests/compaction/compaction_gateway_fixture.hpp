#pragma once
// The real-engine gateway with local compaction and cache priming wired in as the application wires them, the
// client routes, and the tiny model running.

#include <memory>

#include "compaction/local_compaction.hpp"
#include "endpoints/endpoints.hpp"
#include "support/llama_gateway_fixture.hpp"

namespace zv::compaction {

class CompactionGatewayFixture : public testing::LlamaGatewayFixture {
 protected:
  // Starts the gateway and the placed model; `adjust` may change the configuration once compaction is in it.
  template <typename Adjust>
  void start_with_compaction(Adjust adjust) {
    context::GatewayConfig config;
    config.app_data_dir = dir_.path / "data";
    compaction_ = wire_local_compaction(config);
    adjust(config);
    auto options = engine_options();
    options.neighbours = priming_llama_neighbours(compaction_);
    wire_engine(config, std::move(options));
    compaction_->set_llama_manager(manager_);
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    start(std::move(config));
    start_model();
  }
  void start_with_compaction() {
    start_with_compaction([](context::GatewayConfig&) {});
  }

  std::shared_ptr<LocalCompaction> compaction_;
};

}  // namespace zv::compaction
