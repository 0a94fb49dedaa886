/*
 * Completes a set of services by giving each empty slot a default and leaving the filled ones
 * alone, so a caller can replace any single service beforehand. Some defaults are built from
 * services filled earlier in the same pass, which makes the order of the checks matter: engine
 * facts come before admission, and load admission comes last.
 */
#include "composition/default_services.hpp"

#include "admission/admission_services.hpp"
#include "admission/load_admission.hpp"
#include "app_control/app_control.hpp"
#include "context/compaction_services.hpp"
#include "context/services.hpp"
#include "engine/local_engine.hpp"
#include "engine/vision_events.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/engine_facts_witnesses.hpp"
#include "finalize/engine_reply_finalizer.hpp"
#include "finalize/finalize_hooks.hpp"
#include "finalize/throughput_tracker.hpp"
#include "platform/machine_probe.hpp"
#include "residency/memory_admission.hpp"
#include "stream/stream_registry.hpp"

namespace zv::composition {

void fill_default_services(context::Services& services, const std::shared_ptr<const Clock>& clock,
                           const std::filesystem::path& app_data_dir,
                           std::shared_ptr<const calibration::Calibrator> llama_calibrations,
                           std::shared_ptr<const calibration::Calibrator> mlx_calibrations) {
  if (!services.engines) services.engines = engine::make_idle_engine_set();
  if (!services.finalizer) services.finalizer = std::make_shared<finalize::EngineReplyFinalizer>();
  if (!services.streams) services.streams = std::make_shared<stream::StreamRegistry>();
  if (!services.throughput) services.throughput = std::make_shared<finalize::ThroughputTracker>(clock);
  if (!services.context_usage) services.context_usage = std::make_shared<finalize::ContextUsageTracker>(clock);
  if (!services.finalize_hooks) services.finalize_hooks = std::make_shared<finalize::NoFinalizeHooks>();
  if (!services.engine_facts) services.engine_facts = std::make_shared<finalize::NothingKnownEngineFacts>();
  if (!services.vision_events) services.vision_events = std::make_shared<engine::VisionEventTracker>();
  if (!services.compaction) services.compaction = std::make_shared<context::NoCompaction>();
  if (!services.admission) {
    // The witnesses take the engine facts from the slot, so facts supplied by the caller are used
    // here as well as the default. Moving this above the engine facts check would hand over a null
    // pointer when the slot was empty.
    services.admission = std::make_shared<admission::AdmissionServices>(
        clock, std::make_shared<finalize::EngineFactsWitnesses>(services.engine_facts));
  }
  if (!services.machine) services.machine = platform::make_host_machine(app_data_dir / "python-env", clock);
  if (!services.app_handle) services.app_handle = std::make_shared<app_control::AppHandleSlot>();
  if (!services.reload_costs) services.reload_costs = std::make_shared<residency::ReloadCostTracker>();
  // Residency reads what the services above own.
  if (!services.load_admission) {
    // Memory admission shares the reload cost tracker in the slot instead of owning a second one.
    // The calibrators are consumed only in this branch; when load admission is already supplied,
    // they go unused.
    residency::ResidencyInputs inputs{
        services.reload_costs,
        residency::service_residency_signals(services, std::move(llama_calibrations), std::move(mlx_calibrations))};
    services.load_admission = std::make_shared<residency::MemoryAdmission>(std::move(inputs));
  }
}

}  // namespace zv::composition
