// The gateway as the shipped program composes and starts it holds a real part wherever the context offers a seam,
// also inside the parts that hand a question on to another (residency's signals, one engine's facts asking the
// other's): none of the stand-ins that answer "nothing here" (idle engines, no hooks, no facts, no neighbours) is
// left in place.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "admission/admission_services.hpp"
#include "composition/composition.hpp"
#include "context/compaction_services.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_engine_facts.hpp"
#include "engine/llama/llama_neighbours.hpp"
#include "engine/llama/llama_setup.hpp"
#include "engine/local_engine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "engine/mlx/mlx_engine_facts.hpp"
#include "finalize/engine_facts_witnesses.hpp"
#include "finalize/finalize_hooks.hpp"
#include "residency/memory_admission.hpp"
#include "residency/residency_signals.hpp"
#include "support/gateway_fixture.hpp"
#include "support/no_vision_engines.hpp"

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

// The name of `part`'s type unless it is the real `Real`.
template <class Real, class Part>
std::vector<std::string> unless(const std::string& seam, const Part* part) {
  if (part == nullptr) return {seam + ": nothing"};
  if (dynamic_cast<const Real*>(part) == nullptr) return {seam + ": " + typeid(*part).name()};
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
  add(unless<finalize::EngineFactsWitnesses>("prefill witnesses", services.admission->witnesses.get()));
  const auto* load_admission = dynamic_cast<const residency::MemoryAdmission*>(services.load_admission.get());
  ASSERT_NE(load_admission, nullptr);
  const auto* signals = dynamic_cast<const residency::ServiceResidencySignals*>(load_admission->inputs().signals.get());
  ASSERT_NE(signals, nullptr);
  // Residency and the engines' other callers ask the same facts: those of both engines.
  EXPECT_EQ(signals->engine_facts(), services.engine_facts);
  const auto* mlx_facts = dynamic_cast<const engine::mlx::MlxEngineFacts*>(services.engine_facts.get());
  ASSERT_NE(mlx_facts, nullptr);
  add(unless<engine::llama::LlamaEngineFacts>("llama.cpp engine facts", mlx_facts->others().get()));

  const auto* llama = dynamic_cast<const engine::llama::LlamaEngineRuntime*>(services.engines->llama.runtime.get());
  ASSERT_NE(llama, nullptr);
  add(if_null<engine::llama::NoLlamaNeighbours>("llama.cpp neighbours", llama->manager()->options().neighbours.get()));
  add(if_null<engine::llama::NoLlamaSetup>("llama.cpp set-up", llama->manager()->setup().get()));
  const auto* mlx = dynamic_cast<const engine::mlx::MlxEngineRuntime*>(services.engines->mlx.runtime.get());
  ASSERT_NE(mlx, nullptr);
  add(if_null<testing::NoVisionEngines>("vision engines", mlx->manager()->vision().get()));
  EXPECT_TRUE(nulls.empty()) << ::testing::PrintToString(nulls);
}

}  // namespace
}  // namespace zv::composition
