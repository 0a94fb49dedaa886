// The gateway as the shipped program composes and starts it holds a real part wherever the context offers a seam:
// none of the stand-ins that answer "nothing here" (idle engines, no hooks, no witnesses, no neighbours) is left
// in place.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "admission/admission_services.hpp"
#include "composition/composition.hpp"
#include "context/compaction_services.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_neighbours.hpp"
#include "engine/llama/llama_setup.hpp"
#include "engine/local_engine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "finalize/finalize_hooks.hpp"
#include "residency/memory_admission.hpp"
#include "residency/residency_signals.hpp"
#include "support/gateway_fixture.hpp"
#include "vision/vision_probe.hpp"

namespace zv::composition {
namespace {

class ComposedServices : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    context::GatewayConfig config;
    config.clock = clock_;
    compose_gateway(config);
    start(std::move(config));
  }
};

// The name of `part`'s type when it is the stand-in `Null`, else nothing.
template <class Null, class Part>
std::vector<std::string> if_null(const std::string& seam, const Part* part) {
  if (part == nullptr) return {seam + ": nothing"};
  if (dynamic_cast<const Null*>(part) != nullptr) return {seam + ": " + typeid(*part).name()};
  return {};
}

TEST_F(ComposedServices, NoNullStandInIsWired) {
  const context::Services& services = ctx().services;
  std::vector<std::string> nulls;
  auto add = [&](std::vector<std::string> found) { nulls.insert(nulls.end(), found.begin(), found.end()); };
  add(if_null<engine::IdleEngineRuntime>("llama.cpp runtime", services.engines->llama.runtime.get()));
  add(if_null<engine::IdleEngineRuntime>("MLX runtime", services.engines->mlx.runtime.get()));
  add(if_null<finalize::NoFinalizeHooks>("finalize hooks", services.finalize_hooks.get()));
  add(if_null<finalize::NothingKnownEngineFacts>("engine facts", services.engine_facts.get()));
  add(if_null<context::NoCompaction>("compaction", services.compaction.get()));
  add(if_null<admission::NoPrefillWitnesses>("prefill witnesses", services.admission->witnesses.get()));
  const auto* load_admission = dynamic_cast<const residency::MemoryAdmission*>(services.load_admission.get());
  ASSERT_NE(load_admission, nullptr);
  add(if_null<residency::UnwiredResidencySignals>("residency signals", load_admission->inputs().signals.get()));

  const auto* llama = dynamic_cast<const engine::llama::LlamaEngineRuntime*>(services.engines->llama.runtime.get());
  ASSERT_NE(llama, nullptr);
  add(if_null<engine::llama::NoLlamaNeighbours>("llama.cpp neighbours", llama->manager()->options().neighbours.get()));
  add(if_null<engine::llama::NoLlamaSetup>("llama.cpp set-up", llama->manager()->setup().get()));
  const auto* mlx = dynamic_cast<const engine::mlx::MlxEngineRuntime*>(services.engines->mlx.runtime.get());
  ASSERT_NE(mlx, nullptr);
  add(if_null<vision::NoVisionEngines>("vision engines", mlx->manager()->vision().get()));
  EXPECT_TRUE(nulls.empty()) << ::testing::PrintToString(nulls);
}

}  // namespace
}  // namespace zv::composition
