#include "app_control/app_control.hpp"

namespace zv::app_control {

std::string_view build_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

void AppHandleSlot::store(AppHandle handle) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
}

std::optional<AppHandle> AppHandleSlot::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

std::string app_version_or_fallback(const AppHandleSlot& slot) {
  auto handle = slot.get();
  if (handle && handle->control) return handle->control->version();
  return std::string(kFallbackAppVersion);
}

}  // namespace zv::app_control
