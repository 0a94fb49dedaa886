/*
 * Runs the local MLX model servers, one instance per model id, and reports their state. A start
 * goes through checks that can refuse it (machine capability, port, readiness), then trims the
 * disk caches, settles tuning and drafter choice, and launches the process. What the process
 * printed is then compared with what was asked for, and the instance is marked running last.
 * Status, listing and address queries first look for a process that has exited on its own, so they
 * do not report a dead server as running.
 */
#include "engine/mlx/mlx_server_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "async/blocking_pool.hpp"
#include "async/finished_within.hpp"
#include "calibration/capability.hpp"
#include "context/app_ctx.hpp"
#include "disk/cache_caps.hpp"
#include "disk/disk_usage.hpp"
#include "engine/ports.hpp"
#include "log/log.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "mlx_provision/layout.hpp"
#include "platform/machine_probe.hpp"
#include "residency/reload_cost.hpp"
#include "state/app_state.hpp"
#include "util/saturating.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kDflashBudgetCeiling = 20 * kGiB;
// Only an Apple-silicon machine runs an MLX engine, so the texts of a running one name the Mac's own tools.
constexpr std::string_view kUnexpectedExit =
    "the local model server stopped unexpectedly (the model process exited on its own) \u2014 check Activity Monitor "
    "for a real crash (e.g. out of memory), then try Load again";

void log_line(context::AppCtx& ctx, std::string_view status, std::string text) {
  ctx.log->push(log::LogCategory::MlxServer, status, std::move(text));
}

// In these templates the quoted placeholder takes the model id. The two unconfirmed-kill texts
// have a second one for the number of seconds waited, so the order of the placeholders matters
// when a text is reworded.
constexpr StopTexts kStopTexts{
    .never_started = "Stop requested for '{}' but it was never started \u2014 nothing to do",
    .stopped = "Local model server for '{}' stopped",
    .kill_unconfirmed =
        "Local model server for '{}' was sent SIGKILL but its exit wasn't confirmed within {}s "
        "\u2014 Zorvane is still counting its RAM as claimed until this is resolved. Check Activity "
        "Monitor; if the process is genuinely gone, a gateway restart will clear this.",
    .adopted_stopped =
        "Adopted local model server process for '{}' stopped (by tracked PID \u2014 this gateway "
        "process didn't spawn it itself)",
    .adopted_kill_unconfirmed =
        "Adopted local model server process for '{}' was sent SIGKILL but its exit wasn't confirmed "
        "within {}s \u2014 Zorvane is still counting its RAM as claimed until this is resolved. Check "
        "Activity Monitor; if the process is genuinely gone, a gateway restart will clear this.",
    .nothing_running = "Stop requested for '{}' but nothing was running",
};

void log_stop_step(context::AppCtx& ctx, StopStep step, const std::string& model_id) {
  auto line = stop_step_line(step, kStopTexts, model_id);
  log_line(ctx, line.status, std::move(line.text));
}

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

// What the blocking cap step found.
struct CapSweepResult {
  // Starts as a failure only because a Result needs some content; sweep_caps overwrites it before
  // returning.
  Result<disk::CapSweep> prefix = fail("not run");
  // Empty when the computed budget is under 1 GiB.
  std::optional<std::uint64_t> dflash_budget;
  // Two layers: an empty optional means the sweep was skipped, an error inside it means the sweep
  // was tried and failed.
  std::optional<Result<std::uint64_t>> dflash_sweep;  // present when the sweep ran and applied
};

// Walks directories and deletes files, so `start` runs it on the blocking pool rather than on its
// own executor.
CapSweepResult sweep_caps(const fs::path& data_dir, bool other_resident) {
  CapSweepResult out;
  const auto free = disk::available_disk_bytes(data_dir);
  out.prefix = disk::enforce_apc_disk_cap(data_dir, kPrefixCacheCeilingBytes, free);
  const auto l2 = data_dir / "dflash-prefix-l2";
  const auto size = disk::dir_size_and_count(l2).bytes;
  // A quarter of the free space plus what the cache already holds, at most 20 GiB. With 30 GiB
  // free and 10 GiB cached that is 40 / 4 = 10 GiB; with 100 free and 20 cached, 30 is cut to 20.
  // Counting the cache's own size keeps the budget from shrinking as the cache fills. If the free
  // space is unknown, the ceiling applies.
  const std::uint64_t budget =
      free ? std::min(util::saturating_add(*free, size) / 4, kDflashBudgetCeiling) : kDflashBudgetCeiling;
  // With 2 GiB free and 1 GiB cached the result is 0.75 GiB: no budget is set, and the sweep below
  // runs with a limit of zero.
  if (budget >= kGiB) out.dflash_budget = budget;
  // The directory depends on the data directory and not on the model, so it is left alone while
  // another instance is resident and may be using it. The prefix-cache step above runs either way.
  if (!other_resident) out.dflash_sweep = disk::enforce_dflash_l2_cap(l2, out.dflash_budget.value_or(0));
  return out;
}

// Compares the requested DFlash settings with what the launcher printed and returns one warning
// for each that did not take effect. A tuning value of zero means nothing was requested, so it
// cannot warn; the sanitize check does not depend on tuning and runs for each engaged launch.
std::vector<std::string> dflash_launch_warnings(const settings::MlxTuning& tuning, std::string_view model_id,
                                                bool dflash_engaged, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  if (!dflash_engaged) return out;
  if (tuning.mlx_dflash_block_tokens != 0) {
    const auto block = dflash_patch_applied_from_stderr(lines, kBlockTokensMarker);
    // An empty optional does not equal false, so a declined patch and a missing result line get
    // different texts.
    if (block == false) {
      out.push_back(
          fmt::format("Block width {} was requested for '{}' but the patch declined \u2014 this load is "
                      "running at the drafter checkpoint's own width. Any speed reading from it describes the "
                      "DEFAULT width, not the requested one.",
                      tuning.mlx_dflash_block_tokens, model_id));
    } else if (!block) {
      out.push_back(
          fmt::format("Block width {} was requested for '{}' but the launcher printed no result line at all "
                      "\u2014 it may be running the stale `bin/dflash` console script instead of Zorvane's "
                      "launcher. Treat this load as un-overridden.",
                      tuning.mlx_dflash_block_tokens, model_id));
    }
  }
  // Here `!= true` treats a declined guard and a missing line alike, since the warning is the same
  // for both.
  if (tuning.mlx_dflash_draft_bits != 0 && dflash_patch_applied_from_stderr(lines, kDraftBf16Marker) != true) {
    out.push_back(
        fmt::format("A {}-bit draft was requested for '{}' but the bf16-activation guard did not apply, so "
                    "the launcher withheld it and this load runs the full-size bf16 draft. Expect the slower "
                    "speed of mlx_dflash_draft_bits 0 until the guard applies again.",
                    tuning.mlx_dflash_draft_bits, model_id));
  }
  if (dflash_patch_applied_from_stderr(lines, kMtpSanitizeMarker) != true) {
    out.push_back(
        fmt::format("The MTP-tensor sanitize-ordering fix (#1100) did not apply for '{}' \u2014 if this "
                    "checkpoint bundles any MTP tensors, its RMSNorm gains will load with the wrong "
                    "convention. Verify before trusting any output from this load.",
                    model_id));
  }
  return out;
}

using CapabilitySlot = std::shared_ptr<std::optional<calibration::SystemCapability>>;

// Takes shared ownership of the machine probe and the result slot, so it can finish and write its
// verdict even if the caller has stopped waiting.
asio::awaitable<void> probe_capability(std::shared_ptr<platform::MachineProbe> machine, std::uint64_t required,
                                       CapabilitySlot verdict) {
  const bool apple = co_await machine->is_apple_silicon();
  const auto total = co_await machine->total_memory_bytes();
  const auto available = co_await machine->available_memory_bytes();
  std::optional<std::uint64_t> ceiling;
  // Without Metal information the ceiling stays empty and the decision is made from the memory
  // figures alone.
  if (auto metal = co_await machine->metal_device_info()) ceiling = metal->max_recommended_working_set_size;
  *verdict = calibration::decide_mlx_capability(apple, total, available, required, ceiling);
}

// The capability verdict, or none when the checks did not finish within the limit.
asio::awaitable<std::optional<calibration::SystemCapability>> check_capability(context::AppCtx& ctx,
                                                                               std::uint64_t required,
                                                                               std::chrono::nanoseconds limit) {
  auto verdict = std::make_shared<std::optional<calibration::SystemCapability>>();
  auto executor = co_await asio::this_coro::executor;
  auto probing = probe_capability(ctx.services.machine, required, verdict);
  // On a timeout the slot is not read at all, so a verdict that arrives late has no effect.
  if (!co_await async::finished_within(executor, std::move(probing), ctx.clock, limit)) co_return std::nullopt;
  co_return *verdict;
}

// The text a hard-blocked load is refused with.
std::string hard_block_text(const calibration::SystemCapability& capability) {
  return capability.warning.value_or("This machine doesn't meet the real requirements to load this model safely.");
}

}  // namespace

// Three outcomes: none when the model has no drafter of this kind or no directory for it, the path
// with false when the drafter is there but incomplete, and the path with true when it can be used.
std::optional<std::pair<std::string, bool>> resolve_mtp_drafter_path(const models::MlxModelSpec& spec,
                                                                     const fs::path& base) {
  if (!spec.drafter || spec.drafter->kind != models::DrafterKind::mlx_mtp) return std::nullopt;
  auto dir = drafter_dir(base, spec);
  if (!dir) return std::nullopt;
  return std::pair{dir->string(), mlx_provision::drafter_complete(*dir)};
}

// Set-up's judgement of the DFlash2 prerequisites, in the terms of the drafter choice.
DflashPrerequisites dflash_prerequisites(const models::MlxModelSpec& spec, const fs::path& base) {
  const auto found = mlx_provision::dflash_prerequisites(base, spec);
  std::optional<std::string> path;
  if (found.path) path = found.path->string();
  switch (found.kind) {
    case mlx_provision::DflashPrerequisites::Kind::Ready: return {DflashPrerequisites::State::Ready, path};
    case mlx_provision::DflashPrerequisites::Kind::Missing: return {DflashPrerequisites::State::NotReady, path};
    // Leaves the switch for the default-constructed result, dropping any path that was found.
    case mlx_provision::DflashPrerequisites::Kind::NotApplicable: break;
  }
  return {};
}

// The drafter counts even when speculation is turned off, since only the catalog entry is
// consulted: 16 GiB for the model and 3 GiB for its drafter require 19 GiB.
std::uint64_t required_bytes(const models::MlxModelSpec& spec) {
  return spec.drafter ? util::saturating_add(spec.required_ram_bytes, spec.drafter->required_ram_bytes)
                      : spec.required_ram_bytes;
}

MlxServerManager::MlxServerManager(MlxEngineOptions options) : options_(std::move(options)) {
  // The clock has to be filled in before the next line, which hands it to the drafter suspensions.
  if (!options_.clock) options_.clock = system_clock();
  drafter_suspensions_ = std::make_unique<DrafterSuspensions>(options_.clock);
  if (!options_.setup) options_.setup = std::make_shared<DetectedMlxSetup>();
  ensure_exit_safety_net_registered();
}

void MlxServerManager::attach_vision(std::shared_ptr<vision::VisionEngines> engines) {
  std::lock_guard lock(vision_mutex_);
  vision_ = std::move(engines);
}

// Returns a shared pointer copied under the lock, so the caller's engines stay alive even if
// others are attached meanwhile.
std::shared_ptr<vision::VisionEngines> MlxServerManager::vision() const {
  std::lock_guard lock(vision_mutex_);
  return vision_;
}

std::shared_ptr<StderrTail> MlxServerManager::stderr_tail(const std::string& model_id) const {
  auto instance = find_instance(model_id);
  return instance ? instance->stderr_tail() : nullptr;
}

// Compares by address, so a start can ask about everyone but itself; a null argument excludes
// nobody.
bool MlxServerManager::any_other_instance_resident(const MlxInstance* excluded) const {
  for (const auto& instance : all_instances()) {
    if (instance.get() != excluded && is_resident(instance->status().state)) return true;
  }
  return false;
}

// Does nothing for an unknown model or when no pid is recorded. The kill must come before the
// clear, because it works from the recorded pid.
void MlxServerManager::reap_tracked_pid_for_abandoned_restart(const std::string& model_id) {
  auto instance = find_instance(model_id);
  if (!instance || instance->child_slot()->pid() == 0) return;
  instance->child_slot()->kill_recorded();
  instance->child_slot()->clear();
}

asio::awaitable<std::shared_ptr<MlxInstance>> MlxServerManager::get_or_create_instance(const std::string& model_id) {
  co_return co_await instances_.get_or_create(model_id, create_lock_, options_.port_block_start, "mlx_vlm",
                                              options_.clock);
}

// Logs only when the port really changed; an empty result means there is nothing to tell.
asio::awaitable<void> MlxServerManager::reallocate_port_if_taken(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                                                 const std::shared_ptr<MlxInstance>& instance) {
  const auto move = co_await instances_.reallocate_port_if_taken(instance, create_lock_, options_.port_block_start);
  if (!move) co_return;
  log_line(ctx, "info",
           fmt::format("Port {}, previously used for {}, is now held by another process \u2014 this model moved to "
                       "port {} and is starting normally. Before 2026-08-31 this was a dead end that needed a "
                       "Zorvane restart.",
                       move->from, spec.display_name, move->to));
}

// Runs the same check as `start` but leaves the instance untouched. A check that does not finish
// is no refusal here, whereas `start` fails on it.
asio::awaitable<std::optional<std::string>> MlxServerManager::hardware_refusal(context::AppCtx& ctx,
                                                                               const models::MlxModelSpec& spec) const {
  auto checking = check_capability(ctx, required_bytes(spec), options_.capability_limit);
  const auto capability = co_await std::move(checking);
  if (!capability || !capability->hard_blocked) co_return std::nullopt;
  co_return hard_block_text(*capability);
}

// Each refusal below happens before the state becomes starting and ends the coroutine. The process
// guard obtained from open_start stays held until the running state has been published.
asio::awaitable<void> MlxServerManager::start(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                              settings::MlxTuning global_tuning) {
  const std::string& model_id = spec.id;
  const fs::path base = ctx.app_data_dir / "python-env";
  auto opening = open_start(ctx, spec, [&] {
    log_line(ctx, "warn",
             fmt::format("Start requested for '{}' while it is already running \u2014 ignored.", model_id));
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  const auto instance = opened->instance;
  auto& process_guard = opened->process_guard;
  // Logs a copy first, then moves the text into the failed state. It does not end the start, so
  // each call needs its own co_return.
  auto refuse = [&](std::string text) {
    log_line(ctx, "error", text);
    instance->set_failed(std::move(text), model_id);
  };

  auto capability = co_await check_capability(ctx, required_bytes(spec), options_.capability_limit);
  if (!capability) {
    refuse(
        "the real machine-capability check (disk/RAM/Metal query) didn't finish within 30s \u2014 the app's own "
        "data directory may be on a stalled or disconnected volume");
    co_return;
  }
  if (capability->hard_blocked) {
    refuse(hard_block_text(*capability));
    co_return;
  }
  if (capability->warning)
    log_line(ctx, "warn", fmt::format("Proceeding despite a capacity warning: {}", *capability->warning));

  // Read once and used for the check, the log line and the launch, so all of them mean the same
  // port.
  const auto port = instance->port();
  if (port_already_in_use(port)) {
    refuse(fmt::format(
        "port {} is already in use. Zorvane tried to move this model to a free port and could not \u2014 either every "
        "port in its range is taken, or something claimed the new one in the moment between choosing it and "
        "starting. This may be an orphaned model server from a previous crash/force-quit still running and holding "
        "memory: check Activity Monitor for a stray python3/mlx_vlm process and quit it manually before trying "
        "again.",
        port));
    co_return;
  }
  // Names all blockers at once, joined by "; and ", so that the user need not discover them one
  // start at a time.
  if (auto blockers = readiness_blockers(spec, base); !blockers.empty()) {
    refuse(fmt::format("Can't start '{}' yet \u2014 {}", model_id, fmt::join(blockers, "; and ")));
    co_return;
  }

  const bool other_resident = any_other_instance_resident(instance.get());
  const auto data_dir = data_dir_of(base);
  // Captures by value, so the pool thread does not reach into this coroutine's frame.
  auto sweep = [data_dir, other_resident] { return sweep_caps(data_dir, other_resident); };
  auto caps = co_await async::on_blocking_pool(ctx.blocking_executor, std::move(sweep));
  // A failed sweep only warns, and the launch then goes on with the general ceiling as its
  // prefix-cache limit.
  std::uint64_t prefix_cap = kPrefixCacheCeilingBytes;
  if (!caps.prefix) {
    log_line(ctx, "warn", fmt::format("Couldn't enforce the MLX prefix-cache disk limit: {}", caps.prefix.error()));
  } else {
    prefix_cap = caps.prefix->cap_bytes;
    if (caps.prefix->freed_bytes > 0) {
      log_line(ctx, "warn",
               fmt::format("MLX prefix cache was over its {:.1f} GiB limit \u2014 reclaimed {:.1f} GiB by removing the "
                           "oldest cached prefixes.",
                           gib(prefix_cap), gib(caps.prefix->freed_bytes)));
    }
  }
  // The first test asks whether the sweep ran, the second whether it succeeded, the third whether
  // it freed anything. A sweep that freed nothing is not logged.
  if (caps.dflash_sweep) {
    if (!*caps.dflash_sweep) {
      log_line(ctx, "warn",
               fmt::format("Couldn't enforce the DFlash2 prefix-cache disk limit: {}", caps.dflash_sweep->error()));
    } else if (**caps.dflash_sweep > 0) {
      log_line(ctx, "warn",
               fmt::format("DFlash2 prefix cache trimmed to its {:.1f} GiB limit \u2014 reclaimed {:.1f} GiB (oldest "
                           "snapshots and unfinished writes).",
                           gib(caps.dflash_budget.value_or(0)), gib(**caps.dflash_sweep)));
    }
  }

  // A start dropped during the blocking sweep leaves the instance as it was.
  co_await async::throw_if_cancelled();
  instance->set_state(ServerState::starting, model_id);
  // The generation is read after the state change, so the guard refers to this attempt and not to
  // an earlier load.
  MlxStartingGuard guard(model_id, instance, instance->status().load_generation);
  log_line(ctx, "info",
           fmt::format("Starting the local model server for {} on port {} (this can take a little while on a cold "
                       "load)",
                       spec.display_name, port));

  // Works on a copy: the model's own override is laid over the global tuning.
  auto tuning = global_tuning;
  if (auto patch = ctx.state->get_mlx_tuning_override(model_id)) {
    tuning = settings::apply_mlx_tuning_patch_unchecked(tuning, *patch);
  }
  const bool speculative = ctx.state->get_guard_settings().mlx_speculative;
  const auto setup_view = options_.setup->status(base, spec);
  DraftFacts facts;
  facts.speculative_enabled = speculative;
  facts.suspended_for_multimodal = drafter_suspensions_->suspended(model_id);
  facts.installed_mlx_vlm_version = setup_view.installed_mlx_vlm_version;
  facts.mtp_drafter = resolve_mtp_drafter_path(spec, base);
  // Looked up only when speculation is on; otherwise the facts keep their default and the lookup
  // is saved.
  if (speculative) facts.dflash = dflash_prerequisites(spec, base);
  const auto intent = resolve_draft_intent(spec, facts);
  instance->set_draft_intent(intent);
  const bool dflash_engaged = intent.engages(DrafterKind::dflash2);
  // True only for a model whose catalog drafter is DFlash2 and that starts without engaging it,
  // for example with speculation turned off. A model without a drafter, or with another kind, is
  // not counted.
  const bool drafter_less = spec.drafter && spec.drafter->kind == models::DrafterKind::dflash2 &&
                            intent.variant != DraftIntent::Variant::Engage;

  LaunchInputs inputs{spec, base, tuning, intent, port, instance->child_slot(), prefix_cap, caps.dflash_budget};
  auto launched = co_await start_inner(ctx, options_.launch, std::move(inputs));
  if (!launched) {
    // A failure that comes back from a dropped start is the drop's: the guard marks the attempt failed.
    co_await async::throw_if_cancelled();
    // Disarmed because the failure is recorded right here with its real reason. The running intent
    // is reset as well, so nothing of the failed attempt looks engaged.
    guard.disarm();
    instance->commit_running_intent(std::nullopt, false);
    log_line(ctx, "error", fmt::format("Failed to start the local model server: {}", launched.error()));
    instance->set_failed(launched.error(), model_id);
    co_return;
  }
  // No co_await follows from here on, so a dropped start cannot stop between the engine being up
  // and the state saying so.
  guard.disarm();
  instance->commit_running_intent(intent, drafter_less);
  auto server = std::move(launched).value();
  // One snapshot serves the drafter outcome, the warnings, the patch reports and the load report,
  // so they all judge the same output.
  const auto lines = server.child->tail()->snapshot_lines();
  // Begins with what was intended and corrects it by what the engine printed.
  const auto outcome = reclassify_drafter_outcome_from_stderr(DrafterOutcome::from_intent(intent), lines);
  for (auto& warning : dflash_launch_warnings(tuning, model_id, dflash_engaged, lines)) log_line(ctx, "warn", warning);
  instance->set_stderr_tail(server.child->tail());
  instance->set_engaged_witness(server.witness);
  instance->set_api_key(server.api_key);
  // Moves the child out of `server`, so its tail has to be taken before this line.
  instance->running = std::move(server.child);
  // Records how many seconds the load took, on the monotonic clock so that a change of the system
  // time cannot distort it. Skipped when the start time is unknown or no cost store is attached.
  if (auto since = instance->status().starting_since; since && ctx.services.reload_costs) {
    ctx.services.reload_costs->record(context::EngineId::Mlx, model_id,
                                      std::chrono::duration<double>(options_.clock->now_monotonic() - *since).count());
  }
  // Everything the load reports is logged and kept before the state says running, where readers look for it.
  log_line(ctx, "ok", "Local model server is running and wired into Zorvane's gateway");
  if (auto line = drafter_line(outcome, model_id)) {
    ctx.log->append({.category = log::LogCategory::MlxServer,
                     .status = line->status,
                     .summary = std::move(line->summary),
                     .backend = "mlx",
                     .real_model = line->real_model,
                     .detail = std::move(line->detail)});
  }
  const PatchReportModel reported{spec.id, spec.display_name};
  const auto now = ctx.clock->now_unix_ms();
  report_qwen35_patch_state(reported, lines, *ctx.log, *ctx.patch_alerts, dflash_engaged, now);
  report_gemma4_patch_state(reported, lines, *ctx.log, *ctx.patch_alerts, dflash_engaged, now);
  auto report = build_voduredova_report({spec, intent, outcome, tuning, dflash_engaged, lines,
                                         setup_view.installed_mlx_vlm_version, speculative, server.metrics,
                                         mlx_provision::dflash_mlx_commit()});
  log_line(ctx, "info", voduredova_load_report_live_log_message(spec.display_name, report));
  // Three results: an error is logged as a warning, true as a recovery, and false stays silent
  // because there was nothing to recover. The lookup goes by the alias, not by the model id.
  auto recovered = ctx.state->auto_recover_if_failure_escalated(spec.claude_alias);
  if (!recovered) {
    log_line(ctx, "warn",
             fmt::format("{} started but couldn't be auto-recovered: {}", spec.claude_alias, recovered.error()));
  } else if (*recovered) {
    log_line(ctx, "ok",
             fmt::format("{} auto-recovered \u2014 it was disabled after a burst of dispatch failures, and this real "
                         "start proves the underlying server is working again.",
                         spec.claude_alias));
  }
  instance->set_running(model_id, outcome, std::move(report));
  // Released only after the running state is set, so whoever takes the guard next finds it in
  // place.
  process_guard.unlock();
}

// Clearing the suspension comes before the stop, so the next start may use the drafter again
// whatever the stop reports. The model id is taken by value and lives in the coroutine frame,
// where the step callback refers to it.
asio::awaitable<bool> MlxServerManager::stop_inner(context::AppCtx& ctx, std::string model_id,
                                                   DrafterSuspensionOnStop suspension) {
  if (suspension == DrafterSuspensionOnStop::clear) resume_drafter_after_multimodal(*this, model_id);
  co_return co_await instances_.stop(model_id, options_.launch.stop_confirm_limit, options_.clock,
                                     [&](StopStep step) { log_stop_step(ctx, step, model_id); });
}

asio::awaitable<void> MlxServerManager::stop_all(context::AppCtx& ctx) {
  for (auto& [model_id, instance] : instances_.entries()) {
    // Stops the engines one after another. The result is dropped on purpose: a stop that could not
    // be confirmed must not keep the remaining engines from being stopped.
    if (holds_engine(*instance)) (void)co_await stop_inner(ctx, model_id, DrafterSuspensionOnStop::clear);
  }
}

asio::awaitable<ServerStatus> MlxServerManager::status_for_instance(std::shared_ptr<MlxInstance> instance) {
  // Must come before the status is read, or a crashed process would still be returned as running.
  notice_exit_on_its_own(*instance, kUnexpectedExit);
  auto status = instance->status();
  status.voduredova = instance->live_voduredova_report();
  co_return status;
}

asio::awaitable<std::vector<models::Model>> MlxServerManager::list_models(Listed listed) {
  std::vector<models::Model> rows;
  for (const auto& instance : all_instances()) {
    notice_exit_on_its_own(*instance, kUnexpectedExit);
    // Picks the catalog entry while reading the status, without copying the status out. Null
    // covers an instance without a model id, a state not asked for and an id the catalog does not
    // know; the loop leaves all three out.
    const auto* spec = instance->read_status([listed](const ServerStatus& status) -> const models::MlxModelSpec* {
      const bool named = status.model_id && is_listed(listed, status.state);
      return named ? models::mlx_catalog::find_spec(*status.model_id) : nullptr;
    });
    if (spec != nullptr) rows.push_back(models::mlx_catalog::model_row(*spec));
  }
  co_return rows;
}

asio::awaitable<std::optional<std::string>> MlxServerManager::base_if_running(std::string model_id) {
  // Goes through the full status query, so a server that has exited yields none instead of a dead
  // address. `this->` is needed because the local variable hides the method's name.
  const auto status = co_await this->status(std::move(model_id));
  if (status.state != ServerState::running || !status.mlx_vlm_port) co_return std::nullopt;
  // Host and port only; the caller has to add the scheme.
  co_return fmt::format("127.0.0.1:{}", *status.mlx_vlm_port);
}

}  // namespace zv::engine::mlx
