/*
 * Stores one load time per engine and model id under a mutex, a newer one replacing the older.
 */
#include "residency/reload_cost.hpp"

#include <cmath>

namespace zv::residency {

void ReloadCostTracker::record(context::EngineId engine, std::string_view model_id, double seconds) {
  // NaN and infinity fail the first test, zero and negatives the second; any earlier value stays.
  if (!std::isfinite(seconds) || !(seconds > 0)) return;
  std::lock_guard lock(mutex_);
  seconds_[{engine, std::string(model_id)}] = seconds;
}

std::optional<double> ReloadCostTracker::get(context::EngineId engine, std::string_view model_id) const {
  std::lock_guard lock(mutex_);
  auto it = seconds_.find(std::make_pair(engine, std::string(model_id)));
  if (it == seconds_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zv::residency
