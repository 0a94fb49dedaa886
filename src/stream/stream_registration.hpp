#pragma once
// A stream's entry in the stream registry, with the cells the registry shares with the stream: whether output
// has started, and the engine's last prefill progress (processed << 32 | total). The converter owns the
// registration until the stream ends; releasing it runs the registry's removal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace zv::stream {

class StreamRegistration {
 public:
  StreamRegistration()
      : output_started_(std::make_shared<std::atomic<bool>>(false)),
        prefill_progress_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  StreamRegistration(std::shared_ptr<std::atomic<bool>> output_started,
                     std::shared_ptr<std::atomic<std::uint64_t>> prefill_progress, std::function<void()> on_release)
      : output_started_(std::move(output_started)),
        prefill_progress_(std::move(prefill_progress)),
        on_release_(std::move(on_release)) {}
  StreamRegistration(StreamRegistration&& other) noexcept
      : output_started_(std::move(other.output_started_)),
        prefill_progress_(std::move(other.prefill_progress_)),
        on_release_(std::exchange(other.on_release_, nullptr)),
        id_(other.id_) {}
  StreamRegistration& operator=(StreamRegistration&& other) noexcept {
    if (this != &other) {
      if (on_release_) on_release_();
      output_started_ = std::move(other.output_started_);
      prefill_progress_ = std::move(other.prefill_progress_);
      on_release_ = std::exchange(other.on_release_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  ~StreamRegistration() {
    if (on_release_) on_release_();
  }

  const std::shared_ptr<std::atomic<bool>>& output_started() const { return output_started_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& prefill_progress() const { return prefill_progress_; }
  // The registry's stream id; 0 for a registration made outside the registry.
  std::uint64_t id() const { return id_; }
  void set_id(std::uint64_t id) { id_ = id; }

 private:
  std::shared_ptr<std::atomic<bool>> output_started_;
  std::shared_ptr<std::atomic<std::uint64_t>> prefill_progress_;
  std::function<void()> on_release_;
  std::uint64_t id_ = 0;
};

}  // namespace zv::stream
