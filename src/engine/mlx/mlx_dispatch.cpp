/*
 * Turns one client request into a call on a running MLX engine child. A preparation coroutine
 * settles the model's drafter for this turn, picks the model row that will serve it, reads that
 * model's instance and fills the call record step by step; at any point it may end the turn early
 * with a finished outcome. Only a fully prepared call is turned into a send plan and handed to the
 * road. The call record also holds the counted use and the attendance of the model, so it stays
 * alive in the dispatching coroutine until the send is over.
 */
#include "engine/mlx/mlx_dispatch.hpp"

#include <fmt/format.h>

#include <map>
#include <variant>

#include "admission/admit_call.hpp"
#include "admission/per_model_admission.hpp"
#include "calibration/calibration_timeouts.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/mlx/mlx_drafter_suspension.hpp"
#include "engine/mlx/mlx_engine_view.hpp"
#include "engine/mlx/mlx_memory_risk.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "engine/mlx/mlx_stderr_protocol.hpp"
#include "engine/shared_start.hpp"
#include "engine/vision_reroute.hpp"
#include "log/log.hpp"
#include "mlx_provision/provision_routes.hpp"
#include "platform/machine_probe.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/fingerprint.hpp"
#include "prompt/token_estimate.hpp"
#include "road/compaction_stage.hpp"
#include "road/dispatch_guards.hpp"
#include "road/dispatch_log.hpp"
#include "road/engine_send.hpp"
#include "road/prepared_call.hpp"
#include "road/request_shape.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
using log::LogCategory;

namespace {

constexpr road::EngineTexts kTexts{"mlx", "MLX", "mlx chat send", "couldn't reach the local MLX server at {0}: {1}"};
constexpr std::uint64_t kDefaultWindow = 8192;
constexpr std::string_view kStoppedRunning =
    "MLX server stopped running between model lookup and dispatch \u2014 try again once it's loaded";

// Filled in stages by prepare and read by send_plan. `spec` may be null at first, but once prepare
// returns no outcome it is set, because a row without a spec gets no instance and is turned away
// there.
struct MlxCall : road::PreparedCall {
  const models::MlxModelSpec* spec = nullptr;
  ServerStatus status;
  std::uint64_t permits = 1;
  std::optional<calibration::MlxCalibrationRecord> calibration;
  // The turn's use of the model it was sent for, held until the engine call is over (its permit then counts it).
  std::optional<async::SharedFlights::Use> use;
};

// Why the model the turn asked for does not run, when the turn waited for a start of it: the start failed, or ran
// past the turn's bound. None: the model stopped on its own.
std::optional<std::string> start_outcome_text(const DispatchArgs& args, const DrafterTurn& turn) {
  // A failed start wins over a timed-out one. An empty failure text still counts as a failure and
  // is replaced by the general failed-to-load text, so the caller does not receive a blank error.
  if (turn.failed) return turn.failed->empty() ? failed_to_load_text(args.name) : *turn.failed;
  if (turn.restart_timed_out_secs) return not_loaded_within_text(args.name, *turn.restart_timed_out_secs);
  return std::nullopt;
}

// The other MLX models an image of this turn may be rerouted to, each with a use counted so that no restart stops it
// under the turn: one running with its separate drafter process cannot take images as it runs, and one whose use is
// refused is being restarted or stopped. Rows of other engines are left as they are.
struct RerouteTargets {
  std::vector<models::Model> candidates;
  std::map<std::string, async::SharedFlights::Use> uses;  // by row name
};

// The asked model passes through without a use here, since the turn brings its own, and so do rows
// whose vision is "no". A row skipped by `continue` is dropped from the candidates altogether, so
// the reroute cannot pick it.
RerouteTargets reroute_targets(MlxServerManager& manager, std::vector<models::Model> candidates,
                               const std::string& asked_name) {
  RerouteTargets out;
  for (auto& row : candidates) {
    const auto* spec = models::mlx_catalog::find_spec_by_relative_path(row.name);
    if (spec != nullptr && row.name != asked_name && row.vision != "no") {
      const bool separate_drafter = spec->drafter && spec->drafter->kind == models::DrafterKind::dflash2 &&
                                    running_drafter_less(manager, spec->id) == DrafterLess::with_drafter;
      if (separate_drafter) continue;
      auto use = manager.starts().try_use(spec->id);
      if (!use) continue;
      out.uses.emplace(row.name, std::move(*use));
    }
    out.candidates.push_back(std::move(row));
  }
  return out;
}

// The summariser's target: this model's admission key and, with a usable calibration, its calibrated time-out.
road::CompactionTarget compaction_target(const DispatchArgs& args, const MlxCall& p) {
  // Reads the row, window, permits and calibration, so prepare must have set all four first.
  // Without a calibration, or when it yields no time-out, the backend keeps the one that
  // compaction_target_of gave it.
  auto target = road::compaction_target_of(p);
  if (p.calibration) {
    if (auto t = calibration::calibrated_mlx_compaction_timeout(*p.calibration, p.window,
                                                                args.settings.internal_call_overall_secs)) {
      target.backend.timeout = *t;
    }
  }
  target.side_key = admission::AdmissionKey{p.row.name, p.permits};
  target.queue_line = admission::mlx_queue_line(p.row.name, p.permits);
  return target;
}

// Returns nothing when `p` is ready to send, otherwise the outcome that ends the turn. The steps
// depend on each other: the final row decides the spec, the spec finds the instance, and the
// window and permits feed the compaction and the body.
asio::awaitable<std::optional<PipelineOutcome>> prepare(DispatchArgs& args,
                                                        const std::shared_ptr<MlxServerManager>& managed, MlxCall& p) {
  MlxServerManager& manager = *managed;
  context::AppCtx& ctx = args.ctx;
  protocol::AnthropicRequest& request = args.request;
  if (auto refusal = road::refuse_or_limit(args, context::EngineId::Mlx)) co_return std::move(*refusal);
  // A copy, because its vision may be overwritten below for this turn only.
  models::Model asked = args.model;
  const bool new_images = prompt::request_has_new_images(request);
  DrafterTurn turn = co_await reconcile_drafter_for_multimodal(new_images, ctx, manager, asked);
  const road::DispatchLog asked_log(*ctx.log, kTexts.backend, asked.name);
  // Stopped on purpose while the turn waited for it, the model serves nothing more of this turn.
  if (turn.stopped) {
    asked_log.line(LogCategory::Inference, "error", *turn.stopped);
    co_return engine::refused(protocol::ApiErrorKind::ApiError, 503, std::move(*turn.stopped));
  }
  const std::optional<std::string> start_outcome = start_outcome_text(args, turn);
  engine::VisionLack lack = engine::VisionLack::no_vision;
  // Vision is switched off here even though the model may have it, so that a turn with new images
  // looks for another model. A turn without images goes on to the running check further down,
  // which reports the start's own error.
  if (start_outcome) {
    // The start the turn waited for left the model unable to take this turn's images with the vision it has.
    if (asked.vision != "no") lack = engine::VisionLack::unavailable_this_turn;
    // Must follow the test above, which needs the vision the row came with to tell a model that
    // has none from one that lacks it just for this turn.
    asked.vision = "no";
  } else if (new_images && !turn.served_drafter_less) {
    // Three states: none when the model has no spec or does not run, true when it runs without its
    // drafter, false when it runs with it.
    std::optional<bool> drafter_less;
    if (const auto* asked_spec = models::mlx_catalog::find_spec_by_relative_path(asked.name)) {
      const auto less = running_drafter_less(manager, asked_spec->id);
      if (less != DrafterLess::not_running) drafter_less = less == DrafterLess::without_drafter;
    }
    if (engine::mask_vision_for_separate_process_drafter(ctx, asked, drafter_less)) {
      lack = turn.busy ? engine::VisionLack::busy_with_separate_drafter : engine::VisionLack::unavailable_this_turn;
    }
  }
  RerouteTargets targets;
  // Uses are taken only when a reroute is really possible, so an ordinary text turn does not hold
  // up restarts of other models. The candidates go back filtered, before the reroute reads them.
  if (new_images && asked.vision == "no") {
    targets = reroute_targets(manager, std::move(args.candidates), asked.name);
    args.candidates = std::move(targets.candidates);
  }
  auto guarded = road::reroute_for_vision(args, context::EngineId::Mlx, std::move(asked), lack);
  if (auto* outcome = std::get_if<PipelineOutcome>(&guarded)) co_return std::move(*outcome);
  p.row = std::move(std::get<road::GuardedRow>(guarded).row);
  p.asked_alias = std::move(std::get<road::GuardedRow>(guarded).asked_alias);
  p.fingerprint = prompt::conversation_fingerprint(request);
  p.spec = models::mlx_catalog::find_spec_by_relative_path(p.row.name);
  const bool asked_model = p.row.name == args.model.name;
  // The use follows the row that was chosen: the turn's own for the asked model, or the one
  // counted in reroute_targets for another.
  if (asked_model) {
    p.use = std::move(turn.use);
  } else if (auto it = targets.uses.find(p.row.name); it != targets.uses.end()) {
    p.use = std::move(it->second);
  }
  // Lets go of the models that were not chosen. Kept until the end of prepare, their uses would
  // hold off restarts through a compaction that has nothing to do with them.
  targets.uses.clear();
  const road::DispatchLog log(*ctx.log, kTexts.backend, p.row.name);
  // From here on a stop of the model on purpose (a Stop, a Vadud1 switch, a Disable) reaches the call: nothing more
  // is sent to it then, and the caller is told why.
  if (p.spec) p.attendance = manager.starts().attend(p.spec->id);
  auto instance = p.spec ? manager.find_instance(p.spec->id) : nullptr;
  if (instance) {
    auto reading = manager.status(p.spec->id);
    p.status = co_await std::move(reading);
  }
  // Looked at after the awaited status read, so a stop made during that wait is seen, and before
  // the running check, so the caller gets the stop's own reason rather than the general
  // stopped-running text.
  if (auto note = p.attendance ? p.attendance->note() : std::nullopt) {
    log.line(LogCategory::Inference, "error", *note);
    co_return engine::refused(protocol::ApiErrorKind::ApiError, 503, std::move(*note));
  }
  // Past this block the instance, its port and `p.spec` can be used without further checks. The
  // start's error is given only for the asked model; a model reached by reroute had no part in
  // that start.
  if (!instance || p.status.state != settings::ServerState::running || !p.status.mlx_vlm_port) {
    if (asked_model && start_outcome) {
      log.line(LogCategory::Inference, "error", *start_outcome);
      co_return engine::refused(protocol::ApiErrorKind::ApiError, 503, *start_outcome);
    }
    log.line(LogCategory::Inference, "error", std::string(kStoppedRunning));
    co_return PipelineOutcome{EngineFailed{std::string(kStoppedRunning)}};
  }
  p.port = *p.status.mlx_vlm_port;
  p.api_key = instance->api_key();
  p.witness = instance->prefill_witness(mlx_prefill_witness);
  // The row's length wins, then the catalog's if it is not 0, then the default. With no row value
  // and a catalog value of 0 the window is 8192; a row value of 4096 is used even if the catalog
  // says 32768.
  p.window = p.row.context_length.value_or(p.spec->context_length ? p.spec->context_length : kDefaultWindow);
  p.permits = admission::mlx_call_permits(ctx, p.spec, args.settings);
  p.calibration = usable_calibration(*ctx.state, *ctx.log, ctx.services.machine->cached_chip_raw(), managed,
                                     mlx_provision::python_env_base(ctx.app_data_dir), p.spec->id);
  const bool has_tools = road::has_named_tools(request.tools);
  const bool thinking = p.spec->reasoning_capable;
  // Comes before the body is built from `args`, so that the body carries the compacted
  // conversation.
  if (road::needs_compaction(road::prompt_estimate(request), p.window, has_tools, thinking)) {
    const auto target = compaction_target(args, p);
    co_await road::compact(args, target, has_tools, thinking, log);
  }
  p.note_tells_of_overflow_refusal = false;
  auto effort_override = road::finish_preparation(args, context::EngineId::Mlx, p, log);
  co_await warn_on_memory_risk(*ctx.services.machine, *p.spec, p.prompt_estimate, log);
  auto refusal = road::build_chat_body(args, p, {.context_window = p.window, .forward_images = p.spec->vision},
                                       std::move(effort_override), log);
  if (refusal) co_return refusal;
  // Edits the finished body, so it has to follow build_chat_body; send_plan later reads the reply
  // token budget from the result.
  apply_mlx_body_rules(p.body, *p.spec);
  co_return std::nullopt;
}

// Needs a call that prepare has completed. Streamed and non-streamed sends get the same number of
// permits and the same queue line, so both weigh alike in admission.
road::SendPlan send_plan(const DispatchArgs& args, MlxCall& p) {
  auto plan = road::send_plan_of(context::EngineId::Mlx, kTexts, p);
  plan.call_key = admission::AdmissionKey{p.row.name, p.permits};
  plan.call_queue_line = admission::mlx_queue_line(p.row.name, p.permits);
  plan.stream_permits = p.permits;
  plan.stream_queue_line = plan.call_queue_line;
  if (!args.request.stream) {
    plan.non_streamed_overall_secs = calibration::calibrated_mlx_overall_timeout_secs(
        p.calibration ? &*p.calibration : nullptr, p.window, road::reply_token_budget(p.body),
        args.settings.inference_chat_overall_secs);
  }
  // Counts from the status read in prepare, before this send: 0, 1 or 2 dispatches since the load
  // make a cold start, 3 does not.
  plan.cold_start = p.status.dispatches_since_load <= 2;
  if (p.calibration) {
    plan.cold_start_fit = finalize::CalibrationFit{p.calibration->measured_at_ms, p.calibration->prefill_fit.a,
                                                   p.calibration->prefill_fit.b, p.calibration->decode_tok_s_mean};
  }
  // Rewords a 400 that is really a load failure, so it is not taken for a fault in the request;
  // for any other body it returns nothing.
  plan.model_fault = [](const json::Value& body) -> std::optional<std::string> {
    if (!is_load_failure(body)) return std::nullopt;
    return road::engine_status_text(kTexts.product, 400) + " \u2014 the model failed to LOAD (not a bad request)";
  };
  return plan;
}

}  // namespace

void apply_mlx_body_rules(json::Value& body, const models::MlxModelSpec& spec) {
  prompt::apply_reasoning_effort_high_remap(
      body, spec.reasoning_effort_high_remap ? std::optional<std::string_view>(*spec.reasoning_effort_high_remap)
                                             : std::nullopt);
  prompt::enable_openai_stream_usage(body);
  prompt::apply_mlx_sampling_defaults(body, spec.default_sampling);
}

// The type checks come first, so the text is read only when `detail` is a string; a list there
// gives false. "  Failed to load model: x" matches, while the same words later in the text do not.
bool is_load_failure(const json::Value& body) {
  constexpr std::string_view kLoadFailure = "Failed to load model:";
  if (!body.is_object() || !body.contains("detail") || !body["detail"].is_string()) return false;
  const auto& detail = body["detail"].get_ref<const std::string&>();
  return util::trim_ws_start(detail).starts_with(kLoadFailure);
}

// The visiting lambda holds its own share of the tail, so the witness can still read it after the
// caller's pointer is gone. Lines are visited from the newest back.
std::shared_ptr<const stream::PrefillWitness> mlx_prefill_witness(std::shared_ptr<StderrTail> tail) {
  return std::make_shared<stream::StderrProgressWitness>(
      [tail](const auto& visit) { tail->visit_newest_first(visit); },
      [](std::string_view line) { return parse_prefill_progress_line(line); });
}

// `args` and `client` are references used across suspensions, so the caller must keep both alive
// until the awaitable completes.
asio::awaitable<PipelineOutcome> dispatch_to_mlx(DispatchArgs& args, std::shared_ptr<MlxServerManager> manager,
                                                 EngineClient& client) {
  MlxCall call;
  if (auto refusal = co_await prepare(args, manager, call)) co_return std::move(*refusal);
  road::SendPlan plan = send_plan(args, call);
  auto sending = road::send_to_engine(args, plan, client);
  co_return co_await std::move(sending);
}

}  // namespace zv::engine::mlx
