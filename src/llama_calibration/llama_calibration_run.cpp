/*
 * Measures how fast a running llama.cpp server processes prompts of growing length, fits a power
 * law to the timings and stores the result as the model's calibration record.
 * run_llama_calibration_task takes the shared calibration lock, lets run_calibration climb the
 * ladder of prompt sizes with one probe_once per point, and passes the outcome to conclude. The
 * outcome is either a record or a failure, and conclude alone decides what is stored and which
 * final step the calibrator shows. Cancellation and progress go through the calibrator, keyed by
 * model id, while the server is reached through the functions in LlamaServerAccess.
 */
#include "llama_calibration/llama_calibration_run.hpp"

#include <fmt/format.h>

#include <chrono>

#include "admission/admit_call.hpp"
#include "async/async_mutex.hpp"
#include "async/clock_timer.hpp"
#include "calibration/calibration_lines.hpp"
#include "calibration/calibrator.hpp"
#include "capability/llama_build_probe.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "finalize/throughput_tracker.hpp"
#include "llama_calibration/calibration_probe.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "settings/calibration_provenance.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"
#include "stream/stream_registry.hpp"
#include "util/uuid.hpp"

namespace zv::llama_calibration {

namespace asio = boost::asio;
using engine::llama::ServerStatus;
using settings::ServerState;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kBackend = "llama_cpp";

// Every run line: category "llama_calibration", backend "llama_cpp".
void line(context::AppCtx& ctx, std::string_view status, std::string summary,
          std::optional<std::uint64_t> duration_ms = std::nullopt, std::string_view model = {}) {
  ctx.log->append({.category = log::LogCategory::LlamaCalibration,
                   .status = status,
                   .summary = std::move(summary),
                   .duration_ms = duration_ms,
                   .backend = kBackend,
                   .real_model = model});
}

// Only a 2xx reply is parsed. Another status becomes an error that quotes the body, so a 503 reads
// "llama-server returned 503 Service Unavailable: " followed by the server's own text.
Result<calibration::ProbeTimings> timings_of(const EngineReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::format("llama-server returned {}: {}", status_with_reason(reply.status), reply.body));
  }
  auto parsed = json::parse(reply.body);
  if (!parsed) return fail(fmt::format("response wasn't valid JSON: {}", parsed.error()));
  return calibration::read_probe_timings(*parsed);
}

}  // namespace

std::string_view server_state_variant_name(ServerState state) {
  // The switch has no default, so compilers that check enum switches can point out a state added
  // later. Until it gets a case, such a state would be named "Stopped".
  switch (state) {
    case ServerState::starting: return "Starting";
    case ServerState::running: return "Running";
    case ServerState::failed: return "Failed";
    case ServerState::stopped: break;
  }
  return "Stopped";
}

// Each function holds its own shared pointer to the manager, so the access object can travel into
// a detached task. From the spec only the engine_build pointer is kept.
LlamaServerAccess manager_access(std::shared_ptr<engine::llama::LlamaServerManager> manager,
                                 std::filesystem::path app_data_dir, const models::LlamaModelSpec& spec) {
  LlamaServerAccess access;
  access.status = [manager](std::string model_id) { return manager->status(std::move(model_id)); };
  access.api_key = [manager](const std::string& model_id) {
    auto instance = manager->find_instance(model_id);
    // With no instance for the model the key is an empty string, not an error.
    return instance ? instance->api_key() : std::string();
  };
  // This lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame. The LlamaServerAccess that holds it must therefore outlive the awaitable it returns;
  // the run task does this by keeping the access object in its own frame.
  access.binary = [manager, app_data_dir,
                   build = spec.engine_build]() -> asio::awaitable<std::optional<std::filesystem::path>> {
    if (build == nullptr) co_return std::nullopt;
    // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto resolving = engine::llama::resolve_llama_server_binary(app_data_dir, *build, manager->options());
    co_return co_await std::move(resolving);
  };
  return access;
}

// Sends one prompt and returns its timings. Samples reach the throughput window only when the
// reply parsed into timings, so a failed probe adds none.
asio::awaitable<Result<calibration::ProbeTimings>> probe_once(context::AppCtx& ctx, engine::EngineClient& client,
                                                              const models::LlamaModelSpec& spec, std::uint16_t port,
                                                              std::string api_key, std::string prompt,
                                                              std::uint64_t max_tokens) {
  engine::EngineCall call{port, "/v1/chat/completions", probe_body(spec.id, prompt, max_tokens), std::move(api_key),
                          false};
  prompt.clear();
  // Taken before admission, so the request time reported below includes any wait for a slot.
  const auto probe_start = ctx.clock->now_monotonic();
  // A spec with n_slots 0 is admitted as if it had one slot.
  const std::uint32_t slots = std::max<std::uint32_t>(spec.n_slots, 1);
  // ctx and spec are captured by reference; this holds because the exchange is awaited to its end
  // before this function returns.
  AdmittedPost admit = [&ctx, &spec, slots](asio::awaitable<Result<engine::EngineHead>> posting) {
    return admission::admit_llama_call<Result<engine::EngineHead>>(ctx, spec.id, slots, false, std::move(posting));
  };
  // The stream is registered under claude_alias while admission goes by spec.id, so an abort has
  // to name the alias.
  auto exchanging = probe_exchange(ctx, client, spec.claude_alias, std::move(call), std::move(admit),
                                   calibration::LLAMA_RUN_LIMITS.probe_time_limit_secs);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return fail(reply.error());
  auto timings = timings_of(*reply);
  if (!timings) co_return timings;
  report_probe_throughput(ctx, *timings, seconds_between(probe_start, ctx.clock->now_monotonic()));
  co_return timings;
}

// Returns a failure if the server is not ready or no curve can be fitted, and otherwise a record.
// Leaving the ladder early is not a failure in itself: each `break` leads to the fit, which works
// with the points gathered so far.
asio::awaitable<LlamaRunOutcome> run_calibration(context::AppCtx& ctx, const models::LlamaModelSpec& spec,
                                                 LlamaServerAccess& server) {
  calibration::LlamaCalibrator& calibrator = *ctx.llama_calibrator;
  // Awaitables are named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await
  // expressions.
  auto first_reading = server.status(spec.id);
  // This reading is the baseline of the run: its port and context size are used throughout, and
  // its load_generation is compared before each point.
  const ServerStatus initial = co_await std::move(first_reading);
  if (initial.state != ServerState::running) {
    co_return LlamaRunFailure{fmt::format("the llama.cpp server must be Running for '{}' before calibration can "
                                          "dispatch real requests — current state: {}",
                                          spec.id, server_state_variant_name(initial.state)),
                              std::nullopt};
  }
  if (!initial.real_n_ctx_per_slot) {
    co_return LlamaRunFailure{
        "the llama.cpp server reports Running but has no real, live per-slot context ceiling recorded yet — refusing "
        "to calibrate against an unverified ceiling; stop the model and load it again, then calibrate",
        std::nullopt};
  }
  if (!initial.port) {
    co_return LlamaRunFailure{
        "the llama.cpp server reports Running but has no real, allocated port recorded — stop the model and load it "
        "again, then calibrate",
        std::nullopt};
  }
  const std::uint64_t real_ctx = *initial.real_n_ctx_per_slot;
  const std::uint16_t port = *initial.port;
  engine::EngineClient client;
  constexpr const calibration::RunLimits& limits = calibration::LLAMA_RUN_LIMITS;
  const auto deadline = ctx.clock->now_monotonic() + std::chrono::seconds(static_cast<long>(limits.run_budget_secs));
  // Clamped at zero, so 3 seconds past the deadline count as 0 seconds left, not -3.
  const auto remaining = [&] { return std::max(0.0, seconds_between(ctx.clock->now_monotonic(), deadline)); };

  std::vector<std::uint64_t> ladder = calibration::llama_calibration_ladder(real_ctx);
  std::vector<calibration::PrefillSample> prefill;
  std::vector<calibration::DecodeSample> decode;
  std::uint64_t completed = 0;
  // Set when a point is predicted not to fit the budget or fails by running out of time. It leaves
  // this function only with a failed fit; a record does not carry it.
  std::optional<std::uint64_t> unaffordable;

  // Walked by index, with `target` copied out, because the last pass may append to the ladder,
  // which can move its elements and invalidate iterators.
  for (std::size_t index = 0; index < ladder.size(); ++index) {
    const std::uint64_t target = ladder[index];
    if (calibrator.is_cancelled(spec.id)) {
      line(ctx, "info", calibration::run_lines::stopped_by_user(index, ladder.size()));
      break;
    }
    if (ctx.clock->now_monotonic() >= deadline) {
      ctx.log->push(log::LogCategory::LlamaCalibration, "warn",
                    calibration::run_lines::budget_exceeded(limits, index, ladder.size()));
      break;
    }
    // `completed` counts points whose samples were kept, not points tried. If the third of 5
    // points fails, the fourth starts with 2 of 5 completed.
    calibrator.set_progress(spec.id, {completed, ladder.size(), target});
    // A target of 0 is measured without a prediction. For the others the samples so far are used
    // to predict the cost, and a point that does not fit ends the climb instead of being passed
    // over.
    if (target > 0) {
      if (auto predicted = calibration::unaffordable_prediction(limits, prefill, target, remaining())) {
        ctx.log->push(log::LogCategory::LlamaCalibration, "info",
                      calibration::run_lines::point_skipped(limits, target, prefill.size(), *predicted, remaining()));
        unaffordable = target;
        break;
      }
    }
    // Numbers from a server that restarted since the run began would mix two residencies into one fit.
    auto reading = server.status(spec.id);
    const ServerStatus now = co_await std::move(reading);
    if (now.state != ServerState::running || now.load_generation != initial.load_generation) {
      line(ctx, "warn",
           calibration::run_lines::server_restarted(spec.id, index, ladder.size(), server_state_variant_name(now.state),
                                                    initial.load_generation, now.load_generation));
      break;
    }

    // Each point gets a fresh UUID, so no two prompts are built from the same inputs.
    std::string prompt =
        calibration::synthetic_filler_prompt(calibration::LLAMA_FILLER, target, util::Uuid::new_v4().hyphenated());
    // The span includes the wait for admission, so on a busy model `elapsed` can be much longer
    // than the server's own timings.
    const auto point_start = ctx.clock->now_monotonic();
    auto probing =
        probe_once(ctx, client, spec, port, server.api_key(spec.id), std::move(prompt), calibration::PROBE_MAX_TOKENS);
    auto probed = co_await std::move(probing);
    const double elapsed = seconds_between(point_start, ctx.clock->now_monotonic());
    if (!probed) {
      // A failure that used up too much time ends the climb. Any other failed point is logged and
      // the next target is still tried.
      if (calibration::failed_point_ends_run(limits, elapsed)) {
        line(ctx, "warn", calibration::run_lines::point_out_of_time(target, elapsed, prefill.size()),
             whole_ms(elapsed));
        unaffordable = target;
        break;
      }
      line(ctx, "warn", calibration::run_lines::point_failed(target, probed.error()), whole_ms(elapsed));
    } else {
      line(ctx, "ok", calibration::run_lines::llama_point_measured(target, real_ctx, *probed), whole_ms(elapsed));
      std::optional<std::uint64_t> too_short;
      // `prefill` and `decode` get their samples here. A decode too short to use is reported
      // through `too_short`, on its own line, apart from whether the point counts as completed.
      if (calibration::keep_point_samples(*probed, prefill, decode, too_short)) ++completed;
      if (too_short) line(ctx, "info", calibration::run_lines::short_decode(target, *too_short));
    }
    calibrator.set_progress(spec.id, {completed, ladder.size(), std::nullopt});
    // After the last planned point the ladder may grow by one more size near the real context
    // limit, if the samples and the time left allow it. Appending makes the loop run again, and
    // the question is asked anew after the added point.
    if (index + 1 == ladder.size()) {
      if (auto edge = calibration::edge_extension(ladder.back(), real_ctx, prefill, remaining())) {
        line(ctx, "info", calibration::run_lines::ladder_extended(*edge, prefill.size()));
        ladder.push_back(edge->tokens);
      }
    }
  }

  // The fit must be made before `prefill` is moved into the record below.
  auto fit = calibration::fit_power_law(calibration::fit_points(prefill));
  if (!fit) co_return LlamaRunFailure{fit.error(), unaffordable};

  calibration::LlamaCalibrationRecord record;
  record.model_id = spec.id;
  record.real_n_ctx_per_slot_at_measurement = real_ctx;
  record.prefill_samples = std::move(prefill);
  // This is the planned number of points, an added edge point included, even if the climb stopped
  // before reaching them all.
  record.target_point_count = ladder.size();
  record.prefill_fit = *fit;
  // The mean is taken first, because the next line moves `decode` away.
  record.decode_tok_s_mean = calibration::decode_rate_mean(decode);
  record.decode_samples = std::move(decode);
  settings::CalibrationProvenance provenance;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  std::optional<std::filesystem::path> binary;
  // The function may be unset; the build probe then gets an empty optional.
  if (server.binary) binary = co_await server.binary();
  auto probing_build = capability::detect_and_cache_llama_build(std::move(binary), ctx.clock);
  provenance.engine_version = co_await std::move(probing_build);
  // The machine probe is optional, and so is its answer: without either, the record is still made
  // and the chip keeps its default.
  if (ctx.services.machine) {
    auto chip = co_await ctx.services.machine->detect_chip();
    if (chip) provenance.chip = chip->raw;
  }
  // The tuning is read from the state after the measuring, so the signature describes the settings
  // in force at the end of the run.
  provenance.tuning_signature =
      engine::llama::llama_tuning_signature(settings::effective_llama_tuning_for_model(*ctx.state, spec));
  record.provenance = std::move(provenance);
  record.architecture = spec.architecture;
  record.measured_at_ms = unix_ms_now(ctx);
  co_return record;
}

namespace {

// Sorts the outcome in a fixed order: storable or not, any decode samples or none, failure, then
// whether the new record beats the stored one. Each way out sets the calibrator's step, so a run
// does not stay shown as running.
asio::awaitable<void> conclude(context::AppCtx& ctx, const models::LlamaModelSpec& spec, LlamaRunOutcome outcome) {
  calibration::LlamaCalibrator& calibrator = *ctx.llama_calibrator;
  const bool stopped_by_user = calibrator.is_cancelled(spec.id);
  // A record holding a value that is not a finite number would make the whole state file unreadable.
  if (auto* record = std::get_if<calibration::LlamaCalibrationRecord>(&outcome)) {
    // Assigning the failure destroys the record that `record` points to, so the variant is asked
    // again below instead of reusing the pointer.
    if (auto storable = calibration::check_storable(*record); !storable.ok())
      outcome = LlamaRunFailure{storable.error(), std::nullopt};
  }
  if (auto* record = std::get_if<calibration::LlamaCalibrationRecord>(&outcome);
      record && record->decode_samples.empty()) {
    // A user's stop before any decode sample is not stored as a failure, and an earlier record
    // stays as it was. Without a stop, the same lack of samples becomes a failure.
    if (stopped_by_user) {
      const auto earlier = ctx.state->get_llama_calibration(spec.id);
      line(ctx, "info",
           calibration::run_lines::stopped_without_decode_sample(
               spec.display_name, earlier ? std::optional(earlier->prefill_samples.size()) : std::nullopt),
           std::nullopt, spec.id);
      calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
      co_return;
    }
    outcome = LlamaRunFailure{calibration::run_lines::no_decode_sample_reason(), std::nullopt};
  }
  if (auto* failure = std::get_if<LlamaRunFailure>(&outcome)) {
    // A run that was cancelled and then failed counts as stopped: it goes to idle and leaves no
    // stored failure.
    if (calibrator.is_cancelled(spec.id)) {
      line(ctx, "info", calibration::run_lines::stopped_early(spec.display_name, failure->reason), std::nullopt,
           spec.id);
      calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
      co_return;
    }
    line(ctx, "error", calibration::run_lines::failed(spec.display_name, failure->reason), std::nullopt, spec.id);
    calibrator.set_step(spec.id, calibration::CalibrationStep::failed, failure->reason);
    calibration::LlamaCalibrationFailure stored{spec.id, unix_ms_now(ctx), failure->reason,
                                                failure->unaffordable_target_tokens};
    const auto store = [&spec, &stored](state::AppState& s) {
      return s.set_llama_calibration_failure(spec.id, stored);
    };
    // The lambda refers to `spec` and `stored`, which stay alive in this frame while the change is
    // awaited.
    auto saved = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, store);
    // The step is already failed at this point, so a save that does not succeed only adds a log
    // line.
    if (!saved.ok())
      line(ctx, "error", calibration::run_lines::failure_not_persisted(spec.display_name, saved.error()));
    co_return;
  }
  auto& record = std::get<calibration::LlamaCalibrationRecord>(outcome);
  const std::size_t n = record.prefill_samples.size();
  const std::uint64_t m = record.target_point_count;
  const auto stored = ctx.state->get_llama_calibration(spec.id);
  const std::size_t p = stored ? stored->prefill_samples.size() : 0;
  // Weighs n measured points of m planned against p points already stored, with p = 0 when there
  // is no record. A run with 3 of 8 points against a stored record of 6 asks with (3, 8, 6); a
  // refusal leaves the stored record in place.
  if (!calibration::keeps_new_record(n, m, p)) {
    line(ctx, "info", calibration::run_lines::record_discarded(spec.display_name, n, m, stopped_by_user, p),
         std::nullopt, spec.id);
    calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
    co_return;
  }
  const auto store = [&spec, &record](state::AppState& s) { return s.set_llama_calibration(spec.id, record); };
  auto saved = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, store);
  // A record that could not be saved ends as failed, with the save error as the reason, although
  // the measuring itself worked.
  if (!saved.ok()) {
    line(ctx, "error", calibration::run_lines::record_not_persisted(spec.display_name, saved.error()));
    calibrator.set_step(spec.id, calibration::CalibrationStep::failed,
                        calibration::run_lines::persist_error(saved.error()));
    co_return;
  }
  line(ctx, "ok", calibration::run_lines::record_stored(spec.display_name, n, m, stopped_by_user), std::nullopt,
       spec.id);
  calibrator.set_step(spec.id, calibration::CalibrationStep::done);
}

}  // namespace

asio::awaitable<void> run_llama_calibration_task(std::shared_ptr<context::AppCtx> ctx,
                                                 const models::LlamaModelSpec* spec, LlamaServerAccess server) {
  calibration::LlamaCalibrator& calibrator = *ctx->llama_calibrator;
  // Set before waiting for the lock, so a run queued behind another already shows as running.
  calibrator.set_step(spec->id, calibration::CalibrationStep::running);
  {
    auto locked = co_await ctx->calibration_lock->lock();
    line(*ctx, "info", calibration::run_lines::llama_started(spec->display_name));
    // A starting value for the variant; it is replaced either by the run's outcome or by the text
    // of a caught exception.
    LlamaRunOutcome outcome = LlamaRunFailure{"internal: the calibration run ended unexpectedly", std::nullopt};
    try {
      auto measuring = run_calibration(*ctx, *spec, server);
      outcome = co_await std::move(measuring);
    } catch (const std::exception& e) {
      outcome =
          LlamaRunFailure{fmt::format("internal: the calibration run ended unexpectedly: {}", e.what()), std::nullopt};
    }
    // Awaited after the try block, because C++ does not allow co_await inside a catch handler. A
    // run that threw is thus concluded on the same path as the others.
    auto concluding = conclude(*ctx, *spec, std::move(outcome));
    co_await std::move(concluding);
    // Called after the outcome has been stored and its step set, and while the lock is still held;
    // the lock is let go at the end of this block.
    calibrator.finish(spec->id);
  }
}

}  // namespace zv::llama_calibration
