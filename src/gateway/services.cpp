#include "gateway/services.hpp"

#include "admission/memory_admission.hpp"
#include "compaction/compaction_services.hpp"
#include "engine/local_engine.hpp"
#include "engine/vision_events.hpp"
#include "finalize/reply_finalizer.hpp"
#include "platform/machine_probe.hpp"

namespace zv::gateway {

void Services::fill_defaults(const std::shared_ptr<const Clock>& clock, const std::filesystem::path& app_data_dir) {
  if (!engines) engines = engine::make_idle_engine_set(clock);
  if (!load_admission) load_admission = std::make_shared<admission::MemoryAdmission>();
  if (!finalizer) finalizer = std::make_shared<finalize::BasicReplyFinalizer>();
  if (!vision_events) vision_events = std::make_shared<engine::VisionEventTracker>();
  if (!compaction) compaction = std::make_shared<compaction::NoCompaction>();
  if (!machine) machine = platform::make_host_machine(app_data_dir / "python-env", clock);
}

}  // namespace zv::gateway
