/*
 * Carries a prepared call from its grounded request to the plan that is sent. The steps share the
 * PreparedCall and build on each other: the first grounds the request and fills in the estimate,
 * tool names and effort, the second turns the request into the engine's JSON body, and the last
 * gathers the results into a SendPlan. The effort override returned by the first step is meant as
 * input to the second.
 */
#include "road/prepared_call.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "road/grounding_note.hpp"
#include "road/request_shape.hpp"
#include "state/app_state.hpp"

namespace zv::road {

std::optional<std::string> finish_preparation(engine::DispatchArgs& args, context::EngineId engine, PreparedCall& call,
                                              const DispatchLog& log) {
  protocol::AnthropicRequest& request = args.request;
  // Grounding comes first because it changes the request: the estimate below then counts the note
  // as well.
  ground_request(args, engine, call.row.name, call.window, call.fingerprint, log, call.note_tells_of_overflow_refusal);
  call.prompt_estimate = prompt_estimate(request);
  call.tool_names = declared_tool_names(request.tools);
  auto effort_override = args.ctx.state->reasoning_effort_override(call.row.claude_alias);
  call.effort = prompt::resolve_reasoning_effort(
      request, effort_override ? std::optional<std::string_view>(*effort_override) : std::nullopt);
  return effort_override;
}

// No value means success, with `call.body` filled. An outcome means the request was refused and
// `call.body` was left as it was.
std::optional<engine::PipelineOutcome> build_chat_body(engine::DispatchArgs& args, PreparedCall& call,
                                                       const ChatBodyShape& shape,
                                                       std::optional<std::string> effort_override,
                                                       const DispatchLog& log) {
  protocol::AnthropicRequest& request = args.request;
  prompt::EngineBodyParams params;
  params.model = call.row.name;
  if (request.max_tokens) params.client_max_tokens = *request.max_tokens;
  params.context_window = shape.context_window;
  params.stream = request.stream;
  params.forward_images = shape.forward_images;
  params.effort_cap = std::move(effort_override);
  params.model_thinks = call.row.supports_thinking;
  auto built = prompt::to_openai_compatible_chat_body(request, params, args.facts.context);
  // Whatever the reason the body could not be built, the client gets a 413 context overflow with
  // the builder's own text.
  if (!built) {
    log.line(shape.refusal_category, "error", built.error());
    return engine::refused(protocol::ApiErrorKind::ContextOverflowError, 413, built.error());
  }
  // Notes don't stop the call; each becomes its own warning line.
  for (auto& warning : built->notes) {
    args.ctx.log->append(
        {.category = log::LogCategory::ToolCorrelation, .status = "warn", .summary = std::move(warning)});
  }
  call.body = std::move(built->body);
  prompt::enable_openai_stream_usage(call.body);
  return std::nullopt;
}

CompactionTarget compaction_target_of(const PreparedCall& call) {
  CompactionTarget target;
  target.backend.base_address = fmt::format("127.0.0.1:{}", call.port);
  target.backend.model = call.row.name;
  target.backend.witness = call.witness;
  target.backend.api_key = call.api_key;
  target.window = call.window;
  return target;
}

// A number such as 4096 is returned as it is, while the string "4096" or a negative number gives
// 0.
std::uint64_t reply_token_budget(const json::Value& body) {
  return body.contains("max_tokens") && body["max_tokens"].is_number_unsigned()
             ? body["max_tokens"].get<std::uint64_t>()
             : 0;
}

// Fields not set here keep the plan's defaults, such as one stream permit and no overflow reader,
// until the caller sets them.
SendPlan send_plan_of(context::EngineId engine, EngineTexts texts, PreparedCall& call) {
  SendPlan plan;
  plan.engine = engine;
  plan.texts = texts;
  plan.row = call.row;
  plan.asked_alias = call.asked_alias;
  plan.fingerprint = call.fingerprint;
  plan.port = call.port;
  plan.api_key = call.api_key;
  plan.body = call.body;
  plan.window = call.window;
  plan.prompt_estimate = call.prompt_estimate;
  plan.tool_names = call.tool_names;
  plan.effort = call.effort;
  plan.witness = call.witness;
  // Moved, not copied: the presence passes to the plan, so build only one plan from a call.
  plan.attendance = std::move(call.attendance);
  return plan;
}

}  // namespace zv::road
