/*
 * Keeps one process-wide list of named slots and kills the processes they record. A starter holds
 * the shared side of one lock while it spawns and stores; a sweep takes the exclusive side, then
 * walks the list.
 */
#include "engine/child_registry.hpp"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/process_table.hpp"

namespace zv::engine {

using platform::process_start_ticks;

namespace {

struct Registry {
  std::shared_mutex starting;  // shared by each child's start-and-record, exclusive for a sweep
  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<ChildSlot>>> slots;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: the exit hook may run after static destructors
  return *r;
}

}  // namespace

bool kill_if_same_process(pid_t pid, std::uint64_t start_ticks) {
  auto now = process_start_ticks(pid);
  if (!now || *now != start_ticks) return false;
  return ::kill(pid, SIGKILL) == 0;
}

// The start time is written before the PID, and kill_recorded reads them in the opposite order, so
// a reader that sees the new PID never pairs it with the older time. A held process that is gone
// yields no start time, so its slot is overwritten.
bool ChildSlot::store(pid_t pid) {
  auto started = process_start_ticks(pid).value_or(0);
  const pid_t held_pid = pid_.load();
  if (held_pid != 0 && held_pid != pid && process_start_ticks(held_pid) == start_ticks_.load()) return false;
  start_ticks_.store(started);
  pid_.store(pid);
  return true;
}

void ChildSlot::kill_recorded() const {
  const pid_t recorded = pid();
  // To kill(), 0 or a negative number means a process group.
  if (recorded <= 0) return;
  kill_if_same_process(recorded, start_ticks_.load());
}

std::shared_ptr<ChildSlot> register_child_slot(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [slot_name, slot] : r.slots) {
    if (slot_name == name) return slot;
  }
  auto slot = std::make_shared<ChildSlot>();
  r.slots.emplace_back(name, slot);
  return slot;
}

std::shared_lock<std::shared_mutex> hold_off_sweep() { return std::shared_lock(registry().starting); }

// Calling this while holding hold_off_sweep's lock would deadlock.
void kill_all_tracked_children() {
  auto& r = registry();
  std::unique_lock no_child_starting(r.starting);
  std::lock_guard lock(r.mutex);
  for (auto& entry : r.slots) entry.second->kill_recorded();
}

void ensure_exit_safety_net_registered() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { kill_all_tracked_children(); }); });
}

}  // namespace zv::engine
