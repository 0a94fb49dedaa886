#pragma once
// The document the crash helper keeps rewriting: a large calibration record and a counter.
#include "state/state_document.hpp"

namespace zv::state_test {

inline json::Value crash_payload() {
  json::Value samples = json::Value::array();
  for (int i = 0; i < 4000; ++i) samples.push_back(i * 7);
  return json::Value{{"samples", samples}, {"note", "a record large enough that a write takes a while"}};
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
