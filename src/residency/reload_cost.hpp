#pragma once
// The latest measured load time of each model, per engine: what it costs in seconds to bring the model back
// after it was stopped. Kept in memory for the life of the process.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "context/engine_id.hpp"

namespace zv::residency {

class ReloadCostTracker {
 public:
  // Called by the engine starts after a successful load; a value that is not finite and above 0 is ignored.
  void record(context::EngineId engine, std::string_view model_id, double seconds);
  std::optional<double> get(context::EngineId engine, std::string_view model_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<context::EngineId, std::string>, double, std::less<>> seconds_;
};

}  // namespace zv::residency
