#pragma once
// The real-engine gateway with local compaction and cache priming wired in as the application wires them, the
// client routes, and the tiny model running.

#include <memory>

#include "compaction/local_compaction.hpp"
#include "support/llama_gateway_fixture.hpp"

namespace zv::compaction {

class CompactionGatewayFixture : public testing::LlamaGatewayFixture {
 protected:
  // Places the model, starts the gateway and the model; `adjust` may change the configuration once compaction is
  // in it.
  template <typename Adjust>
  void start_with_compaction(Adjust adjust) {
    context::GatewayConfig config;
    config.app_data_dir = dir_.path / "data";
    compaction_ = wire_local_compaction(config);
    adjust(config);
    auto options = engine_options();
    options.neighbours = priming_llama_neighbours(compaction_);
    set_up_engine_gateway({.with_engine = [&](context::GatewayConfig&) { compaction_->set_llama_manager(manager_); }},
                          std::move(config), std::move(options));
  }
  void start_with_compaction() {
    start_with_compaction([](context::GatewayConfig&) {});
  }

  std::shared_ptr<LocalCompaction> compaction_;
};

}  // namespace zv::compaction
