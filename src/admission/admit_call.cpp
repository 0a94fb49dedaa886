/*
 * Works out how many MLX calls may run at once, and turns a queue-wait time-out into the refusal a
 * client receives, logging it on the way.
 */
#include "admission/admit_call.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "platform/machine_probe.hpp"

namespace zv::admission {

std::uint64_t mlx_call_permits(context::AppCtx& ctx, const models::MlxModelSpec* spec,
                               const settings::GuardSettings& settings) {
  return mlx_permit_count(spec, settings, ctx.services.machine->recommended_mlx_concurrency());
}

engine::RateLimited queue_wait_refusal(context::AppCtx& ctx, const QueueWaitTimedOut& timed_out,
                                       context::EngineId engine, const std::string& alias,
                                       const std::string& model_name, const settings::GuardSettings& settings) {
  // Without this, calls that never started would use up the alias's sustained allowance.
  ctx.services.admission->limits(engine).sustained.refund(alias, kSustainedWindow);
  std::string message = timed_out.message();
  // Logged before the return, which moves `message` away.
  ctx.log->append({.category = log::LogCategory::Inference,
                   .status = "error",
                   .summary = message,
                   .backend = context::engine_log_name(engine),
                   .real_model = model_name});
  // A configured wait of 0 seconds gives a retry-after of 1, and 30 gives 30.
  return engine::RateLimited{protocol::ApiErrorKind::ModelBusyError, 503,
                             std::max<std::uint64_t>(settings.admission_queue_wait_secs, 1), std::move(message)};
}

}  // namespace zv::admission
