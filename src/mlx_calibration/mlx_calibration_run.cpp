/*
 * Measures how fast a running MLX model reads prompts and generates tokens, and stores the result
 * as its calibration record. The task waits for the shared calibration lock, then run_calibration
 * sends one probe per prompt size on a ladder and fits a curve to the prefill samples. Each probe
 * combines the HTTP reply with the timing lines the engine wrote to stderr meanwhile. conclude
 * then stores the record, keeps the earlier one or reports a failure. The caller must have claimed
 * the model in the calibrator beforehand; the task releases it as its last step.
 */
#include "mlx_calibration/mlx_calibration_run.hpp"

#include <fmt/format.h>

#include "admission/admit_call.hpp"
#include "async/async_mutex.hpp"
#include "calibration/calibration_lines.hpp"
#include "calibration/calibrator.hpp"
#include "calibration/kv_bytes_per_token.hpp"
#include "context/app_ctx.hpp"
#include "engine/engine_client.hpp"
#include "engine/mlx/mlx_engine_view.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "engine/mlx/mlx_stderr_protocol.hpp"
#include "llama_calibration/calibration_probe.hpp"
#include "llama_calibration/llama_calibration_run.hpp"
#include "log/log.hpp"
#include "mlx_provision/layout.hpp"
#include "platform/machine_probe.hpp"
#include "settings/calibration_provenance.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"
#include "util/uuid.hpp"

namespace zv::mlx_calibration {

namespace asio = boost::asio;
namespace lines = calibration::run_lines;
using calibration::MlxCalibrationRecord;
using calibration::ProbeTimings;
using engine::mlx::ServerStatus;
using llama_calibration::seconds_between;
using llama_calibration::server_state_variant_name;
using llama_calibration::whole_ms;
using settings::ServerState;

namespace {

constexpr const calibration::RunLimits& kLimits = calibration::MLX_RUN_LIMITS;

// Every run line: category "mlx_calibration", backend "mlx".
void line(context::AppCtx& ctx, std::string_view status, std::string summary,
          std::optional<std::uint64_t> duration_ms = std::nullopt, std::string_view model = {}) {
  ctx.log->append({.category = log::LogCategory::MlxCalibration,
                   .status = status,
                   .summary = std::move(summary),
                   .duration_ms = duration_ms,
                   .backend = "mlx",
                   .real_model = model});
}

// The same name goes into the request body and the admission call: a dir_name of "abc" gives
// "models/abc".
std::string engine_model_name(const models::MlxModelSpec& spec) { return "models/" + spec.dir_name; }

// How the status names its model in the refusal: None, or Some("<id>").
std::string debug_form(const std::optional<std::string>& model_id) {
  return model_id ? fmt::format("Some(\"{}\")", *model_id) : std::string("None");
}

// usage.prompt_tokens_details.cached_tokens when it is a non-negative integer.
std::optional<std::uint64_t> reply_cached_tokens(const json::Value& reply) {
  const json::Value* at = &reply;
  for (const char* key : {"usage", "prompt_tokens_details", "cached_tokens"}) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

// The lines the engine wrote since `before` was taken; all of them when the tail did not grow (it was full).
std::vector<std::string> new_lines(const std::vector<std::string>& before, std::vector<std::string> after) {
  if (after.size() > before.size()) after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
  return after;
}

// Builds one measurement from the engine's own log lines. The prefill line is required; the decode
// line is optional, and without it the probe yields no decode part.
Result<ProbeTimings> timings_of(const std::vector<std::string>& lines, std::optional<std::uint64_t> reply_cached) {
  const auto prefill = engine::mlx::extract_prefill_timing_from_log_lines(lines);
  if (!prefill) {
    return fail(
        "no real 'Prefill completed' stderr line appeared for this request — can't measure real prefill timing "
        "without it");
  }
  ProbeTimings t;
  t.cached_tokens = reply_cached.value_or(prefill->cached_tokens);
  // Only tokens the engine really had to process count: 1000 prompt tokens with 200 cached give
  // 800. The min keeps the unsigned subtraction from wrapping when the reply reports more cached
  // tokens than the log line has prompt tokens; the result is then 0.
  t.prompt_n = prefill->prompt_tokens - std::min(t.cached_tokens, prefill->prompt_tokens);
  t.prefill_s = prefill->elapsed_secs;
  t.prefill_rate = prefill->rate;
  if (const auto decode = engine::mlx::extract_decode_timing_from_log_lines(lines)) {
    t.decode = calibration::ProbeDecode{decode->generated_tokens, decode->elapsed_secs, decode->rate};
  }
  return t;
}

}  // namespace

// Wraps the manager in a few callables, so the run depends on these and not on the manager itself.
// Each call looks the instance up again, so after a reload the key and the stderr tail come from
// the current engine.
MlxServerAccess manager_access(std::shared_ptr<engine::mlx::MlxServerManager> manager,
                               std::filesystem::path python_env_base) {
  MlxServerAccess access;
  access.status = [manager](std::string model_id) { return manager->status(std::move(model_id)); };
  access.api_key = [manager](const std::string& model_id) {
    auto instance = manager->find_instance(model_id);
    // Without an instance the key is empty and the stderr reader below returns no lines; neither
    // reports an error, so a missing engine shows up later as a failed probe.
    return instance ? instance->api_key() : std::string();
  };
  // This lambda is itself a coroutine: its captured manager lives in the closure and not in the
  // coroutine frame, so the MlxServerAccess must outlive the awaitable. model_id is taken by value
  // so that the frame owns it.
  access.stderr_lines = [manager](std::string model_id) -> asio::awaitable<std::vector<std::string>> {
    auto instance = manager->find_instance(model_id);
    auto tail = instance ? instance->stderr_tail() : nullptr;
    if (!tail) co_return std::vector<std::string>{};
    co_await tail->catch_up();  // the drain reads in bursts: what the engine wrote before its reply is taken first
    co_return tail->snapshot_lines();
  };
  // Has to stay last, since it moves the manager that the lambdas above copy.
  access.facts = std::make_shared<engine::mlx::MlxEngineView>(std::move(manager), std::move(python_env_base));
  return access;
}

// Sends one request of about target tokens and returns its timings. An error comes back as a
// failed Result, which lets the caller decide whether the run goes on.
asio::awaitable<Result<ProbeTimings>> probe_once(context::AppCtx& ctx, engine::EngineClient& client,
                                                 const models::MlxModelSpec& spec, MlxServerAccess& server,
                                                 std::uint16_t port, std::uint64_t target) {
  const auto probe_start = ctx.clock->now_monotonic();
  // Each probe passes in a new UUID, so probes do not share one. Tokens the engine still takes
  // from its cache are subtracted in timings_of.
  std::string prompt =
      calibration::synthetic_filler_prompt(calibration::MLX_FILLER, target, util::Uuid::new_v4().hyphenated());
  auto reading_before = server.stderr_lines(spec.id);
  // Taken before the request is sent: new_lines uses the length of this snapshot to tell this
  // probe's lines from older ones.
  const std::vector<std::string> before = co_await std::move(reading_before);
  const std::string model = engine_model_name(spec);
  engine::EngineCall call{port, "/v1/chat/completions",
                          llama_calibration::probe_body(model, prompt, calibration::PROBE_MAX_TOKENS),
                          server.api_key(spec.id), false};
  prompt.clear();
  // Read anew for each probe, so a changed guard setting takes effect from the next point on.
  const settings::GuardSettings guards = ctx.state->get_guard_settings();
  // Gives the exchange a way to send its request through MLX admission instead of posting
  // directly. The model name is captured by copy, while ctx is a reference that the task keeps
  // valid until the probe ends.
  llama_calibration::AdmittedPost admit = [&ctx, model, guards](asio::awaitable<Result<engine::EngineHead>> posting) {
    return admission::admit_mlx_call<Result<engine::EngineHead>>(ctx, model, guards, std::move(posting));
  };
  auto exchanging = llama_calibration::probe_exchange(ctx, client, spec.claude_alias, std::move(call), std::move(admit),
                                                      kLimits.probe_time_limit_secs);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail(
        fmt::format("server returned {}: {}", llama_calibration::status_with_reason(reply->status), reply->body));
  }
  auto parsed = json::parse(reply->body);
  if (!parsed) co_return fail(fmt::format("response wasn't valid JSON: {}", parsed.error()));
  // Read only after the reply is complete; the reader first catches up with the engine's output,
  // so the timing lines for this request can be in the snapshot.
  auto reading_after = server.stderr_lines(spec.id);
  auto after = co_await std::move(reading_after);
  auto timings = timings_of(new_lines(before, std::move(after)), reply_cached_tokens(*parsed));
  if (!timings) co_return timings;
  // The time handed over spans the whole probe, including the stderr reads and any wait for
  // admission, unlike the prefill and decode times, which come from the engine's log.
  llama_calibration::report_probe_throughput(ctx, *timings, seconds_between(probe_start, ctx.clock->now_monotonic()));
  co_return timings;
}

// Returns an unsaved record or the reason there is none. Problems found before the first probe
// fail the run, while those met inside the loop break out of it, so the samples gathered so far
// still go to the fit.
asio::awaitable<Result<MlxCalibrationRecord>> run_calibration(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                                              MlxServerAccess& server,
                                                              const std::filesystem::path& weights_dir) {
  calibration::MlxCalibrator& calibrator = *ctx.mlx_calibrator;
  // Awaitables are named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await
  // expressions.
  auto first_reading = server.status(spec.id);
  const ServerStatus initial = co_await std::move(first_reading);
  if (initial.state != ServerState::running) {
    co_return fail(fmt::format(
        "the model server must be Running for '{}' before calibration can dispatch real requests — current state: {} "
        "(model_id: {})",
        spec.id, server_state_variant_name(initial.state), debug_form(initial.model_id)));
  }
  if (!initial.mlx_vlm_port) {
    co_return fail(fmt::format(
        "the model server for '{}' is reported Running but has no known engine port — stop it and load it again, "
        "then calibrate",
        spec.id));
  }
  // Done before any probe, so a model whose value cannot be determined fails without spending time
  // on requests.
  const auto kv_bytes = calibration::kv_bytes_per_token(weights_dir);
  if (!kv_bytes) co_return fail(kv_bytes.error());

  engine::EngineClient client;
  // Based on the monotonic clock, so a change of the system time neither shortens nor extends the
  // run.
  const auto deadline = ctx.clock->now_monotonic() + std::chrono::seconds(static_cast<long>(kLimits.run_budget_secs));
  const auto remaining = [&] { return std::max(0.0, seconds_between(ctx.clock->now_monotonic(), deadline)); };
  const std::vector<std::uint64_t> ladder = calibration::mlx_calibration_ladder(spec.context_length);
  const std::size_t n = ladder.size();
  std::vector<calibration::PrefillSample> prefill;
  std::vector<calibration::DecodeSample> decode;
  // Counts only points whose samples were kept. After a failed or rejected point it lags behind
  // index, so progress may read 2 of 6 while the fourth point is being probed.
  std::uint64_t completed = 0;

  for (std::size_t index = 0; index < n; ++index) {
    const std::uint64_t target = ladder[index];
    // Stop and budget are looked at only here, between points; a probe already under way is
    // bounded by its own time limit.
    if (calibrator.is_cancelled(spec.id)) {
      line(ctx, "info", lines::stopped_by_user(index, n));
      break;
    }
    if (ctx.clock->now_monotonic() >= deadline) {
      line(ctx, "warn", lines::budget_exceeded(kLimits, index, n));
      break;
    }
    calibrator.set_progress(spec.id, {completed, n, target});
    // Skips a point that the samples so far predict to be too slow for the time left. This ends
    // the loop, so later points of the ladder are not tried either.
    if (auto predicted = calibration::unaffordable_prediction(kLimits, prefill, target, remaining())) {
      line(ctx, "info", lines::point_skipped(kLimits, target, prefill.size(), *predicted, remaining()));
      break;
    }
    // Numbers from a server that restarted since the run began would mix two residencies into one fit.
    auto reading = server.status(spec.id);
    const ServerStatus now = co_await std::move(reading);
    // Running alone is not enough: a server that was stopped and loaded again between points is
    // also running, and only its load_generation differs from the one noted at the start.
    if (now.state != ServerState::running || now.load_generation != initial.load_generation) {
      line(ctx, "warn",
           lines::server_restarted(spec.id, index, n, server_state_variant_name(now.state), initial.load_generation,
                                   now.load_generation));
      break;
    }
    if (!now.mlx_vlm_port) {
      line(ctx, "warn", lines::no_engine_port(spec.id, index));
      break;
    }

    const auto point_start = ctx.clock->now_monotonic();
    // Uses the port from the status just read, not the one from the start of the run.
    auto probing = probe_once(ctx, client, spec, server, *now.mlx_vlm_port, target);
    auto probed = co_await std::move(probing);
    const double elapsed = seconds_between(point_start, ctx.clock->now_monotonic());
    if (!probed) {
      // The time spent decides: a failure that used up too much of it ends the run, while another
      // is logged and the loop moves on to the next point.
      if (calibration::failed_point_ends_run(kLimits, elapsed)) {
        line(ctx, "warn", lines::point_out_of_time(target, elapsed, prefill.size()), whole_ms(elapsed));
        break;
      }
      line(ctx, "warn", lines::point_failed(target, probed.error()), whole_ms(elapsed));
    } else {
      line(ctx, "ok", lines::mlx_point_measured(target, *probed), whole_ms(elapsed));
      std::optional<std::uint64_t> too_short;
      // May add to prefill and decode separately from the count: the return value says whether the
      // point is complete, and too_short is set when the decode part was too short to use.
      if (calibration::keep_point_samples(*probed, prefill, decode, too_short)) ++completed;
      if (too_short) line(ctx, "info", lines::short_decode(target, *too_short));
    }
    calibrator.set_progress(spec.id, {completed, n, std::nullopt});
  }

  // Also reached after an early break. A fit error following a user stop is still returned as a
  // failure, and conclude turns it into a "stopped early" line.
  auto fit = calibration::fit_power_law(calibration::fit_points(prefill));
  if (!fit) co_return fail(fit.error());

  MlxCalibrationRecord record;
  record.model_id = spec.id;
  record.kv_bytes_per_token = *kv_bytes;
  record.prefill_samples = std::move(prefill);
  // The length of the ladder, not the number of points measured; conclude compares the two to
  // judge how complete the run was.
  record.target_point_count = n;
  record.prefill_fit = *fit;
  record.decode_tok_s_mean = calibration::decode_rate_mean(decode);
  record.decode_samples = std::move(decode);
  // Notes the conditions of the measurement, so that the report route can later tell whether they
  // changed. What cannot be determined here is left unset and does not fail the run.
  settings::CalibrationProvenance provenance;
  if (server.facts) provenance.engine_version = server.facts->installed_mlx_vlm_version(spec.id);
  if (ctx.services.machine) {
    auto chip = co_await ctx.services.machine->detect_chip();
    if (chip) provenance.chip = chip->raw;
  }
  if (server.facts)
    provenance.tuning_signature = settings::mlx_tuning_signature_live(*ctx.state, *server.facts, spec.id);
  record.provenance = std::move(provenance);
  record.architecture = spec.architecture;
  record.measured_at_ms = llama_calibration::unix_ms_now(ctx);
  co_return record;
}

namespace {

// Turns the outcome into one final log line and one final step. Stopped runs and discarded records
// end as idle, errors as failed, and only a saved record ends as done.
asio::awaitable<void> conclude(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                               Result<MlxCalibrationRecord> outcome) {
  calibration::MlxCalibrator& calibrator = *ctx.mlx_calibrator;
  const bool stopped_by_user = calibrator.is_cancelled(spec.id);
  // A record holding a value that is not a finite number would make the whole state file unreadable.
  if (outcome) {
    // A record that fails this check becomes an ordinary failure, so the branches below handle it
    // like any other error.
    if (auto storable = calibration::check_storable(*outcome); !storable.ok()) outcome = fail(storable.error());
  }
  // Without a decode sample there is no decode rate to store. After a user stop that is an
  // expected end and an earlier record stays as it is; otherwise it becomes a failure.
  if (outcome && outcome->decode_samples.empty()) {
    if (stopped_by_user) {
      const auto earlier = ctx.state->get_mlx_calibration(spec.id);
      line(ctx, "info",
           lines::stopped_without_decode_sample(
               spec.display_name, earlier ? std::optional(earlier->prefill_samples.size()) : std::nullopt),
           std::nullopt, spec.id);
      calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
      co_return;
    }
    outcome = fail(lines::no_decode_sample_reason());
  }
  if (!outcome) {
    // Asked again instead of using stopped_by_user, so a stop that arrived since the first check
    // is still reported as a stop and not as an error.
    if (calibrator.is_cancelled(spec.id)) {
      line(ctx, "info", lines::stopped_early(spec.display_name, outcome.error()), std::nullopt, spec.id);
      calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
      co_return;
    }
    line(ctx, "error", lines::failed(spec.display_name, outcome.error()), std::nullopt, spec.id);
    calibrator.set_step(spec.id, calibration::CalibrationStep::failed, outcome.error());
    co_return;
  }
  MlxCalibrationRecord& record = *outcome;
  const std::size_t s = record.prefill_samples.size();
  const std::uint64_t n = record.target_point_count;
  const auto stored = ctx.state->get_mlx_calibration(spec.id);
  const std::size_t stored_samples = stored ? stored->prefill_samples.size() : 0;
  // Weighs the new record against the stored one by sample counts: a run stopped after 2 of 6
  // points with 5 samples stored passes 2, 6 and 5. With no stored record the last number is 0.
  if (!calibration::keeps_new_record(s, n, stored_samples)) {
    line(ctx, "info", lines::record_discarded(spec.display_name, s, n, stopped_by_user, stored_samples), std::nullopt,
         spec.id);
    calibrator.set_step(spec.id, calibration::CalibrationStep::idle);
    co_return;
  }
  // Captures by reference what lives in this coroutine's frame or is owned by its caller. That
  // holds because the co_await below keeps the frame suspended until the change has finished on
  // the blocking pool.
  const auto store = [&spec, &record](state::AppState& st) { return st.set_mlx_calibration(spec.id, record); };
  auto saved = co_await state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, store);
  if (!saved.ok()) {
    line(ctx, "error", lines::record_not_persisted(spec.display_name, saved.error()));
    calibrator.set_step(spec.id, calibration::CalibrationStep::failed, lines::persist_error(saved.error()));
    co_return;
  }
  line(ctx, "ok", lines::record_stored(spec.display_name, s, n, stopped_by_user), std::nullopt, spec.id);
  calibrator.set_step(spec.id, calibration::CalibrationStep::done);
}

}  // namespace

// Owns ctx and the server access for the whole run; the coroutines it awaits only borrow them.
// spec is a plain pointer that must stay valid until finish.
asio::awaitable<void> run_mlx_calibration_task(std::shared_ptr<context::AppCtx> ctx, const models::MlxModelSpec* spec,
                                               MlxServerAccess server) {
  calibration::MlxCalibrator& calibrator = *ctx->mlx_calibrator;
  // Set before waiting for the lock, so a run queued behind another already shows as running.
  calibrator.set_step(spec->id, calibration::CalibrationStep::running);
  {
    // Runs sharing this lock take turns, so one model's probes do not distort another's timings.
    // It is held to the end of the block, which covers saving the record as well.
    auto locked = co_await ctx->calibration_lock->lock();
    line(*ctx, "info", lines::mlx_started(spec->display_name));
    const auto weights_dir = mlx_provision::model_dir(ctx->app_data_dir / "python-env", *spec);
    Result<MlxCalibrationRecord> outcome = fail("internal: the calibration run ended unexpectedly");
    // An exception becomes a failed outcome, so conclude and finish still run; otherwise the model
    // would stay claimed. conclude is called after the handler because co_await is not allowed
    // inside a catch block.
    try {
      auto measuring = run_calibration(*ctx, *spec, server, weights_dir);
      outcome = co_await std::move(measuring);
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("internal: the calibration run ended unexpectedly: {}", e.what()));
    }
    auto concluding = conclude(*ctx, *spec, std::move(outcome));
    co_await std::move(concluding);
    // Comes after conclude, so a new run for this model cannot be claimed before the final step is
    // set and the record is saved or dropped.
    calibrator.finish(spec->id);
  }
}

}  // namespace zv::mlx_calibration
