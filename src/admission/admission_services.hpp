#pragma once
// The admission side of every engine dispatch, built once per gateway: per-model admission, each engine's rate
// and volume limits, the health, verified and last-dispatch trackers, slot affinity, the keyed locks, and the
// engines' prefill witnesses. Everything here lives in memory only and starts empty at every launch.

#include <memory>
#include <string>

#include "admission/bounded_keyed_mutexes.hpp"
#include "admission/failure_tracking.hpp"
#include "admission/per_model_admission.hpp"
#include "admission/rate_limits.hpp"
#include "admission/slot_affinity.hpp"
#include "context/engine_id.hpp"
#include "util/clock.hpp"

namespace zv::admission {

// Where a queue wait or a progress-aware time-out finds the prefill progress of a running model. Each engine
// supplies its own (a stderr witness over the model's engine child); a model without one has none.
class PrefillWitnessSource {
 public:
  virtual ~PrefillWitnessSource() = default;
  virtual std::shared_ptr<const stream::PrefillWitness> witness_for(context::EngineId engine,
                                                                    const std::string& model_id) const = 0;
};

inline constexpr std::size_t kKeyedLockCapacity = 64;

struct AdmissionServices {
  AdmissionServices(const std::shared_ptr<const Clock>& clock, std::shared_ptr<PrefillWitnessSource> witnesses);

  EngineLimits& limits(context::EngineId engine) { return engine == context::EngineId::Mlx ? mlx : llama; }

  PerModelAdmission admission;
  EngineLimits llama;
  EngineLimits mlx;
  ModelHealthTracker health;
  VerifiedModelTracker verified;
  LastDispatchTracker last_dispatch;
  LlamaSlotAffinity slot_affinity;
  BoundedKeyedMutexes keyed_locks{kKeyedLockCapacity};
  std::shared_ptr<PrefillWitnessSource> witnesses;
};

}  // namespace zv::admission
