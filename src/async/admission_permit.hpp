#pragma once
// A held share of something limited (a model's admission slot, a memory reservation): given back exactly once,
// when released or dropped.

#include <functional>
#include <utility>

namespace zv::async {

class ScopedRelease {
 public:
  ScopedRelease() = default;
  explicit ScopedRelease(std::function<void()> release) : release_(std::move(release)) {}
  ScopedRelease(ScopedRelease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ScopedRelease& operator=(ScopedRelease&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;
  ~ScopedRelease() { release(); }

  void release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  bool held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

// A held per-model admission slot: dropping it lowers the key's in-flight count, then frees the slot for the next
// waiter. A streamed reply keeps it until the stream ends.
struct AdmissionPermit {
  ScopedRelease hold;

  bool held() const { return hold.held(); }
  void release() { hold.release(); }
};

}  // namespace zv::async
