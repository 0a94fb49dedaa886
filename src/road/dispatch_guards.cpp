/*
 * Runs a dispatch through its checks and yields either an outcome that ends it or the row that
 * will serve it. `guard_dispatch` chains the two halves; an engine that calls them itself must
 * keep the order, refusal and limits first, since the reroute may rewrite the request.
 */
#include "road/dispatch_guards.hpp"

#include "admission/admission_services.hpp"
#include "admission/rate_limits.hpp"
#include "context/app_ctx.hpp"
#include "engine/support_only.hpp"
#include "engine/vision_reroute.hpp"
#include "prompt/engine_body.hpp"

namespace zv::road {

std::optional<engine::PipelineOutcome> refuse_or_limit(engine::DispatchArgs& args, context::EngineId engine) {
  context::AppCtx& ctx = args.ctx;
  // Comes first, so a refused support-only request never reaches the limits.
  if (auto refusal = engine::refuse_if_support_only_dispatched_directly(ctx, args.model, args.name, engine)) {
    return std::move(*refusal);
  }
  if (auto limited = admission::check_dispatch_limits(*ctx.log, ctx.services.admission->limits(engine),
                                                      args.model.claude_alias, args.settings, engine)) {
    return engine::PipelineOutcome{std::move(*limited)};
  }
  return std::nullopt;
}

std::variant<engine::PipelineOutcome, GuardedRow> reroute_for_vision(engine::DispatchArgs& args,
                                                                     context::EngineId engine, models::Model row,
                                                                     engine::VisionLack lack) {
  context::AppCtx& ctx = args.ctx;
  protocol::AnthropicRequest& request = args.request;
  admission::AdmissionServices& guards = *ctx.services.admission;
  // Copied before the reroute can change the system prompt; comparing the two afterwards is how an
  // appended note is found.
  const auto saved_system = request.system;
  GuardedRow guarded;
  // Taken before `row` is moved away below. The recheck needs both aliases, the one asked for and
  // the one that serves.
  guarded.asked_alias = row.claude_alias;
  guarded.row = engine::apply_vision_reroute(ctx, *ctx.services.vision_events, std::move(row), args.candidates,
                                             args.name, engine, request, lack);
  if (auto limited = admission::recheck_dispatch_rate_limit_after_reroute(
          *ctx.log, guards.llama, guards.mlx, guarded.asked_alias, guarded.row.claude_alias, args.settings)) {
    return engine::PipelineOutcome{std::move(*limited)};
  }
  engine::write_left_out_warning(args);
  if (auto note = prompt::extract_appended_note(saved_system, request.system)) {
    // Restoring the saved prompt first keeps the note from appearing twice, once in the system
    // prompt and once in the user message. Without a note the system prompt is left as the reroute
    // returned it.
    request.system = saved_system;
    prompt::append_note_to_newest_user_message(request, *note);
  }
  return guarded;
}

std::variant<engine::PipelineOutcome, GuardedRow> guard_dispatch(engine::DispatchArgs& args, context::EngineId engine) {
  if (auto refusal = refuse_or_limit(args, engine)) return std::move(*refusal);
  return reroute_for_vision(args, engine, args.model);
}

}  // namespace zv::road
