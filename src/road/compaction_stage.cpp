/*
 * Decides by arithmetic whether a prompt is due for compaction, then runs it as a side call.
 * `compact` waits for a permit, holds it while the summariser works, and turns either a timed-out
 * wait or a compaction message into one warning line, so neither is returned to the caller.
 */
#include "road/compaction_stage.hpp"

#include "admission/admission_services.hpp"
#include "context/app_ctx.hpp"
#include "state/app_state.hpp"
#include "util/saturating.hpp"

namespace zv::road {

using util::saturating_sub;

std::uint64_t compaction_threshold_tokens(std::uint64_t context_window, bool has_tools, bool thinking) {
  const std::uint64_t reserve = has_tools ? 1024 + (thinking ? 4096 : 0) : (thinking ? 4096 : 64);
  // A window of 32768 with tools and thinking reserves 1024 + 4096 = 5120, giving 32768 - 6144 -
  // 5120 - 512 = 20992. Saturation makes a window too small for these deductions yield 0 instead
  // of wrapping round to a huge threshold.
  return saturating_sub(saturating_sub(saturating_sub(context_window, 6144), reserve), 512);
}

bool needs_compaction(std::uint64_t prompt_estimate, std::uint64_t context_window, bool has_tools, bool thinking) {
  // Computed in double so that the multiplication cannot overflow the integer. At a threshold of
  // 20992 compaction starts from an estimate of 5248; at 0 it is due for any prompt.
  return 4.0 * static_cast<double>(prompt_estimate) >=
         static_cast<double>(compaction_threshold_tokens(context_window, has_tools, thinking));
}

boost::asio::awaitable<void> compact(engine::DispatchArgs& args, const CompactionTarget& target, bool has_tools,
                                     bool thinking, const DispatchLog& log) {
  context::AppCtx& ctx = args.ctx;
  // The wait limits follow the settings as they are now, while the compaction itself gets the
  // request's own `args.settings`.
  const auto current = ctx.state->get_guard_settings();
  auto waiting = ctx.services.admission->admission.acquire_with_witness(
      *ctx.log, target.side_key.key, target.side_key.permits, admission::queue_wait_limits(current),
      target.backend.witness, target.queue_line);
  auto admitted = co_await std::move(waiting);
  std::optional<std::string> message;
  if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) {
    message = timed_out->message();
  } else {
    // The permit lives to the end of this block and so covers the whole compaction.
    async::AdmissionPermit permit = std::move(std::get<async::AdmissionPermit>(admitted));
    auto compacting = ctx.services.compaction->maybe_compact(
        ctx,
        context::CompactionRequest{target.backend, args.request, args.settings, target.window, has_tools, thinking});
    message = co_await std::move(compacting);
  }
  if (message) log.line(log::LogCategory::Context, "warn", std::move(*message));
}

}  // namespace zv::road
