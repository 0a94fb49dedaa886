/*
 * Holds the last vision decision behind a mutex, so one thread can record while another reads, and
 * renders such an event as JSON.
 */
#include "engine/vision_events.hpp"

namespace zv::engine {

void VisionEventTracker::record(VisionEvent event) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(event);
}

std::optional<VisionEvent> VisionEventTracker::latest() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so a later record can't change the event the caller
  // got.
  return latest_;
}

json::Value vision_event_json(const std::optional<VisionEvent>& event) {
  json::Value out = json::Value::object();
  out["has_data"] = event.has_value();
  if (!event) return out;
  switch (event->outcome) {
    case VisionEvent::Outcome::RoutedTo:
      out["event_type"] = "reroute";
      out["rerouted_to"] = event->routed_to;
      break;
    case VisionEvent::Outcome::Dropped: out["event_type"] = "drop"; break;
    case VisionEvent::Outcome::ServedUnverified: out["event_type"] = "served_unverified"; break;
  }
  out["original_model"] = event->configured;
  out["requested_alias"] = event->requested;
  out["updated_at_ms"] = event->at_ms;
  return out;
}

}  // namespace zv::engine
