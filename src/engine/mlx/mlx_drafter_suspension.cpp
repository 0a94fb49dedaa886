#include "engine/mlx/mlx_drafter_suspension.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "admission/admission_services.hpp"
#include "calibration/calibrator.hpp"
#include "context/app_ctx.hpp"
#include "engine/local_engine.hpp"
#include "engine/mlx/mlx_server_manager.hpp"
#include "engine/shared_start.hpp"
#include "log/log.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "residency/memory_admission.hpp"
#include "residency/reload_cost.hpp"
#include "state/app_state.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
using settings::ServerState;
using Intent = DraftIntent::Variant;

// ------------------------------------------------------------------------------------------------ suspensions

void DrafterSuspensions::suspend(const std::string& model_id) {
  std::lock_guard lock(mutex_);
  until_[model_id] = clock_->now_monotonic() + kDrafterSuspensionWindow;
  active_.store(true);
}

bool DrafterSuspensions::suspended(const std::string& model_id) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lock(mutex_);
  std::erase_if(until_, [&](const auto& entry) { return entry.second <= now; });
  return until_.contains(model_id);
}

void DrafterSuspensions::end(const std::string& model_id, bool other_live) {
  std::lock_guard lock(mutex_);
  until_.erase(model_id);
  if (!other_live && until_.empty()) active_.store(false);
}

// ------------------------------------------------------------------------------------------------ running model

namespace {

std::shared_ptr<MlxInstance> running_instance(const MlxServerManager& manager, const std::string& model_id) {
  auto instance = manager.find_instance(model_id);
  if (!instance || instance->status().state != ServerState::running) return nullptr;
  return instance;
}

}  // namespace

DrafterLess running_drafter_less(const MlxServerManager& manager, const std::string& model_id) {
  const auto instance = running_instance(manager, model_id);
  if (!instance) return DrafterLess::not_running;
  return instance->drafter_less() ? DrafterLess::without_drafter : DrafterLess::with_drafter;
}

std::optional<DraftIntent> running_draft_intent(const MlxServerManager& manager, const std::string& model_id) {
  const auto instance = running_instance(manager, model_id);
  return instance ? instance->draft_intent() : std::nullopt;
}

void resume_drafter_after_multimodal(MlxServerManager& manager, const std::string& model_id) {
  bool other_live = false;
  for (const auto& instance : manager.all_instances()) {
    const auto status = instance->status();
    if (status.model_id == model_id) continue;
    if (status.state != ServerState::starting && status.state != ServerState::running) continue;
    const auto intent = instance->draft_intent();
    if (intent && intent->variant == Intent::SuspendedForMultimodal) {
      other_live = true;
      break;
    }
  }
  manager.drafter_suspensions().end(model_id, other_live);
}

TextTurnAction text_turn_action(const std::optional<DraftIntent>& intent, bool suspended,
                                const std::filesystem::path& python_env_base, const models::MlxModelSpec& spec) {
  if (!intent || intent->variant == Intent::Engage) return TextTurnAction::keep;
  if (suspended) return TextTurnAction::keep;
  // The load left its drafter out for another reason: only the bookkeeping is cleared.
  if (intent->variant != Intent::SuspendedForMultimodal) return TextTurnAction::end_suspension;
  // A restart could not engage a drafter whose weights or package are missing.
  if (mlx_provision::dflash_prerequisites(python_env_base, spec).kind ==
      mlx_provision::DflashPrerequisites::Kind::Missing) {
    return TextTurnAction::end_suspension;
  }
  return TextTurnAction::restart_with_drafter;
}

// ------------------------------------------------------------------------------------------------ restart

namespace {

void vision_line(context::AppCtx& ctx, std::string_view status, std::string summary) {
  ctx.log->append({.category = log::LogCategory::Vision, .status = status, .summary = std::move(summary)});
}

// Calls admitted on the model, and turns that decided to use it as it runs.
bool has_calls_in_flight(context::AppCtx& ctx, MlxServerManager& manager, const models::MlxModelSpec& spec,
                         const models::Model& row) {
  return ctx.services.admission->admission.in_flight_count(row.name) > 0 || manager.starts().uses(spec.id) > 0;
}

bool is_calibrating(context::AppCtx& ctx, const std::string& model_id) {
  return ctx.mlx_calibrator && ctx.mlx_calibrator->is_calibrating(model_id);
}

// The memory of the load, held until its start has ended; nothing where loads are not budgeted.
asio::awaitable<std::optional<async::ScopedRelease>> reserve_memory(context::AppCtx& ctx,
                                                                    const models::MlxModelSpec& spec) {
  auto budgeted = std::dynamic_pointer_cast<residency::MemoryAdmission>(ctx.services.load_admission);
  if (!budgeted) co_return std::nullopt;
  co_return co_await budgeted->pending().reserve_unconditionally(required_bytes(spec));
}

// What a restart of the model leaves of its suspension: one for an image that did not leave the model running without
// its drafter (it failed, or came up with it) brings the drafter back at the next load; one for a text turn that
// brought the drafter back ends what is left of the suspension's bookkeeping.
void settle_suspension_after_restart(MlxServerManager& manager, const std::string& model_id, bool image) {
  const DrafterLess after = running_drafter_less(manager, model_id);
  if (image ? after != DrafterLess::without_drafter : after == DrafterLess::with_drafter) {
    resume_drafter_after_multimodal(manager, model_id);
  }
}

// Settles the model's suspension once its restart has ended, however it ended: returned, threw or was dropped. An
// image turn's suspension left standing after a restart that never brought the model up without its drafter would
// keep the drafter off at every load of its window.
class SuspensionSettledOnEveryEnd {
 public:
  SuspensionSettledOnEveryEnd(MlxServerManager& manager, std::string model_id, bool image)
      : manager_(manager), model_id_(std::move(model_id)), image_(image) {}
  ~SuspensionSettledOnEveryEnd() { settle_suspension_after_restart(manager_, model_id_, image_); }
  SuspensionSettledOnEveryEnd(const SuspensionSettledOnEveryEnd&) = delete;
  SuspensionSettledOnEveryEnd& operator=(const SuspensionSettledOnEveryEnd&) = delete;

 private:
  MlxServerManager& manager_;
  std::string model_id_;
  bool image_;
};

// A turn's restart of the model as the model's start: the running engine stopped (the suspension kept, so that an image
// turn's start leaves the drafter out), the load's memory reserved and the model started, keeping what the restart
// holds, and the suspension settled against what came up, or against what is left when the restart throws or is
// dropped. Dropped before it finished, the engine its slot tracks is reaped first.
asio::awaitable<void> restart_start(context::AppCtx& ctx, MlxServerManager& manager, const models::MlxModelSpec& spec,
                                    settings::MlxTuning tuning, bool image, StartHolds holds) {
  // Before the reaper, so that it settles against what the reaper leaves; the holds outlive it.
  const SuspensionSettledOnEveryEnd settles(manager, spec.id, image);
  (void)co_await manager.stop_inner(ctx, spec.id, DrafterSuspensionOnStop::keep);
  auto reservation = co_await reserve_memory(ctx, spec);
  if (reservation) holds.reservation = std::move(*reservation);
  // The manager outlives every dispatch: the reaper borrows it.
  AbandonedMlxRestartReaper reaper(std::shared_ptr<MlxServerManager>(std::shared_ptr<MlxServerManager>{}, &manager),
                                   spec.id);
  co_await manager.start(ctx, spec, tuning);
  reaper.disarm();
  (void)holds;
}

// Sees a turn's restart of the model through, whether or not the turn still waits for it, so that the model it took
// down runs again: until the restart has ended, within a bound of its own that reaches as far again past the turn's
// bound (`deadline`). A restart that is not up by then is dropped, and what it left is ended; callers that joined it
// meanwhile keep it going within their own bounds. Like the restart it waits on, it borrows the context and the
// manager, which outlive every start.
asio::awaitable<void> see_restart_through(context::AppCtx& ctx, MlxServerManager& manager,
                                          const models::MlxModelSpec& spec, async::SharedFlights::Entry restart,
                                          std::chrono::steady_clock::time_point deadline, std::uint64_t past_secs) {
  auto waiting = restart.wait_within(ctx.clock, time_left(*ctx.clock, deadline));
  if (co_await std::move(waiting) != StartWait::dropped) co_return;
  co_await ctx.services.engines->mlx.runtime->end_dropped_start(ctx, spec.id);
  resume_drafter_after_multimodal(manager, spec.id);
  vision_line(ctx, "warn",
              fmt::format("'{}' did not finish reloading within {}s past the {}s wait of the request that restarted "
                          "it \u2014 stopped it to clear the half-started state.",
                          spec.display_name, past_secs, past_secs));
}

// A turn's bound: the auto-load wait (at least a second), over everything the turn waits for its model's starts.
struct TurnBound {
  std::uint64_t limit_secs = 1;
  std::chrono::steady_clock::time_point deadline;

  std::chrono::nanoseconds left(const Clock& clock) const { return time_left(clock, deadline); }
  DrafterTurn reached() const { return DrafterTurn{.restart_timed_out_secs = limit_secs}; }
};

TurnBound turn_bound(context::AppCtx& ctx) {
  const auto limit = std::max<std::uint64_t>(ctx.state->get_guard_settings().autoload_wait_secs, 1);
  return TurnBound{limit, ctx.clock->now_monotonic() + std::chrono::seconds(limit)};
}

// How a turn's wait for a start of its model that did not finish within the turn's bound ends: the last caller to
// give up on the start dropped it and ends what it left; otherwise the start goes on for the callers still waiting.
asio::awaitable<DrafterTurn> start_past_its_bound(context::AppCtx& ctx, MlxServerManager& manager,
                                                  const models::MlxModelSpec& spec, StartWait waited,
                                                  const TurnBound& bound) {
  if (waited == StartWait::dropped) {
    co_await ctx.services.engines->mlx.runtime->end_dropped_start(ctx, spec.id);
    resume_drafter_after_multimodal(manager, spec.id);
    vision_line(ctx, "warn",
                fmt::format("'{}' did not finish reloading within {}s \u2014 stopped it to clear the half-started "
                            "state, and falling back to rerouting this request, exactly as before this path existed.",
                            spec.display_name, bound.limit_secs));
  } else {
    vision_line(ctx, "warn",
                fmt::format("'{}' did not finish reloading within {}s \u2014 falling back to rerouting this request, "
                            "exactly as before this path existed; the reload goes on for the requests still waiting "
                            "for it.",
                            spec.display_name, bound.limit_secs));
  }
  co_return bound.reached();
}

// What a finished wait for a start of the model tells the turn, when it ends the turn's decisions: the model was
// stopped on purpose meanwhile, or failed. None: the turn decides again from what runs.
asio::awaitable<std::optional<DrafterTurn>> after_start(MlxServerManager& manager, const models::MlxModelSpec& spec,
                                                        const async::SharedFlights::Entry& place) {
  if (auto note = place.note()) co_return DrafterTurn{.stopped = std::move(*note)};
  auto reading = manager.status(spec.id);
  const ServerStatus status = co_await std::move(reading);
  if (status.state == ServerState::failed) co_return DrafterTurn{.failed = status.error.value_or("")};
  co_return std::nullopt;
}

// Enters the model's starts within the turn's bound: the start under way joined, or the model's claim held. None when
// the bound passed while another caller held the claim.
asio::awaitable<std::optional<async::SharedFlights::Entry>> enter_model(context::AppCtx& ctx, MlxServerManager& manager,
                                                                        const models::MlxModelSpec& spec,
                                                                        const TurnBound& bound) {
  auto entering = manager.starts().enter(spec.id, ctx.clock, bound.deadline);
  co_return co_await std::move(entering);
}

// Waits for the start of the model that the turn joined, within the turn's bound; none when the turn decides again
// from what runs once it has ended.
asio::awaitable<std::optional<DrafterTurn>> wait_on_joined_start(context::AppCtx& ctx, MlxServerManager& manager,
                                                                 const models::MlxModelSpec& spec,
                                                                 async::SharedFlights::Entry& place,
                                                                 const TurnBound& bound) {
  auto waiting = place.wait_within(ctx.clock, bound.left(*ctx.clock));
  const StartWait waited = co_await std::move(waiting);
  if (waited != StartWait::finished) co_return co_await start_past_its_bound(ctx, manager, spec, waited, bound);
  co_return co_await after_start(manager, spec, place);
}

// Waits, without claiming the model, for the start of it that has begun, or for the claim another caller holds on it
// to be let go or opened to uses, within the turn's bound; none when the turn decides again from what runs then.
asio::awaitable<std::optional<DrafterTurn>> wait_to_decide_again(context::AppCtx& ctx, MlxServerManager& manager,
                                                                 const models::MlxModelSpec& spec,
                                                                 const TurnBound& bound) {
  auto settling = manager.starts().settle(spec.id, ctx.clock, bound.deadline);
  auto place = co_await std::move(settling);
  if (!place) co_return bound.reached();
  if (place->joined()) co_return co_await wait_on_joined_start(ctx, manager, spec, *place, bound);
  co_return co_await after_start(manager, spec, *place);
}

// A turn whose restart could not come up within its bound: the model serves it as it runs, and is left running.
DrafterTurn not_restarted(context::AppCtx& ctx, const models::MlxModelSpec& spec, const TurnBound& bound) {
  vision_line(ctx, "info",
              fmt::format("'{}' is not restarted for this request \u2014 a reload would not finish within what is left "
                          "of its {}s wait, so the model keeps running as it is.",
                          spec.display_name, bound.limit_secs));
  return DrafterTurn{};
}

// A turn that its restart of the model did not come up for within the turn's bound: the restart goes on, as far again
// past that bound, so that the model runs again.
DrafterTurn restart_goes_on(context::AppCtx& ctx, const models::MlxModelSpec& spec, const TurnBound& bound) {
  vision_line(ctx, "warn",
              fmt::format("'{}' did not finish reloading within {}s \u2014 falling back to rerouting this request, "
                          "exactly as before this path existed; the reload goes on for up to {}s more, so that the "
                          "model runs again.",
                          spec.display_name, bound.limit_secs, bound.limit_secs));
  return bound.reached();
}

// True when a restart of the model can end within what is left of the turn's bound, as far as its last load tells.
bool restart_fits(context::AppCtx& ctx, const models::MlxModelSpec& spec, std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds{0}) return false;
  const auto& costs = ctx.services.reload_costs;
  const std::optional<double> load_secs = costs ? costs->get(context::EngineId::Mlx, spec.id) : std::nullopt;
  return !load_secs || std::chrono::duration<double>(*load_secs) <= left;
}

// Restarts the model without its drafter (an image turn) or with it (a text turn), under the engine's auto-load
// lock; served drafter-less when an image turn is now served by the model running without its drafter. The restart
// is the model's start for a request that asks for it meanwhile. A start of the model that another caller runs
// (another turn's restart, a Load, a request's load) is waited for instead, within the turn's bound; none then: the
// turn decides again from what runs once that start has ended. No restart stops the engine under a call or a turn
// that uses it: the uses counted once this turn holds the engine's lock and its claim is closed to them again are the
// last until the restart has ended; nor one that its model's last load says could not come up within the turn's
// bound. A restart begun runs to its end whether or not the turn still waits for it (see `see_restart_through`).
asio::awaitable<std::optional<DrafterTurn>> restart_for_turn(context::AppCtx& ctx, MlxServerManager& manager,
                                                             const models::MlxModelSpec& spec, const models::Model& row,
                                                             bool image, const TurnBound& bound) {
  if (has_calls_in_flight(ctx, manager, spec, row)) co_return DrafterTurn{.busy = true};
  if (is_calibrating(ctx, spec.id)) co_return DrafterTurn{};
  auto place = co_await enter_model(ctx, manager, spec, bound);
  if (!place) co_return bound.reached();
  if (place->joined()) co_return co_await wait_on_joined_start(ctx, manager, spec, *place, bound);
  if (auto note = place->note()) co_return DrafterTurn{.stopped = std::move(*note)};
  const DrafterLess wanted = image ? DrafterLess::without_drafter : DrafterLess::with_drafter;
  const auto settled = [&](DrafterLess now) -> std::optional<DrafterTurn> {
    if (now == wanted) return DrafterTurn{.served_drafter_less = image};
    if (now == DrafterLess::not_running) return DrafterTurn{};
    if (has_calls_in_flight(ctx, manager, spec, row)) return DrafterTurn{.busy = true};
    return std::nullopt;
  };
  if (auto turn = settled(running_drafter_less(manager, spec.id))) co_return std::move(*turn);
  StartHolds holds;
  {
    // While the restart waits for the engine's lock (another model's load may hold it), the model goes on serving the
    // turns that decide to use it; the restart finds them once it has the lock, and leaves the model running.
    const auto open = place->open_to_uses();
    auto locking = manager.auto_load_lock().lock_until(ctx.clock, bound.deadline);
    auto engine_lock = co_await std::move(locking);
    if (!engine_lock) co_return not_restarted(ctx, spec, bound);
    holds.engine_lock = std::move(*engine_lock);
  }
  // The model may have been stopped on purpose meanwhile.
  if (auto note = place->note()) co_return DrafterTurn{.stopped = std::move(*note)};
  if (auto turn = settled(running_drafter_less(manager, spec.id))) co_return std::move(*turn);
  const auto left = bound.left(*ctx.clock);
  // A restart that cannot come up within the turn's bound would only take down the model that serves now.
  if (!restart_fits(ctx, spec, left)) co_return not_restarted(ctx, spec, bound);
  vision_line(ctx, "info",
              image ? fmt::format("Image for '{}': restarting it without its separate drafter process so it can "
                                  "answer on its own vision tower with this conversation's context, instead of "
                                  "rerouting to a model that has none of it. Costs one reload.",
                                  spec.display_name)
                    : fmt::format("'{}' is still running without its drafter after an earlier image and the window "
                                  "has lapsed \u2014 restarting it with the drafter to restore full speed.",
                                  spec.display_name));
  const auto tuning = ctx.state->get_mlx_tuning();
  auto executor = co_await asio::this_coro::executor;
  auto starting = restart_start(ctx, manager, spec, tuning, image, std::move(holds));
  // The restart is seen through apart from the turn, which only watches it: a last load that was quicker than this
  // restart turns out to be never leaves the model it took down stopped at the turn's bound.
  auto restart = place->hand_over(executor, std::move(starting));
  if (!restart) co_return DrafterTurn{.stopped = place->note()};
  const auto past = std::chrono::seconds(bound.limit_secs);
  asio::co_spawn(asio::make_strand(ctx.executor),
                 see_restart_through(ctx, manager, spec, std::move(*restart), bound.deadline + past, bound.limit_secs),
                 asio::detached);
  auto watching = place->watch_within(ctx.clock, bound.left(*ctx.clock));
  if (!co_await std::move(watching)) co_return restart_goes_on(ctx, spec, bound);
  if (auto ended = co_await after_start(manager, spec, *place)) co_return std::move(*ended);
  const DrafterLess after = running_drafter_less(manager, spec.id);
  if (!image) co_return DrafterTurn{};
  if (after == DrafterLess::without_drafter) co_return DrafterTurn{.served_drafter_less = true};
  vision_line(ctx, "warn",
              fmt::format("'{}' did not come up without its drafter \u2014 falling back to rerouting this image, "
                          "exactly as before this path existed.",
                          spec.display_name));
  co_return DrafterTurn{};
}

// One decision of a turn about its model's drafter, from what runs now; none when the turn waited for a start of
// the model and decides again.
asio::awaitable<std::optional<DrafterTurn>> decide_turn(bool new_images, context::AppCtx& ctx,
                                                        MlxServerManager& manager, const models::MlxModelSpec& spec,
                                                        const models::Model& row, const TurnBound& bound) {
  // Only a DFlash2 drafter runs as a process of its own, and only a turn with images or a suspension pending has
  // anything to settle.
  if (!spec.drafter || spec.drafter->kind != models::DrafterKind::dflash2) co_return DrafterTurn{};
  if (!new_images && !manager.drafter_suspensions().active()) co_return DrafterTurn{};
  DrafterSuspensions& suspensions = manager.drafter_suspensions();
  const bool suspended = suspensions.suspended(spec.id);
  const DrafterLess less = running_drafter_less(manager, spec.id);
  // With speculation off, a model that runs without its drafter (or not at all) keeps its own vision.
  if (!ctx.state->get_guard_settings().mlx_speculative) {
    co_return DrafterTurn{.served_drafter_less = less != DrafterLess::with_drafter};
  }
  if (new_images) {
    suspensions.suspend(spec.id);
    if (less == DrafterLess::without_drafter) co_return DrafterTurn{.served_drafter_less = true};
    co_return co_await restart_for_turn(ctx, manager, spec, row, true, bound);
  }
  // A model that is not running may be restarting for another turn: the turn's use waits for that below.
  if (less == DrafterLess::not_running) co_return DrafterTurn{};
  switch (text_turn_action(running_draft_intent(manager, spec.id), suspended, ctx.app_data_dir / "python-env", spec)) {
    case TextTurnAction::keep: co_return DrafterTurn{};
    case TextTurnAction::end_suspension: resume_drafter_after_multimodal(manager, spec.id); co_return DrafterTurn{};
    case TextTurnAction::restart_with_drafter: break;
  }
  co_return co_await restart_for_turn(ctx, manager, spec, row, false, bound);
}

// A turn that the model's start under way, its stop or its bound has answered: it uses nothing that runs.
bool ends_the_turn(const DrafterTurn& turn) { return turn.stopped || turn.failed || turn.restart_timed_out_secs; }

}  // namespace

asio::awaitable<DrafterTurn> reconcile_drafter_for_multimodal(bool new_images, context::AppCtx& ctx,
                                                              MlxServerManager& manager, const models::Model& row) {
  const auto* spec = models::mlx_catalog::find_spec_by_relative_path(row.name);
  if (spec == nullptr) co_return DrafterTurn{};
  const TurnBound bound = turn_bound(ctx);
  for (;;) {
    auto deciding = decide_turn(new_images, ctx, manager, *spec, row, bound);
    auto turn = co_await std::move(deciding);
    if (!turn) continue;
    if (ends_the_turn(*turn)) co_return std::move(*turn);
    // The decision holds only while no start of the model has begun since: the turn counts as a use of the model
    // from here on, or waits for that start and decides again.
    if ((turn->use = manager.starts().try_use(spec->id))) co_return std::move(*turn);
    auto waiting = wait_to_decide_again(ctx, manager, *spec, bound);
    if (auto ended = co_await std::move(waiting)) co_return std::move(*ended);
  }
}

}  // namespace zv::engine::mlx
