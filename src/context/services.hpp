#pragma once
// The services of the subsystems the request road and the dashboard call through an interface, registered in
// one place. The composition root wires the shipped ones; a gateway start fills every service still empty with
// the default named beside it, and tests put their own in its place.

#include <filesystem>
#include <memory>

#include "util/clock.hpp"

namespace zv::calibration {
class Calibrator;
}

namespace zv::engine {
struct EngineSet;
class VisionEventTracker;
}  // namespace zv::engine
namespace zv::admission {
class LoadAdmission;
struct AdmissionServices;
}  // namespace zv::admission
namespace zv::finalize {
class ReplyFinalizer;
class ThroughputTracker;
class ContextUsageTracker;
class FinalizeHooks;
class EngineFacts;
}  // namespace zv::finalize
namespace zv::stream {
class StreamRegistry;
}
namespace zv::platform {
class MachineProbe;
}
namespace zv::app_control {
class AppHandleSlot;
}
namespace zv::residency {
class ReloadCostTracker;
}

namespace zv::context {

class CompactionServices;

struct Services {
  // Both engines: their runtimes (start, stop, status, dispatch), wired by each engine. Default: two
  // `IdleEngineRuntime`s, which run nothing.
  std::shared_ptr<engine::EngineSet> engines;
  // Per-model admission, the dispatch rate and volume limits, failure tracking, slot affinity and keyed locks,
  // shared by the auto-load's look-only burst check and every engine dispatch. Default: `AdmissionServices`.
  std::shared_ptr<admission::AdmissionServices> admission;
  // Admission of model loads against the memory budget, with eviction. Default: `MemoryAdmission`.
  std::shared_ptr<admission::LoadAdmission> load_admission;
  // The measured load time of each model, recorded by the engine starts and read by eviction. Default:
  // `ReloadCostTracker`.
  std::shared_ptr<residency::ReloadCostTracker> reload_costs;
  // Dispatched replies and aborted requests into client replies. Default: `EngineReplyFinalizer`.
  std::shared_ptr<finalize::ReplyFinalizer> finalizer;
  // The engine requests in flight, by the model name they were dispatched under. Default: `StreamRegistry`.
  std::shared_ptr<stream::StreamRegistry> streams;
  // The dashboard's throughput samples and context-usage readings. Default: `ThroughputTracker` and
  // `ContextUsageTracker`.
  std::shared_ptr<finalize::ThroughputTracker> throughput;
  std::shared_ptr<finalize::ContextUsageTracker> context_usage;
  // What finalization reports to admission's failure tracking and volume ledger. Default:
  // `AdmissionFinalizeHooks` over this gateway's admission services.
  std::shared_ptr<finalize::FinalizeHooks> finalize_hooks;
  // What only an engine knows of its instances (load counters, calibration, stderr), wired by the engines.
  // Default: `NothingKnownEngineFacts`, which knows of no instance.
  std::shared_ptr<finalize::EngineFacts> engine_facts;
  // The latest vision decision of a dispatch. Default: `VisionEventTracker`.
  std::shared_ptr<engine::VisionEventTracker> vision_events;
  // Context compaction and prompt-prefix caching, wired by the compaction area. Default: `NoCompaction`, which
  // compacts and caches nothing.
  std::shared_ptr<CompactionServices> compaction;
  // Facts of the machine. Default: the host's own (`make_host_machine`).
  std::shared_ptr<platform::MachineProbe> machine;
  // The desktop shell's handle, stored by the shell once the gateway runs. Default: an empty slot (no shell).
  std::shared_ptr<app_control::AppHandleSlot> app_handle;
};

}  // namespace zv::context
