#pragma once
// A cell set at most once: readers never wait, concurrent first callers may each compute, the first stored
// value wins and later stores are ignored.

#include <mutex>
#include <optional>

namespace zv::platform {

template <class T>
class SetOnce {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Stores `value` when the cell is still empty.
  void set_if_empty(const T& value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace zv::platform
