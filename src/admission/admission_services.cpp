/*
 * Passes one clock to admission, both engines' limits, last-dispatch and slot affinity, so they
 * share one time source; the members not listed use their defaults.
 */
#include "admission/admission_services.hpp"

#include "prompt/fingerprint.hpp"

namespace zv::admission {

AdmissionServices::AdmissionServices(const std::shared_ptr<const Clock>& clock,
                                     std::shared_ptr<PrefillWitnessSource> witnesses)
    : admission(clock),
      llama(clock),
      mlx(clock),
      last_dispatch(clock),
      slot_affinity(clock, prompt::invariant_prefix_fingerprint(std::nullopt, std::nullopt)),
      witnesses(std::move(witnesses)) {}

}  // namespace zv::admission
