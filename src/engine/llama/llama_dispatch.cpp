/*
 * Carries one request to a running llama-server instance. dispatch_to_llama_cpp fills a LlamaCall
 * through the preparation step and either returns the refusal that step produced or passes the
 * call on to be turned into a send plan and sent. Preparation runs in a fixed order: the guards
 * settle the model row, the call registers its attendance, the status is read, a prompt too long
 * for the window is compacted, and the engine body is built last. The LlamaCall is the state
 * shared by all these steps and must outlive the send.
 */
#include "engine/llama/llama_dispatch.hpp"

#include <fmt/format.h>

#include <variant>

#include "admission/admission_services.hpp"
#include "admission/per_model_admission.hpp"
#include "admission/slot_affinity.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "capability/calibration_validity.hpp"
#include "capability/llama_build_probe.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_overflow_error.hpp"
#include "engine/llama/llama_props.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "log/log.hpp"
#include "models/llama_catalog.hpp"
#include "platform/machine_probe.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/fingerprint.hpp"
#include "road/compaction_stage.hpp"
#include "road/dispatch_guards.hpp"
#include "road/dispatch_log.hpp"
#include "road/engine_send.hpp"
#include "road/prepared_call.hpp"
#include "road/request_shape.hpp"
#include "state/app_state.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;
using log::LogCategory;

namespace {

constexpr road::EngineTexts kTexts{"llama_cpp", "RIZE Viraro", "RIZE Viraro messages send",
                                   "couldn't reach the local RIZE Viraro server: {1}"};
// The last resort for the compaction decision, used when neither the instance's real context nor
// the row's context length is known.
constexpr std::uint64_t kDefaultWindow = 8192;

const char* const kNotRunning =
    "RIZE Viraro server for the resolved dispatch target isn't running (it may have just stopped, or the vision "
    "reroute above picked a fallback from a different engine that this dispatch path can't reach directly) \u2014 "
    "try again once it's loaded";

capability::LlamaConditionSources condition_sources(context::AppCtx& ctx) {
  return cached_llama_conditions(ctx.services.machine.get());
}

// A record is looked up by model id and judged against the real context per slot, so without
// either value there is none. Callers then go on with uncalibrated time-outs.
std::optional<calibration::LlamaCalibrationRecord> usable_calibration(context::AppCtx& ctx,
                                                                      const ServerStatus& status) {
  if (!status.model_id || !status.real_n_ctx_per_slot) return std::nullopt;
  return capability::usable_llama_calibration_by_id(*ctx.state, *status.model_id, condition_sources(ctx),
                                                    status.real_n_ctx_per_slot);
}

road::DispatchLog dispatch_log(context::AppCtx& ctx, const std::string& model) {
  return road::DispatchLog(*ctx.log, kTexts.backend, model);
}

// The summariser's engine: this instance, its slot 0 when it has several, and the calibrated time-out.
road::CompactionTarget compaction_target(context::AppCtx& ctx, const DispatchArgs& args, const LlamaCall& p) {
  auto target = road::compaction_target_of(p);
  if (p.slots >= 2) target.backend.id_slot = 0;
  if (auto record = usable_calibration(ctx, p.status)) {
    // Without a usable record, or when the record yields no time-out, the target keeps the one it
    // already has.
    if (auto t = calibration::calibrated_llama_compaction_timeout(*record, *p.status.real_n_ctx_per_slot,
                                                                  args.settings.internal_call_overall_secs)) {
      target.backend.timeout = *t;
    }
  }
  // The final `true` marks the summariser's side call; send_plan passes `false` for the reply
  // itself, so the two get their keys and queue lines separately.
  target.side_key = admission::llama_admission_key(p.row.name, p.slots, true);
  target.queue_line = admission::llama_call_queue_line(p.row.name, target.side_key, true);
  return target;
}

// The engine body: the OpenAI-compatible chat body with images, the effort cap and usage in the stream, pinned
// to the conversation's slot once it has history.
std::optional<PipelineOutcome> build_body(DispatchArgs& args, LlamaCall& p, std::optional<std::string> effort_override,
                                          const road::DispatchLog& log) {
  context::AppCtx& ctx = args.ctx;
  protocol::AnthropicRequest& request = args.request;
  // The real context per slot wins over the row's length. Unlike `p.window`, this may stay empty,
  // as no default is filled in.
  const auto window = p.status.real_n_ctx_per_slot ? p.status.real_n_ctx_per_slot : p.row.context_length;
  if (auto refusal =
          road::build_chat_body(args, p, {.context_window = window, .refusal_category = LogCategory::LlamaCpp},
                                std::move(effort_override), log)) {
    return refusal;
  }

  // With one or two messages the slot is left to llama-server; pinning starts at the third, for
  // example user, assistant, user.
  if (request.messages.size() > 2) {
    admission::AdmissionServices& guards = *ctx.services.admission;
    auto pin = guards.slot_affinity.assign_slot(
        p.row.name, p.fingerprint, prompt::invariant_prefix_fingerprint(request.system, request.tools), p.slots);
    if (pin.reconciled) {
      log.line(LogCategory::SessionAffinity, "info", admission::slot_reconciled_message(args.name, p.row.name));
    }
    // When no slot was assigned the field stays out of the body, so the engine chooses.
    if (pin.slot) p.body["id_slot"] = static_cast<std::uint64_t>(*pin.slot);
  }
  return std::nullopt;
}

// The refusal that ends the dispatch, or none and the prepared values.
asio::awaitable<std::optional<PipelineOutcome>> prepare(DispatchArgs& args, LlamaServerManager& manager, LlamaCall& p) {
  context::AppCtx& ctx = args.ctx;
  protocol::AnthropicRequest& request = args.request;
  auto guarded = road::guard_dispatch(args, context::EngineId::LlamaCpp);
  // The guards return either a finished outcome, which ends the dispatch here, or the row that
  // everything below relies on.
  if (auto* outcome = std::get_if<PipelineOutcome>(&guarded)) co_return std::move(*outcome);
  p.row = std::move(std::get<road::GuardedRow>(guarded).row);
  p.asked_alias = std::move(std::get<road::GuardedRow>(guarded).asked_alias);
  // From here on a stop of the model on purpose (a Stop, a Vadud1 switch, a Disable) reaches the call: nothing more
  // is sent to it then, and the caller is told why.
  p.attendance = manager.starts().attend(p.row.name);
  p.fingerprint = prompt::conversation_fingerprint(request);
  p.spec = models::llama_catalog::find_spec(p.row.name);
  // A model outside the catalog counts as one slot, and a spec that says 0 is raised to 1, so the
  // slot count is never 0 in later products and admission keys.
  p.slots = p.spec != nullptr ? std::max<std::uint32_t>(p.spec->n_slots, 1) : 1;
  auto reading = manager.status(p.row.name);
  p.status = co_await std::move(reading);
  p.context_override =
      reduced_context_override(p.status.real_n_ctx_per_slot, p.slots,
                               p.spec ? std::optional<std::uint64_t>(p.spec->context_length) : std::nullopt);
  p.window = p.status.real_n_ctx_per_slot.value_or(p.row.context_length.value_or(kDefaultWindow));
  const bool has_tools = road::has_named_tools(request.tools);
  const bool thinking = p.spec != nullptr && p.spec->reasoning_capable;
  auto instance = manager.find_instance(p.row.name);
  // Only a catalog model with a live instance gets a witness; otherwise `p.witness` keeps its
  // initial value.
  if (p.spec != nullptr && instance) {
    p.witness = instance->prefill_witness(llama_prefill_witness);
  }
  const road::DispatchLog log = dispatch_log(ctx, p.row.name);
  // Read after the wait for the status, so a stop that arrived in the meantime is seen. It comes
  // before the running check because a deliberate stop also leaves the model not running, and the
  // caller should get the specific reason rather than the general text.
  if (auto note = p.attendance->note()) {
    log.line(LogCategory::Inference, "error", *note);
    co_return refused(protocol::ApiErrorKind::ApiError, 503, std::move(*note));
  }
  // All three are needed: the port and the instance are dereferenced just below, and an instance
  // can exist without running.
  if (p.status.state != settings::ServerState::running || !p.status.port || !instance) {
    log.line(LogCategory::Inference, "error", kNotRunning);
    co_return PipelineOutcome{EngineFailed{kNotRunning}};
  }
  p.port = *p.status.port;
  p.api_key = instance->api_key();

  // Compaction has to precede finish_preparation and build_body, which work from the request as it
  // stands afterwards.
  if (road::needs_compaction(road::prompt_estimate(request), p.window, has_tools, thinking)) {
    co_await road::compact(args, compaction_target(ctx, args, p), has_tools, thinking, log);
  }
  auto effort_override = road::finish_preparation(args, context::EngineId::LlamaCpp, p, log);
  // An empty result means that the body is ready and the call may be sent; a refusal travels up to
  // dispatch_to_llama_cpp.
  co_return build_body(args, p, std::move(effort_override), log);
}

// What the road sends for this llama-server call.
road::SendPlan send_plan(DispatchArgs& args, LlamaCall& p) {
  context::AppCtx& ctx = args.ctx;
  // Asks llama-server to report prompt progress within the stream. It is set before the plan is
  // made from the call, so that the body is complete by then.
  if (args.request.stream) p.body["return_progress"] = true;
  auto plan = road::send_plan_of(context::EngineId::LlamaCpp, kTexts, p);
  plan.context_override = p.context_override;
  plan.call_key = admission::llama_admission_key(p.row.name, p.slots, false);
  plan.call_queue_line = admission::llama_call_queue_line(p.row.name, plan.call_key, false);
  // A stream is held to the same number of permits as the call's admission key, and its queue line
  // states that number.
  plan.stream_permits = plan.call_key.permits;
  plan.stream_queue_line = admission::llama_stream_queue_line(p.row.name, plan.call_key.permits);
  // The model name is captured by value, so the handler does not depend on the LlamaCall. A body
  // that is no overflow error gives none; a real one reads like "m: <message> (prompt: 9000
  // tokens, real ceiling: 8192 tokens)".
  plan.context_overflow = [model = p.row.name](const json::Value& body) -> std::optional<std::string> {
    auto overflow = parse_llama_context_overflow_error(body);
    if (!overflow) return std::nullopt;
    return fmt::format("{}: {} (prompt: {} tokens, real ceiling: {} tokens)", model, overflow->message,
                       overflow->n_prompt_tokens, overflow->n_ctx);
  };
  // The overall time-out and the cold-start values below concern only replies that arrive whole,
  // so a stream's plan is finished here.
  if (args.request.stream) return plan;

  if (p.status.model_id && p.status.real_n_ctx_per_slot) {
    // A missing record is passed on as a null pointer together with the configured limit, so the
    // time-out is still computed by the same function.
    auto calibration = usable_calibration(ctx, p.status);
    plan.non_streamed_overall_secs = calibration::calibrated_llama_overall_timeout_secs(
        calibration ? &*calibration : nullptr, *p.status.real_n_ctx_per_slot, road::reply_token_budget(p.body),
        args.settings.inference_chat_overall_secs);
  }
  // Counts of 0, 1 and 2 dispatches since the load are cold; from 3 on the call is treated as
  // warm.
  plan.cold_start = p.status.dispatches_since_load <= 2;
  if (plan.cold_start && p.spec != nullptr) {
    auto record =
        capability::usable_llama_calibration(*ctx.state, *p.spec, condition_sources(ctx), p.status.real_n_ctx_per_slot);
    // The fit is attached only to a cold call of a catalog model with a usable record; a cold call
    // without one still has `cold_start` set.
    if (record) {
      plan.cold_start_fit = finalize::CalibrationFit{record->measured_at_ms, record->prefill_fit.a,
                                                     record->prefill_fit.b, record->decode_tok_s_mean};
    }
  }
  return plan;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ helpers

std::optional<std::uint64_t> reduced_context_override(std::optional<std::uint64_t> n_ctx_per_slot, std::uint32_t slots,
                                                      std::optional<std::uint64_t> native) {
  // Multiplies the context per slot by the slots and reports the total only when it is below the
  // native length. With a native length of 32768, 2 slots of 4096 give 8192, while 2 slots of
  // 16384 reach 32768 and give none.
  if (!n_ctx_per_slot || !native) return std::nullopt;
  std::uint64_t total = 0;
  // A product beyond 64 bits would wrap to a small number and pass for a reduced context, so an
  // overflow gives none.
  if (__builtin_mul_overflow(*n_ctx_per_slot, std::uint64_t{slots}, &total)) return std::nullopt;
  if (total >= *native) return std::nullopt;
  return total;
}

std::string engine_status_text(unsigned status) { return road::engine_status_text(kTexts.product, status); }

// Without a machine probe the chip is simply left unset. The signature is handed over as a
// function, since it depends on the tuning it is called with.
capability::LlamaConditionSources cached_llama_conditions(const platform::MachineProbe* machine) {
  capability::LlamaConditionSources sources;
  sources.probed_build = capability::probed_llama_build();
  if (machine != nullptr) sources.chip = machine->cached_chip_raw();
  sources.tuning_signature = [](const settings::LlamaTuning& tuning) { return llama_tuning_signature(tuning); };
  return sources;
}

// Both capturing callbacks hold the shared pointer by value, so the tail lives as long as the
// witness even if the instance lets go of it.
std::shared_ptr<const stream::PrefillWitness> llama_prefill_witness(std::shared_ptr<StderrTail> tail) {
  return std::make_shared<stream::StderrProgressWitness>(
      [tail](const auto& visit) { tail->visit_newest_first(visit); },
      [](std::string_view line) -> std::optional<stream::PrefillProgressSample> {
        auto progress = parse_prompt_processing_line(line);
        // Stderr also carries other output; a line that does not parse as prompt progress gives no
        // sample.
        if (!progress) return std::nullopt;
        return stream::PrefillProgressSample{std::nullopt, progress->task_id, progress->n_tokens, progress->finished};
      },
      [tail] { return tail->pushed(); });
}

// The plan lives in this coroutine's frame and is passed on to the send, so the send is awaited
// here; returning its awaitable directly would destroy the plan first.
asio::awaitable<PipelineOutcome> send_llama_call(DispatchArgs& args, LlamaCall& call, EngineClient& client) {
  road::SendPlan plan = send_plan(args, call);
  co_return co_await road::send_to_engine(args, plan, client);
}

asio::awaitable<PipelineOutcome> dispatch_to_llama_cpp(DispatchArgs& args, LlamaServerManager& manager,
                                                       EngineClient& client) {
  // Kept in this frame across both waits, because the preparation and the send work on it by
  // reference.
  LlamaCall call;
  if (auto refusal = co_await prepare(args, manager, call)) co_return std::move(*refusal);
  auto sending = send_llama_call(args, call, client);
  co_return co_await std::move(sending);
}

}  // namespace zv::engine::llama
