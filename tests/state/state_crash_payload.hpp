#pragma once
// The document the crash helper keeps rewriting: a large calibration record and a counter.
#include "state/state_document.hpp"

namespace zv::state_test {

// A record large enough that a write takes a while.
inline state::LlamaCalibrationRecord crash_payload() {
  state::LlamaCalibrationRecord record;
  record.model_id = "big";
  record.prefill_fit = {0.001, 1.0};
  for (std::uint64_t i = 1; i <= 4000; ++i) record.prefill_samples.push_back({i * 7, 0, 0.5, 14.0 * i});
  return record;
}

// The exact document the helper has on disk after `counter` saves of the counter.
inline state::PersistedState crash_document(std::uint64_t counter) {
  state::PersistedState s;
  s.guard_defaults_version = 1;
  s.llama_tuning_defaults_version = 1;
  s.llama_calibration["big"] = crash_payload();
  if (counter > 0) s.last_update_check_at_ms = counter;
  return s;
}

}  // namespace zv::state_test
