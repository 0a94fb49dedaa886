/*
 * Keeps the process ids of running set-up and download children by model id, so that other threads
 * and the exit hooks can kill them. A child's id is entered with a track call and leaves when the
 * matching guard is destroyed. A cancel leaves a mark in a separate list, which
 * take_download_cancelled consumes.
 */
#include "mlx_provision/child_tracking.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace zv::mlx_provision {

namespace {

struct TrackedList {
  std::mutex mutex;
  std::vector<std::pair<std::string, pid_t>> entries;

  void track(const std::string& id, pid_t pid) {
    std::lock_guard lock(mutex);
    // Dropping the old entry first keeps one per model: tracking a model with 100 and then 200
    // leaves only 200.
    std::erase_if(entries, [&](const auto& e) { return e.first == id; });
    entries.emplace_back(id, pid);
  }
  void untrack(const std::string& id) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const auto& e) { return e.first == id; });
  }
  pid_t find(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& [model, pid] : entries) {
      if (model == id) return pid;
    }
    // Callers must test for 0 before signalling, since kill() with process id 0 signals the
    // caller's whole process group.
    return 0;
  }
  void kill_all() {
    // Holding the lock through the loop keeps a guard from removing entries while they are being
    // walked.
    std::lock_guard lock(mutex);
    for (const auto& entry : entries) ::kill(entry.second, SIGKILL);
  }
};

// Never destroyed: the exit hooks read them during process exit.
TrackedList& setup_list() {
  static auto* list = new TrackedList;
  return *list;
}
TrackedList& download_list() {
  static auto* list = new TrackedList;
  return *list;
}

struct CancelledList {
  std::mutex mutex;
  std::vector<std::string> ids;
};
CancelledList& cancelled_list() {
  static auto* list = new CancelledList;
  return *list;
}

// An exception leaving an exit handler ends in std::terminate, and locking a mutex can throw, so
// everything is swallowed here.
void kill_setup_children_at_exit() noexcept {
  try {
    kill_all_tracked_setup_children();
  } catch (...) {
  }
}

void kill_download_child_at_exit() noexcept {
  try {
    kill_all_tracked_downloads();
  } catch (...) {
  }
}

}  // namespace

void track_setup_pid(const std::string& model_id, pid_t pid) { setup_list().track(model_id, pid); }
void track_download_pid(const std::string& model_id, pid_t pid) { download_list().track(model_id, pid); }

SetupPidGuard::~SetupPidGuard() { setup_list().untrack(model_id_); }
DownloadPidGuard::~DownloadPidGuard() { download_list().untrack(model_id_); }

void ensure_setup_atexit_registered() {
  static std::once_flag once;
  // std::atexit runs a handler once per registration, hence the once_flag.
  std::call_once(once, [] { std::atexit(kill_setup_children_at_exit); });
}

void ensure_download_atexit_registered() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(kill_download_child_at_exit); });
}

void kill_all_tracked_setup_children() { setup_list().kill_all(); }
void kill_all_tracked_downloads() { download_list().kill_all(); }

bool cancel_download(const std::string& model_id) {
  const pid_t pid = download_list().find(model_id);
  if (pid == 0) return false;
  {
    // The mark is set before the kill, so whoever wakes up on the child's death already finds it.
    auto& cancelled = cancelled_list();
    std::lock_guard lock(cancelled.mutex);
    if (std::find(cancelled.ids.begin(), cancelled.ids.end(), model_id) == cancelled.ids.end()) {
      cancelled.ids.push_back(model_id);
    }
  }
  ::kill(pid, SIGKILL);
  return true;
}

bool take_download_cancelled(const std::string& model_id) {
  auto& cancelled = cancelled_list();
  std::lock_guard lock(cancelled.mutex);
  // Erasing and testing under one lock means that a mark is reported to one caller only.
  return std::erase(cancelled.ids, model_id) > 0;
}

pid_t tracked_setup_pid(const std::string& model_id) { return setup_list().find(model_id); }
pid_t tracked_download_pid(const std::string& model_id) { return download_list().find(model_id); }

}  // namespace zv::mlx_provision
