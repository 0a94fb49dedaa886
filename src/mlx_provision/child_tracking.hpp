#pragma once
// The process-wide lists of MLX set-up children (package-manager commands) and download children (the weight
// download script), so that a download can be cancelled from the dashboard, the download step can tell that
// cancel from a failure, and no such child outlives the application (signal task and process-exit hooks).
// Each list has its own mutex and holds at most one entry per model id.

#include <sys/types.h>

#include <string>

namespace zv::mlx_provision {

void track_setup_pid(const std::string& model_id, pid_t pid);
void track_download_pid(const std::string& model_id, pid_t pid);

// Exist while the child they stand for may still run; their end removes every entry of the model.
class SetupPidGuard {
 public:
  explicit SetupPidGuard(std::string model_id) : model_id_(std::move(model_id)) {}
  ~SetupPidGuard();
  SetupPidGuard(const SetupPidGuard&) = delete;
  SetupPidGuard& operator=(const SetupPidGuard&) = delete;

 private:
  std::string model_id_;
};

class DownloadPidGuard {
 public:
  explicit DownloadPidGuard(std::string model_id) : model_id_(std::move(model_id)) {}
  ~DownloadPidGuard();
  DownloadPidGuard(const DownloadPidGuard&) = delete;
  DownloadPidGuard& operator=(const DownloadPidGuard&) = delete;

 private:
  std::string model_id_;
};

// The first call registers the list's process-exit hook; later calls do nothing.
void ensure_setup_atexit_registered();
void ensure_download_atexit_registered();

// SIGKILL to every tracked process id, in list order; the lists stay as they are.
void kill_all_tracked_setup_children();
void kill_all_tracked_downloads();

// Marks the model's download cancelled and kills its child; false (and nothing changes) when none is tracked.
bool cancel_download(const std::string& model_id);
// Whether the model carries a cancel mark; the mark is gone afterwards in every case.
bool take_download_cancelled(const std::string& model_id);

// For tests: the tracked process id of the model, 0 when none.
pid_t tracked_setup_pid(const std::string& model_id);
pid_t tracked_download_pid(const std::string& model_id);

}  // namespace zv::mlx_provision
