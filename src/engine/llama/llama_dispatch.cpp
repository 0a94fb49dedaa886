#include "engine/llama/llama_dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/status.hpp>
#include <cmath>
#include <limits>
#include <variant>

#include "admission/admission_services.hpp"
#include "admission/admit_call.hpp"
#include "admission/failure_tracking.hpp"
#include "admission/progress_timeout.hpp"
#include "admission/rate_limits.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "capability/llama_build_probe.hpp"
#include "capability/calibration_validity.hpp"
#include "context/compaction_services.hpp"
#include "engine/llama/llama_overflow_error.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_props.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "engine/support_only.hpp"
#include "engine/vision_reroute.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "finalize/non_stream_log_guard.hpp"
#include "finalize/stream_budgets.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "platform/machine_probe.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/fingerprint.hpp"
#include "prompt/token_estimate.hpp"
#include "state/app_state.hpp"
#include "stream/stream_registry.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using log::LogCategory;

namespace {

constexpr std::string_view kBackend = "llama_cpp";
constexpr std::string_view kSendLabel = "RIZE Viraro messages send";
constexpr std::uint64_t kDefaultWindow = 8192;

const char* const kNotRunning =
    "RIZE Viraro server for the resolved dispatch target isn't running (it may have just stopped, or the vision "
    "reroute above picked a fallback from a different engine that this dispatch path can't reach directly) \u2014 "
    "try again once it's loaded";

const char* const kSkillsNote =
    "[SKILLS NOTE: Your tool list includes a \"Skill\" tool. Available skills and their trigger conditions are listed "
    "in your system context \u2014 treat that listing as instructions to act on autonomously, the same way you would "
    "decide to call any other tool, not as reference documentation to consult only if asked.]";

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t prompt_estimate(const protocol::AnthropicRequest& request) {
  std::uint64_t total = prompt::estimate_request_fixed_overhead_tokens(request);
  for (const auto& message : request.messages) total += prompt::estimate_message_tokens(message);
  return total;
}

bool has_named_tools(const std::optional<json::Value>& tools) {
  if (!tools || !tools->is_array()) return false;
  for (const auto& tool : *tools) {
    if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) return true;
  }
  return false;
}

std::vector<std::string> declared_tool_names(const std::optional<json::Value>& tools) {
  std::vector<std::string> names;
  if (!tools || !tools->is_array()) return names;
  for (const auto& tool : *tools) {
    if (tool.is_object() && tool.contains("name") && tool["name"].is_string()) {
      names.push_back(tool["name"].get<std::string>());
    }
  }
  return names;
}

capability::LlamaConditionSources condition_sources(context::AppCtx& ctx) {
  return cached_llama_conditions(ctx.services.machine.get());
}

std::optional<calibration::LlamaCalibrationRecord> usable_calibration(context::AppCtx& ctx, const ServerStatus& status) {
  if (!status.model_id || !status.real_n_ctx_per_slot) return std::nullopt;
  return capability::usable_llama_calibration_by_id(*ctx.state, *status.model_id, condition_sources(ctx),
                                                     status.real_n_ctx_per_slot);
}

class DispatchLog {
 public:
  DispatchLog(context::AppCtx& ctx, const std::string& model) : ctx_(ctx), model_(model) {}
  void line(LogCategory category, std::string_view status, std::string summary,
            std::optional<std::uint64_t> duration_ms = std::nullopt, std::optional<std::string> detail = std::nullopt) {
    ctx_.log->append({.category = category,
                      .status = status,
                      .summary = std::move(summary),
                      .duration_ms = duration_ms,
                      .backend = kBackend,
                      .real_model = model_,
                      .detail = std::move(detail)});
  }

 private:
  context::AppCtx& ctx_;
  const std::string& model_;
};

// ------------------------------------------------------------------------------------------------ first half

// Compaction under a side-call permit; its problems are only logged.
asio::awaitable<void> compact(context::AppCtx& ctx, DispatchArgs& args, LlamaCall& p, bool has_tools, bool thinking) {
  context::CompactionBackend backend;
  backend.base_address = fmt::format("127.0.0.1:{}", p.port);
  backend.model = p.row.name;
  backend.witness = p.witness;
  backend.api_key = p.api_key;
  if (p.slots >= 2) backend.id_slot = 0;
  if (auto record = usable_calibration(ctx, p.status)) {
    if (auto t = calibration::calibrated_llama_compaction_timeout(*record, *p.status.real_n_ctx_per_slot,
                                                                   args.settings.internal_call_overall_secs)) {
      backend.timeout = *t;
    }
  }
  const auto current = ctx.state->get_guard_settings();
  const auto key = admission::llama_admission_key(p.row.name, p.slots, true);
  auto waiting = ctx.services.admission->admission.acquire_with_witness(
      *ctx.log, key.key, key.permits, admission::queue_wait_limits(current), p.witness,
      admission::llama_call_queue_line(p.row.name, key, true));
  auto admitted = co_await std::move(waiting);
  std::optional<std::string> message;
  if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) {
    message = timed_out->message();
  } else {
    async::AdmissionPermit permit = std::move(std::get<async::AdmissionPermit>(admitted));
    auto compacting = ctx.services.compaction->maybe_compact(
        ctx, context::CompactionRequest{backend, args.request, args.settings, p.window, has_tools, thinking});
    message = co_await std::move(compacting);
  }
  if (message) DispatchLog(ctx, p.row.name).line(LogCategory::Context, "warn", std::move(*message));
}

// The refusal that ends the dispatch, or none and the prepared values.
asio::awaitable<std::optional<PipelineOutcome>> prepare(DispatchArgs& args, LlamaServerManager& manager, LlamaCall& p) {
  context::AppCtx& ctx = args.ctx;
  protocol::AnthropicRequest& request = args.request;
  if (auto refusal = refuse_if_support_only_dispatched_directly(ctx, args.model, args.name, context::EngineId::LlamaCpp)) {
    co_return std::move(*refusal);
  }
  admission::AdmissionServices& guards = *ctx.services.admission;
  if (auto limited =
          admission::check_dispatch_limits(*ctx.log, guards.llama, args.model.claude_alias, args.settings, context::EngineId::LlamaCpp)) {
    co_return PipelineOutcome{std::move(*limited)};
  }
  const auto saved_system = request.system;
  p.asked_alias = args.model.claude_alias;
  p.row = apply_vision_reroute(ctx, *ctx.services.vision_events, args.model, args.candidates, args.name,
                               context::EngineId::LlamaCpp, request);
  if (auto limited = admission::recheck_dispatch_rate_limit_after_reroute(*ctx.log, guards.llama, guards.mlx,
                                                                          p.asked_alias, p.row.claude_alias,
                                                                          args.settings)) {
    co_return PipelineOutcome{std::move(*limited)};
  }
  // The system prompt stays byte-identical across turns (the engine's prefix cache depends on it): a note the
  // reroute appended there moves to the newest user message.
  if (auto note = prompt::extract_appended_note(saved_system, request.system)) {
    request.system = saved_system;
    prompt::append_note_to_newest_user_message(request, *note);
  }
  p.fingerprint = prompt::conversation_fingerprint(request);
  p.spec = models::llama_catalog::find_spec(p.row.name);
  p.slots = p.spec != nullptr ? std::max<std::uint32_t>(p.spec->n_slots, 1) : 1;
  auto reading = manager.status(p.row.name);
  p.status = co_await std::move(reading);
  p.context_override = reduced_context_override(p.status.real_n_ctx_per_slot, p.slots,
                                                p.spec ? std::optional<std::uint64_t>(p.spec->context_length) : std::nullopt);
  p.window = p.status.real_n_ctx_per_slot.value_or(p.row.context_length.value_or(kDefaultWindow));
  const bool has_tools = has_named_tools(request.tools);
  const bool thinking = p.spec != nullptr && p.spec->reasoning_capable;
  auto instance = manager.find_instance(p.row.name);
  if (p.spec != nullptr && instance) {
    if (auto tail = instance->stderr_tail()) p.witness = llama_prefill_witness(std::move(tail));
  }
  DispatchLog log(ctx, p.row.name);
  if (p.status.state != settings::ServerState::running || !p.status.port || !instance) {
    log.line(LogCategory::Inference, "error", kNotRunning);
    co_return PipelineOutcome{EngineFailed{kNotRunning}};
  }
  p.port = *p.status.port;
  p.api_key = instance->api_key();

  const double estimate = static_cast<double>(prompt_estimate(request));
  if (4.0 * estimate >= static_cast<double>(compaction_threshold_tokens(p.window, has_tools, thinking))) {
    co_await compact(ctx, args, p, has_tools, thinking);
  }

  const std::string& label = args.facts.client_label;
  const bool skill = prompt::request_has_skill_tool(request.tools);
  const bool declares_tools = request.tools && request.tools->is_array() && !request.tools->empty();
  const std::string fresh = seg0_note_text(label, p.row.name, p.window, declares_tools, skill);
  const std::size_t head = std::min<std::size_t>(3, request.messages.size());
  const std::vector<protocol::AnthropicMessage> first(request.messages.begin(),
                                                      request.messages.begin() + static_cast<std::ptrdiff_t>(head));
  auto [note, stale] = ctx.services.compaction->anchor_note(p.fingerprint, prompt::content_hash(first), fresh);
  if (stale) {
    log.line(LogCategory::Grounding, "warn",
             fmt::format("{} \u2192 {}: this conversation's SEG-0 system note no longer matches what Zorvane would "
                         "generate fresh today \u2014 kept the ORIGINAL anchored bytes for this conversation's "
                         "remaining life to preserve real prefix-cache validity, rather than silently invalidating it",
                         args.name, p.row.name));
  }
  prompt::inject_grounding_note(request, note);
  ctx.services.compaction->observe_shape(context::EngineId::LlamaCpp, p.row.name,
                                         prompt::invariant_prefix_fingerprint(request.system, request.tools),
                                         request.system, request.tools);
  if (skill) {
    log.line(LogCategory::Grounding, "ok",
             "Skills-awareness note injected via SEG-0 (request's tools included a Skill entry)", std::nullopt,
             std::string(kSkillsNote));
  }
  p.prompt_estimate = prompt_estimate(request);
  p.tool_names = declared_tool_names(request.tools);
  const auto effort_override = ctx.state->reasoning_effort_override(p.row.claude_alias);
  p.effort = prompt::resolve_reasoning_effort(
      request, effort_override ? std::optional<std::string_view>(*effort_override) : std::nullopt);

  prompt::EngineBodyParams params;
  params.model = p.row.name;
  if (request.max_tokens) params.client_max_tokens = *request.max_tokens;
  params.context_window = p.status.real_n_ctx_per_slot ? p.status.real_n_ctx_per_slot : p.row.context_length;
  params.stream = request.stream;
  params.forward_images = true;
  params.effort_cap = effort_override;
  params.model_thinks = p.row.supports_thinking;
  auto built = prompt::to_openai_compatible_chat_body(request, params, args.facts.context);
  if (!built) {
    log.line(LogCategory::LlamaCpp, "error", built.error());
    co_return refused(protocol::ApiErrorKind::ContextOverflowError, 413, built.error());
  }
  for (auto& warning : built->notes) {
    ctx.log->append({.category = LogCategory::ToolCorrelation, .status = "warn", .summary = std::move(warning)});
  }
  p.body = std::move(built->body);
  prompt::enable_openai_stream_usage(p.body);

  if (request.messages.size() > 2) {
    auto pin = guards.slot_affinity.assign_slot(
        p.row.name, p.fingerprint, prompt::invariant_prefix_fingerprint(request.system, request.tools), p.slots);
    if (pin.reconciled) {
      log.line(LogCategory::SessionAffinity, "info", admission::slot_reconciled_message(args.name, p.row.name));
    }
    if (pin.slot) p.body["id_slot"] = static_cast<std::uint64_t>(*pin.slot);
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------------------------------------ second half

// The engine's head, or the transport's words (kept default-constructible for the time-out's task).
using Posted = std::variant<EngineHead, std::string>;
using Sent = admission::TimeoutResult<Posted>;

asio::awaitable<Posted> post_to_engine(EngineClient& client, EngineCall call) {
  auto posting = client.post(std::move(call));
  auto head = co_await std::move(posting);
  if (!head) co_return Posted(std::in_place_index<1>, head.error());
  co_return Posted(std::in_place_index<0>, std::move(head).value());
}

struct Waited {
  std::variant<admission::QueueWaitTimedOut, Sent> result;
  async::AdmissionPermit permit;
};

class Send {
 public:
  Send(DispatchArgs& args, LlamaCall& p, EngineClient& client)
      : args_(args), ctx_(args.ctx), p_(p), client_(client), log_(args.ctx, p.row.name) {}

  asio::awaitable<PipelineOutcome> streamed() {
    p_.body["return_progress"] = true;
    register_stream();
    const auto key = admission::llama_admission_key(p_.row.name, p_.slots, false);
    auto work = wait_streamed(key.permits);
    auto race = co_await race_against_kill_switch(std::move(work));
    if (race.index() == 0) co_return aborted(std::get<0>(race), true);
    Waited waited = std::move(std::get<1>(race));
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&waited.result)) {
      co_return queue_timeout(*timed_out);
    }
    Sent sent = std::get<Sent>(std::move(waited.result));
    auto head = co_await settled(std::move(sent), args_.settings);
    if (auto* outcome = std::get_if<PipelineOutcome>(&head)) co_return std::move(*outcome);
    LlamaStream s;
    s.context = reply_context();
    s.context.settings = args_.settings;
    s.input_tokens = p_.prompt_estimate;
    s.engine = std::move(std::get<EngineHead>(head).body);
    s.kill_switch = std::move(kill_switch_);
    s.permit = std::move(waited.permit);
    s.registration = std::move(registration_);
    co_return PipelineOutcome{std::move(s)};
  }

  asio::awaitable<PipelineOutcome> non_streamed(const std::string& client_label) {
    const std::uint64_t max_tokens =
        p_.body.contains("max_tokens") && p_.body["max_tokens"].is_number_unsigned() ? p_.body["max_tokens"].get<std::uint64_t>() : 0;
    auto calibration = usable_calibration(ctx_, p_.status);
    settings::GuardSettings effective = args_.settings;
    if (p_.status.model_id && p_.status.real_n_ctx_per_slot) {
      effective.inference_chat_overall_secs = calibration::calibrated_llama_overall_timeout_secs(
          calibration ? &*calibration : nullptr, *p_.status.real_n_ctx_per_slot, max_tokens,
          args_.settings.inference_chat_overall_secs);
    }
    register_stream();
    registration_.output_started()->store(true);
    finalize::NonStreamLogGuard guard(p_.row.name, start_, ctx_.clock, ctx_.log, ctx_.services.context_usage,
                                      client_label, context::EngineId::LlamaCpp);
    if (p_.status.dispatches_since_load <= 2) {
      std::optional<finalize::CalibrationFit> fit;
      if (p_.spec != nullptr) {
        auto record = capability::usable_llama_calibration(*ctx_.state, *p_.spec, condition_sources(ctx_),
                                                            p_.status.real_n_ctx_per_slot);
        if (record) fit = finalize::CalibrationFit{record->measured_at_ms, record->prefill_fit.a, record->prefill_fit.b,
                                                   record->decode_tok_s_mean};
      }
      const auto eta = finalize::cold_start_eta(fit, p_.prompt_estimate, ctx_.clock->now_unix_ms());
      ctx_.services.context_usage->record_context_usage_in_flight(p_.prompt_estimate, p_.window, std::string(kBackend),
                                                                  p_.row.name, client_label, eta, p_.row.claude_alias,
                                                                  registration_.id(), p_.fingerprint);
    }
    auto work = wait_non_streamed(effective);
    auto race = co_await race_against_kill_switch(std::move(work));
    if (race.index() == 0) {
      if (std::get<0>(race) == Stopped::client_gone) co_return aborted(Stopped::client_gone, false);
      guard.disarm();
      co_return aborted(std::get<0>(race), false);
    }
    guard.disarm();
    Waited waited = std::move(std::get<1>(race));
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&waited.result)) {
      ctx_.services.context_usage->clear_in_flight(std::string(kBackend), p_.row.name, client_label);
      co_return queue_timeout(*timed_out);
    }
    Sent sent = std::get<Sent>(std::move(waited.result));
    auto head = co_await settled(std::move(sent), effective);
    if (auto* outcome = std::get_if<PipelineOutcome>(&head)) {
      ctx_.services.context_usage->clear_in_flight(std::string(kBackend), p_.row.name, client_label);
      co_return std::move(*outcome);
    }
    auto text = co_await read_whole_body(*std::get<EngineHead>(head).body);
    ctx_.services.context_usage->clear_in_flight(std::string(kBackend), p_.row.name, client_label);
    if (!text) {
      co_return failure(fmt::format("couldn't read RIZE Viraro response body: {}", text.error()), effective);
    }
    LlamaReply reply;
    reply.context = reply_context();
    reply.context.settings = effective;
    reply.body = std::move(text).value();
    co_return PipelineOutcome{std::move(reply)};
  }

 private:
  void register_stream() {
    auto registered =
        ctx_.services.streams->register_stream(args_.name, {p_.row.claude_alias, p_.row.codex_alias, p_.row.name});
    kill_switch_ = std::move(registered.cancel);
    registration_ = std::move(registered.registration);
    start_ = ctx_.clock->now_monotonic();
  }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock->now_monotonic() - start_).count());
  }

  EngineCall call() const {
    return EngineCall{p_.port, "/v1/chat/completions", json::dump(p_.body), p_.api_key, args_.request.stream};
  }

  asio::awaitable<Sent> post(std::chrono::nanoseconds stall) {
    auto posting = post_to_engine(client_, call());
    std::string label(kSendLabel);
    Sent sent = co_await admission::progress_aware_timeout<Posted>(ctx_.clock, std::move(posting), stall, std::nullopt,
                                                                  p_.witness, std::move(label));
    co_return sent;
  }

  asio::awaitable<Waited> wait_streamed(std::uint64_t permits) {
    const std::chrono::nanoseconds cap = std::chrono::seconds(args_.settings.inference_chat_overall_secs);
    auto waiting = admission::acquire_streaming_admission_permit(
        ctx_, p_.row.name, permits, admission::llama_stream_queue_line(p_.row.name, permits), cap, p_.witness);
    auto admitted = co_await std::move(waiting);
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) co_return Waited{std::move(*timed_out), {}};
    Waited waited;
    waited.permit = std::move(std::get<async::AdmissionPermit>(admitted));
    waited.result = co_await post(cap);
    co_return waited;
  }

  asio::awaitable<Waited> wait_non_streamed(const settings::GuardSettings& effective) {
    const auto key = admission::llama_admission_key(p_.row.name, p_.slots, false);
    auto waiting = ctx_.services.admission->admission.acquire_with_witness(
        *ctx_.log, key.key, key.permits, admission::queue_wait_limits(ctx_.state->get_guard_settings()), p_.witness,
        admission::llama_call_queue_line(p_.row.name, key, false));
    auto admitted = co_await std::move(waiting);
    if (auto* timed_out = std::get_if<admission::QueueWaitTimedOut>(&admitted)) co_return Waited{std::move(*timed_out), {}};
    async::AdmissionPermit permit = std::move(std::get<async::AdmissionPermit>(admitted));
    const std::chrono::nanoseconds stall = std::chrono::seconds(effective.inference_chat_overall_secs);
    Waited waited;
    waited.result = co_await post(stall);
    permit.release();  // the slot is free once the engine's answer began
    co_return waited;
  }

  // Why the work was stopped before it finished.
  enum class Stopped { kill_switch, channel_closed, client_gone };

  // The kill switch is looked at first: an abort that arrives with the engine's answer wins. A client that went
  // away cancels both sides; that is no abort and no fault.
  asio::awaitable<std::variant<Stopped, Waited>> race_against_kill_switch(asio::awaitable<Waited> work) {
    using namespace asio::experimental::awaitable_operators;
    using Result = std::variant<Stopped, Waited>;
    auto receiver = kill_switch_;
    // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto changed = receiver.changed_unless_cancelled();
    auto result = co_await (std::move(changed) || std::move(work));
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return Result(Stopped::client_gone);
    if (result.index() == 0) co_return Result(std::get<0>(result) ? Stopped::kill_switch : Stopped::channel_closed);
    if (receiver.has_changed()) co_return Result(Stopped::kill_switch);
    if (receiver.closed()) co_return Result(Stopped::channel_closed);
    co_return Result(std::in_place_index<1>, std::move(std::get<1>(result)));
  }

  // The client gone: nothing is logged or counted here (a non-streamed request's armed guard writes the
  // disconnect line as it goes), and nobody reads the answer.
  PipelineOutcome aborted(Stopped why, bool streamed) {
    if (why == Stopped::client_gone) return PipelineOutcome{AbortedBeforeResponse{streamed, args_.name}};
    if (why == Stopped::channel_closed) {
      return failure("internal: stream cancellation channel closed unexpectedly", args_.settings);
    }
    log_.line(LogCategory::Inference, "aborted",
              streamed ? fmt::format("{} \u2192 {} \u00b7 stream aborted via kill switch before RIZE Viraro returned a "
                                     "response (0 in / 0 out tokens)",
                                     args_.name, p_.row.name)
                       : fmt::format("{} \u2192 {} \u00b7 request aborted via kill switch before RIZE Viraro returned a "
                                     "response (non-streaming, 0 in / 0 out tokens)",
                                     args_.name, p_.row.name),
              elapsed_ms());
    return PipelineOutcome{AbortedBeforeResponse{streamed, args_.name}};
  }

  PipelineOutcome queue_timeout(const admission::QueueWaitTimedOut& timed_out) {
    return PipelineOutcome{
        admission::queue_wait_refusal(ctx_, timed_out, context::EngineId::LlamaCpp, p_.asked_alias, p_.row.name, args_.settings)};
  }

  PipelineOutcome failure(std::string text, const settings::GuardSettings& settings, bool counts = true) {
    log_.line(LogCategory::Inference, "error", text, elapsed_ms());
    if (counts) {
      admission::record_local_model_failure_and_maybe_escalate(ctx_, p_.row.claude_alias, settings, context::EngineId::LlamaCpp,
                                                               p_.context_override);
    }
    return PipelineOutcome{EngineFailed{std::move(text)}};
  }

  // A 2xx head, or the outcome of everything else.
  asio::awaitable<std::variant<EngineHead, PipelineOutcome>> settled(Sent sent, const settings::GuardSettings& settings) {
    if (auto* timed_out = std::get_if<std::string>(&sent)) {
      const bool counts = admission::timeout_counts_as_failure(*timed_out);
      co_return failure(std::move(*timed_out), settings, counts);
    }
    auto& posted = std::get<Posted>(sent);
    if (auto* transport = std::get_if<std::string>(&posted)) {
      co_return failure(fmt::format("couldn't reach the local RIZE Viraro server: {}", *transport), settings);
    }
    EngineHead head = std::move(std::get<EngineHead>(posted));
    if (head.status >= 200 && head.status < 300) co_return head;
    PipelineOutcome outcome = co_await error_outcome(head, settings);
    co_return outcome;
  }

  // A non-2xx answer: a 400 may be the engine's context overflow, told by its JSON body.
  asio::awaitable<PipelineOutcome> error_outcome(EngineHead& head, const settings::GuardSettings& settings) {
    if (head.status == 400) {
      auto text = co_await read_whole_body(*head.body);
      if (text) {
        if (auto parsed = json::parse(*text)) {
          if (auto overflow = engine::llama::parse_llama_context_overflow_error(*parsed)) {
            auto message = fmt::format("{}: {} (prompt: {} tokens, real ceiling: {} tokens)", p_.row.name,
                                       overflow->message, overflow->n_prompt_tokens, overflow->n_ctx);
            log_.line(LogCategory::Inference, "error", message, elapsed_ms());
            co_return refused(protocol::ApiErrorKind::ContextOverflowError, 413, std::move(message));
          }
        }
      }
    } else {
      head.body->close();
    }
    co_return failure(engine_status_text(head.status), settings, admission::engine_status_counts_as_failure(head.status));
  }

  ReplyContext reply_context() const {
    ReplyContext c;
    c.requested_name = args_.name;
    c.served_native_name = p_.row.name;
    c.served_claude_alias = p_.row.claude_alias;
    c.conversation_fingerprint = p_.fingerprint;
    c.started = start_;
    c.context_window = p_.window;
    c.prompt_token_estimate = p_.prompt_estimate;
    c.declared_tool_names = p_.tool_names;
    c.reasoning_effort = p_.effort;
    c.reply_token_budget =
        p_.body.contains("max_tokens") && p_.body["max_tokens"].is_number_unsigned() ? p_.body["max_tokens"].get<std::uint64_t>() : 0;
    return c;
  }

 private:
  DispatchArgs& args_;
  context::AppCtx& ctx_;
  LlamaCall& p_;
  EngineClient& client_;
  DispatchLog log_;
  async::WatchReceiver<bool> kill_switch_;
  stream::StreamRegistration registration_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// ------------------------------------------------------------------------------------------------ helpers

std::uint64_t compaction_threshold_tokens(std::uint64_t context_window, bool has_tools, bool thinking) {
  const std::uint64_t reserve = has_tools ? 1024 + (thinking ? 4096 : 0) : (thinking ? 4096 : 64);
  return saturating_sub(saturating_sub(saturating_sub(context_window, 6144), reserve), 512);
}

std::optional<std::uint64_t> reduced_context_override(std::optional<std::uint64_t> n_ctx_per_slot,
                                                      std::uint32_t slots, std::optional<std::uint64_t> native) {
  if (!n_ctx_per_slot || !native) return std::nullopt;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(*n_ctx_per_slot, std::uint64_t{slots}, &total)) return std::nullopt;
  if (total >= *native) return std::nullopt;
  return total;
}

std::string seg0_note_text(std::string_view client_label, std::string_view model, std::uint64_t context_window,
                           bool declares_tools, bool has_skill_tool) {
  std::string note = fmt::format(
      "[ZORVANE CONTEXT: You are running inside {}, routed through Zorvane to {}. This model's real context window is "
      "{} tokens. Zorvane proactively compacts older conversation history well before that ceiling is reached, so you "
      "do not need to self-limit, hedge, or hold back on tool use out of uncertainty about running out of room \u2014 "
      "a single turn large enough to exceed the real context window on its own is still refused cleanly with a "
      "context-overflow error rather than silently truncated.]",
      client_label, model, context_window);
  if (declares_tools) {
    note += fmt::format(
        "\n\n[ZORVANE TOOL-USE CONVENTIONS: You are operating inside {}. Follow its conventions strictly: always use "
        "the provided tools (e.g. Read/Edit/Bash) instead of guessing file contents or writing freeform code blocks; "
        "if a Read-then-Edit tool pair is available, you MUST call Read on a file before calling Edit on it; keep "
        "prose responses terse (1-2 sentences max) and prefer taking action directly over describing what you would "
        "do or asking for confirmation on routine steps.]",
        client_label);
  }
  if (has_skill_tool) {
    note += "\n\n";
    note += kSkillsNote;
  }
  return note;
}

std::string engine_status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (reason == "<unknown-status>") return fmt::format("RIZE Viraro returned {}", status);
  return fmt::format("RIZE Viraro returned {} {}", status, std::string_view(reason.data(), reason.size()));
}

capability::LlamaConditionSources cached_llama_conditions(const platform::MachineProbe* machine) {
  capability::LlamaConditionSources sources;
  sources.probed_build = capability::probed_llama_build();
  if (machine != nullptr) sources.chip = machine->cached_chip_raw();
  sources.tuning_signature = [](const settings::LlamaTuning& tuning) { return llama_tuning_signature(tuning); };
  return sources;
}

std::shared_ptr<const stream::PrefillWitness> llama_prefill_witness(std::shared_ptr<StderrTail> tail) {
  return std::make_shared<stream::StderrProgressWitness>(
      [tail](const auto& visit) { tail->visit_newest_first(visit); },
      [](std::string_view line) -> std::optional<stream::PrefillProgressSample> {
        auto progress = parse_prompt_processing_line(line);
        if (!progress) return std::nullopt;
        return stream::PrefillProgressSample{std::nullopt, progress->task_id, progress->n_tokens, progress->finished};
      });
}

asio::awaitable<PipelineOutcome> send_llama_call(DispatchArgs& args, LlamaCall& call, EngineClient& client) {
  Send send(args, call, client);
  if (args.request.stream) co_return co_await send.streamed();
  co_return co_await send.non_streamed(args.facts.client_label);
}

asio::awaitable<PipelineOutcome> dispatch_to_llama_cpp(DispatchArgs& args, LlamaServerManager& manager,
                                                       EngineClient& client) {
  LlamaCall call;
  if (auto refusal = co_await prepare(args, manager, call)) co_return std::move(*refusal);
  auto sending = send_llama_call(args, call, client);
  co_return co_await std::move(sending);
}

}  // namespace zv::engine::llama
