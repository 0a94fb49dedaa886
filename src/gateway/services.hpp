#pragma once
// The services of the subsystems the request road and the dashboard call through an interface, registered in
// one place. Each has a named stand-in that says what it does not do yet; a gateway start fills every service
// left empty with it, and tests put their own in its place.

#include <filesystem>
#include <memory>

#include "util/clock.hpp"

namespace zv::engine {
struct EngineSet;
class VisionEventTracker;
}  // namespace zv::engine
namespace zv::admission {
class LoadAdmission;
}
namespace zv::finalize {
class ReplyFinalizer;
}
namespace zv::compaction {
class CompactionServices;
}
namespace zv::platform {
class MachineProbe;
}

namespace zv::gateway {

struct Services {
  // Both engines: their runtimes (start, stop, status, dispatch) and burst limiters. Stand-in: two
  // `IdleEngineRuntime`s.
  std::shared_ptr<engine::EngineSet> engines;
  // Admission of model loads against the memory budget, with eviction. Default: `MemoryAdmission`.
  std::shared_ptr<admission::LoadAdmission> load_admission;
  // Dispatched replies and aborted requests into client replies. Stand-in: `BasicReplyFinalizer`.
  std::shared_ptr<finalize::ReplyFinalizer> finalizer;
  // The latest vision decision of a dispatch.
  std::shared_ptr<engine::VisionEventTracker> vision_events;
  // Context compaction and prompt-prefix caching. Stand-in: `NoCompaction`.
  std::shared_ptr<compaction::CompactionServices> compaction;
  // Facts of the machine. Default: the host's own (`make_host_machine`).
  std::shared_ptr<platform::MachineProbe> machine;

  // Puts the default in place of every service left empty; the machine's Python environments are under
  // "python-env" in the application-data directory.
  void fill_defaults(const std::shared_ptr<const Clock>& clock, const std::filesystem::path& app_data_dir = {});
};

}  // namespace zv::gateway
