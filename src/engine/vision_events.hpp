#pragma once
// The most recent vision decision of a dispatch (an image request rerouted to a model that can see, its images
// dropped, or served by a model whose vision is unverified), kept for the dashboard.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace zv::engine {

struct VisionEvent {
  enum class Outcome { RoutedTo, Dropped, ServedUnverified };
  std::string requested;
  std::string configured;
  Outcome outcome = Outcome::Dropped;
  std::string routed_to;  // RoutedTo only
  std::uint64_t at_ms = 0;
};

// Keeps only the latest event.
class VisionEventTracker {
 public:
  void record(VisionEvent event);
  std::optional<VisionEvent> latest() const;
  std::optional<VisionEvent> most_recent() const { return latest(); }

 private:
  mutable std::mutex mutex_;
  std::optional<VisionEvent> latest_;
};

// The dashboard's view of the latest event: {"has_data": false} alone before any, else "event_type" ("reroute",
// "drop", "served_unverified"), "has_data", "original_model", "requested_alias", "rerouted_to" (a reroute only)
// and "updated_at_ms", keys in byte order.
json::Value vision_event_json(const std::optional<VisionEvent>& event);

}  // namespace zv::engine
