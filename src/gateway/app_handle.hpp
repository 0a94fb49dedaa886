#pragma once
// The desktop shell's application handle as the gateway's routes and tasks reach it: the application's version,
// exit and restart requests, and the native save dialog. The shell stores one in `AppCtx` once the gateway serves;
// the slot stays empty when the gateway runs without the shell. Every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::gateway {

// One entry of a save dialog's file-type list: "JSON" with the extensions {"json"}.
struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveDialogRequest {
  std::string default_name;
  std::vector<FileTypeFilter> filters;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's version ("major.minor.patch").
  virtual std::string version() const = 0;
  // Asks the application to exit with `status`; the shell's exit handling decides when the process ends.
  virtual void exit(int status) = 0;
  // Asks for an exit like exit(0), after which the application starts again from its executable.
  virtual void restart() = 0;
  // Shows the save dialog and waits for the user: the chosen location as a file-system path, or as a URL when it
  // is not a local file; none when the user cancelled. Blocks until then: call it on the blocking pool.
  virtual std::optional<std::string> save_file(const SaveDialogRequest& request) = 0;
};

// The handle's place in `AppCtx`: an ordinary mutex held only to store or copy the handle.
class AppHandleSlot {
 public:
  void store(std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
  }
  std::shared_ptr<AppHandle> get() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

}  // namespace zv::gateway
