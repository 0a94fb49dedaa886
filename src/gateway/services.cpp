/*
 * Gives each service that is still empty its default and leaves one already set by the caller as
 * it is, so a test can register its own first and let the rest be filled. The work is a single
 * pass from top to bottom, and its order matters at the end: load admission is built from services
 * filled earlier in the same pass. The clock is shared by the defaults that are handed it.
 */
#include "gateway/services.hpp"

#include "admission/admission_services.hpp"
#include "app_control/app_control.hpp"
#include "admission/load_admission.hpp"
#include "compaction/compaction_services.hpp"
#include "engine/local_engine.hpp"
#include "engine/vision_events.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/engine_reply_finalizer.hpp"
#include "finalize/finalize_hooks.hpp"
#include "finalize/throughput_tracker.hpp"
#include "stream/stream_registry.hpp"
#include "admission/memory_admission.hpp"
#include "platform/machine_probe.hpp"

namespace zv::gateway {

void Services::fill_defaults(const std::shared_ptr<const Clock>& clock, const std::filesystem::path& app_data_dir,
                             std::shared_ptr<const calibration::Calibrator> llama_calibrations,
                             std::shared_ptr<const calibration::Calibrator> mlx_calibrations) {
  if (!engines) engines = engine::make_idle_engine_set();
  if (!finalizer) finalizer = std::make_shared<finalize::EngineReplyFinalizer>();
  if (!streams) streams = std::make_shared<stream::StreamRegistry>();
  if (!throughput) throughput = std::make_shared<finalize::ThroughputTracker>(clock);
  if (!context_usage) context_usage = std::make_shared<finalize::ContextUsageTracker>(clock);
  if (!finalize_hooks) finalize_hooks = std::make_shared<finalize::NoFinalizeHooks>();
  if (!engine_facts) engine_facts = std::make_shared<finalize::NothingKnownEngineFacts>();
  if (!vision_events) vision_events = std::make_shared<engine::VisionEventTracker>();
  if (!compaction) compaction = std::make_shared<compaction::NoCompaction>();
  if (!admission) admission = std::make_shared<admission::AdmissionServices>(clock);
  // With the header's default of an empty directory, the joined path is just the relative
  // "python-env".
  if (!machine) machine = platform::make_host_machine(app_data_dir / "python-env", clock);
  if (!app_handle) app_handle = std::make_shared<app_control::AppHandleSlot>();
  // Residency reads what the services above own.
  if (!load_admission) {
    admission::ResidencyInputs inputs;
    // The three services are passed as they stand here, the caller's own or the defaults just
    // made, so this has to stay below their lines; moved above them, it would pass null pointers.
    // The calibrators are moved on only here, so they go unused when the caller brought its own
    // load admission.
    inputs.signals = std::make_shared<admission::ServiceResidencySignals>(
        admission, engines, context_usage, std::move(llama_calibrations), std::move(mlx_calibrations));
    load_admission = std::make_shared<admission::MemoryAdmission>(std::move(inputs));
  }
}

}  // namespace zv::gateway
