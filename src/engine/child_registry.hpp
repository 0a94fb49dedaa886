#pragma once
// The process-wide registry of engine children: named cells that hold the PID of a live engine process (0 when
// none), shared between the registry and the owner of the process. Shutdown, the signal task and the exit hook
// SIGKILL every recorded process, so no engine outlives the gateway even when no manager gets to stop it.
//
// A cell records the process's start time beside its PID; a kill by PID first checks that the process with that
// PID still started at that time, so a PID the kernel handed to an unrelated process is never signalled.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace zv::engine {

// SIGKILL to `pid` when it is still the process that started at `start_ticks`; false when nothing was sent.
bool kill_if_same_process(pid_t pid, std::uint64_t start_ticks);

class ChildSlot {
 public:
  pid_t pid() const { return pid_.load(); }
  // Records a live process. A slot that still records another live process keeps it: false.
  bool store(pid_t pid);
  // Forgets the process (after its exit was confirmed).
  void clear() { pid_.store(0); }
  // SIGKILL to the recorded process, unless it is gone or its PID now belongs to another process.
  void kill_recorded() const;

 private:
  std::atomic<pid_t> pid_{0};
  std::atomic<std::uint64_t> start_ticks_{0};  // checked before any signal
};

// Clears a start's slot unless the start handed its child over (`armed` false); a dropped start kills and reaps its
// child through the child's own destructor.
struct SlotRelease {
  std::shared_ptr<ChildSlot> slot;
  bool armed = true;
  ~SlotRelease() {
    if (armed) slot->clear();
  }
};

// The slot registered under exactly this name; a new one holding 0 when there is none yet.
std::shared_ptr<ChildSlot> register_child_slot(const std::string& name);

// Held from just before a child is started until it is recorded in its slot. A sweep waits for every holder, so a
// child started as the process ends is either recorded before the sweep or not started before it.
[[nodiscard]] std::shared_lock<std::shared_mutex> hold_off_sweep();

// SIGKILL to every recorded process, in registration order, once no child is between its start and its record;
// resets nothing.
void kill_all_tracked_children();

// Registers the exit hook that kills every recorded process, once per process.
void ensure_exit_safety_net_registered();

}  // namespace zv::engine
