#pragma once
// Marks a half-finished engine start failed when the start is dropped while the guard is still armed (a caller's
// time-out, a client that went away) and the instance is still in that attempt; a newer attempt is never touched.
// Any engine instance with `is_still_starting_attempt` and `set_failed` serves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zv::engine {

inline constexpr std::string_view kStartCancelledText =
    "the request that triggered this load was cancelled (e.g. the calling client disconnected) before the model "
    "finished starting \u2014 the half-started attempt has been cleared";

template <class Instance>
class StartingGuard {
 public:
  StartingGuard(std::string model_id, std::shared_ptr<Instance> instance, std::uint64_t attempt)
      : model_id_(std::move(model_id)), instance_(std::move(instance)), attempt_(attempt) {}
  ~StartingGuard() {
    if (!armed_ || !instance_->is_still_starting_attempt(attempt_)) return;
    instance_->set_failed(std::string(kStartCancelledText), model_id_);
  }
  StartingGuard(const StartingGuard&) = delete;
  StartingGuard& operator=(const StartingGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::string model_id_;
  std::shared_ptr<Instance> instance_;
  std::uint64_t attempt_;
  bool armed_ = true;
};

}  // namespace zv::engine
