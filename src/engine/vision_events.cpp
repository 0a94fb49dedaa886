#include "engine/vision_events.hpp"

namespace zv::engine {

void VisionEventTracker::record(VisionEvent event) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(event);
}

std::optional<VisionEvent> VisionEventTracker::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace zv::engine
