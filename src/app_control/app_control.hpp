#pragma once
// What the gateway asks of the desktop shell, and the one slot through which it reaches it. The shell stores its
// handle once it has started the gateway; a gateway running without a shell keeps the slot empty, and the routes
// that need the shell then say so. Tests store recording fakes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zv::app_control {

// The application's version: the one the shell reports, and the one the gateway gives when no shell is there.
inline constexpr std::string_view kFallbackAppVersion = "0.7.2";

// The operating system and processor architecture this program was built for ("linux", "x86_64").
std::string_view build_os();
std::string_view build_arch();

// The running application: its version, an exit, and a restart into whatever executable is now installed.
// exit() and restart() ask the shell to end the application the way any exit request does (restart() then starts
// it again); they return at once and never block.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Major.minor.patch with any pre-release and build parts, as the application's package states it.
  virtual std::string version() const = 0;
  virtual void exit(int status) = 0;
  virtual void restart() = 0;
};

// The native save dialog: a default file name and one file-type filter; the user's choice.
struct SaveDialogRequest {
  std::string default_name;
  std::string filter_name;
  std::vector<std::string> extensions;
};
struct SaveChoice {
  enum class Kind { cancelled, path, url };
  Kind kind = Kind::cancelled;
  std::string location;  // a file-system path, or a URL
};
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Shows the dialog and waits for the user: blocking, called on the blocking pool. An error is a dialog that
  // failed to show or to answer.
  virtual Result<SaveChoice> choose(const SaveDialogRequest& request) = 0;
};

struct AppHandle {
  std::shared_ptr<AppControl> control;
  std::shared_ptr<SaveDialog> save_dialog;
};

// The application-handle slot: empty until the shell stores its handle; a copy is taken under the lock and used
// outside it.
class AppHandleSlot {
 public:
  void store(AppHandle handle);
  std::optional<AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<AppHandle> handle_;
};

// The running version from the slot, or the fallback when no shell has stored its handle.
std::string app_version_or_fallback(const AppHandleSlot& slot);

}  // namespace zv::app_control
