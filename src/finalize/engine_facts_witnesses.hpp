#pragma once
// The prefill witnesses queue waits and progress-aware time-outs read, as the engines' facts offer them: the
// witness over the serving child's stderr that the engine makes once per child and shares with every request.

#include <memory>
#include <string>

#include "admission/admission_services.hpp"
#include "finalize/finalize_hooks.hpp"

namespace zv::finalize {

class EngineFactsWitnesses final : public admission::PrefillWitnessSource {
 public:
  explicit EngineFactsWitnesses(std::shared_ptr<EngineFacts> facts) : facts_(std::move(facts)) {}
  std::shared_ptr<const stream::PrefillWitness> witness_for(context::EngineId engine,
                                                            const std::string& model_id) const override {
    return facts_->prefill_witness(engine, model_id);
  }

 private:
  std::shared_ptr<EngineFacts> facts_;
};

}  // namespace zv::finalize
