/*
 * Brings a model's drafter to a usable state before a Load: it downloads missing weights, then
 * installs dflash-mlx where the drafter kind needs it. ensure_drafter_provisioned claims the
 * model, registers a step and runs both phases under their own limits. A stop reaches the running
 * step through DrafterSteps::end_called_off, which can end it up to the moment the installation
 * begins. The step's mutex settles that race, and its two signals carry the order to end and the
 * news that the step has let go.
 */
#include "mlx_provision/drafter_provision.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/clock_timer.hpp"
#include "async/finished_within.hpp"
#include "async/on_strand.hpp"
#include "async/stoppable_task.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "mlx_provision/layout.hpp"
#include "mlx_provision/provision_common.hpp"

namespace zv::mlx_provision {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Shared by the registry, the Registration and a waiting stop, so the signals outlive the step's
// removal from the registry. `ended` and `installing` exclude each other: begin_install refuses an
// ended step, and end_called_off does not end one that is installing.
struct DrafterSteps::Step {
  std::function<bool()> called_off;  // called only while the step is registered, under the registry's mutex
  std::mutex mutex;
  bool ended = false;       // under `mutex`
  bool installing = false;  // under `mutex`
  async::CancellationSignal end;
  async::CancellationSignal let_go;  // the step has released the model's set-up claim
};

namespace {

// The error of a step a stop ended; no Live Log line quotes it.
constexpr std::string_view kEndedByStop = "a stop of the model called its Load off";

// Rounds down: 90 seconds gives 1, and 59 seconds gives 0.
long long whole_minutes(std::chrono::nanoseconds limit) {
  return std::chrono::duration_cast<std::chrono::minutes>(limit).count();
}

// `task`'s status, or none when it did not end within `limit` (it then goes on in the background).
asio::awaitable<std::optional<Status>> within(const DownloadServices& s, asio::awaitable<Status> task,
                                              std::chrono::nanoseconds limit) {
  // Held on the heap because the task may finish after this coroutine has returned; its late
  // result then still has somewhere to go.
  auto outcome = std::make_shared<std::optional<Status>>();
  // The lambda captures nothing and takes everything as parameters, which are copied into the
  // coroutine frame; captures would vanish with the lambda object while the task still runs.
  auto run = [](asio::awaitable<Status> inner, std::shared_ptr<std::optional<Status>> out) -> asio::awaitable<void> {
    *out = co_await std::move(inner);
  };
  auto executor = co_await asio::this_coro::executor;
  auto waiting = async::finished_within(executor, run(std::move(task), outcome), s.clock, limit);
  if (!co_await std::move(waiting)) co_return std::nullopt;
  co_return std::move(*outcome);
}

// Waits at most `limit` on `clock` for `signal` to fire.
asio::awaitable<void> fired_within(const async::CancellationSignal& signal, std::shared_ptr<const Clock> clock,
                                   std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto waiting = async::finished_or_dropped_within(executor, signal.wait(), std::move(clock), limit);
  (void)co_await std::move(waiting);
}

// An exception thrown by the task becomes a failed Status, so callers have one kind of failure to
// handle.
Status outcome_of(async::StoppableTask<Status> task) {
  try {
    return std::move(task).take();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// The download ends at `limit` or when `end` fires, and is awaited until it has let go of its child either way.
asio::awaitable<Status> download(const DownloadServices& s, const models::MlxModelSpec& spec, const fs::path& venv,
                                 const fs::path& dir, std::chrono::nanoseconds limit,
                                 const async::CancellationSignal& end) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  async::StoppableTask<Status> downloading(executor, step_download_drafter(s, spec, *spec.drafter, venv, dir));
  async::ClockTimer timer(executor, s.clock);
  timer.expires_at(s.clock->now_monotonic() + limit);
  // Resumes on whichever comes first: the download finishing, a stop, or the deadline.
  auto first = async::on_strand(downloading.done().wait() || end.wait() || timer.wait());
  co_await std::move(first);
  // Completion is tested first, so a download that finished just as the stop or the deadline
  // arrived is still judged by its own result.
  if (!downloading.done().fired()) {
    const bool ended = end.fired();
    // Only a timeout goes through cancel_download, which kills the tracked child and leaves the
    // cancel mark; a stop relies on stop() alone. A false return just means that no child was
    // tracked at that moment.
    if (!ended) (void)cancel_download(spec.id);
    downloading.stop();
    // The wait for the task to wind down is itself bounded by kReapLimit, so a stuck child cannot
    // hold up the Load for good.
    co_await fired_within(downloading.done(), s.clock, kReapLimit);
    if (ended) co_return fail(std::string(kEndedByStop));
    co_return fail(
        fmt::format("the drafter download exceeded its {} min budget and was cancelled", whole_minutes(limit)));
  }
  if (auto downloaded = outcome_of(std::move(downloading)); !downloaded) co_return downloaded;
  // A successful status is not taken as proof of usable weights: the shards must be complete and
  // config.json must be present.
  if (auto complete = weight_shards_complete(dir); !complete) {
    co_return fail(fmt::format("the drafter download finished but its weights are incomplete ({})", complete.error()));
  }
  std::error_code ec;
  if (!fs::is_regular_file(dir / "config.json", ec))
    co_return fail("the drafter download finished without its config.json");
  co_return Status{};
}

asio::awaitable<Status> install(const DownloadServices& s, const models::MlxModelSpec& spec, const fs::path& venv,
                                std::chrono::nanoseconds limit) {
  auto installing = within(s, install_dflash_mlx_into(venv, spec.id, s.log, s.clock), limit);
  auto installed = co_await std::move(installing);
  // An empty optional means the limit passed; otherwise it holds the installation's own status,
  // which may be a failure too.
  if (!installed) co_return fail(fmt::format("installing dflash-mlx exceeded its {} min budget", whole_minutes(limit)));
  co_return std::move(*installed);
}

// Without a registry the step is private to this call: no stop can find it, `ended` stays false,
// and the code that uses the Registration needs no special case.
DrafterSteps::Registration register_step(const DrafterStepLoad& load, std::string model_id) {
  if (load.steps) return load.steps->enter(std::move(model_id), load.called_off);
  return {nullptr, std::move(model_id), std::make_shared<DrafterSteps::Step>()};
}

}  // namespace

// `called_off` runs with the registry's mutex held, here and in end_called_off, so it must not
// call back into DrafterSteps. A newer step for the same model replaces the older one in the map.
DrafterSteps::Registration DrafterSteps::enter(std::string model_id, std::function<bool()> called_off) {
  auto step = std::make_shared<Step>();
  std::lock_guard lock(mutex_);
  // Checked under the lock a stop ends steps under: a stop whose note reached the Load either finds the step here or
  // has called the Load off before it is registered.
  step->ended = called_off && called_off();
  step->called_off = std::move(called_off);
  steps_[model_id] = step;
  return {this, std::move(model_id), std::move(step)};
}

// Answers `none` when no step is registered or its Load was not called off, `runs_on` when the
// installation has begun, and otherwise `ended`. It waits at most `limit` for the step to let go,
// and the answer is `ended` even if that time runs out.
asio::awaitable<engine::LoadSetupStop> DrafterSteps::end_called_off(std::string model_id,
                                                                    std::shared_ptr<const Clock> clock,
                                                                    std::chrono::nanoseconds limit) {
  std::shared_ptr<Step> step;
  {
    std::lock_guard lock(mutex_);
    const auto it = steps_.find(model_id);
    // The shared pointer is copied under the lock, so the step stays alive after its Registration
    // has erased it from the map.
    if (it != steps_.end() && it->second->called_off && it->second->called_off()) step = it->second;
  }
  if (!step) co_return engine::LoadSetupStop::none;
  {
    // Whichever of this block and begin_install takes the mutex first wins: either the step is
    // ended and never installs, or it installs and is left to run.
    std::lock_guard lock(step->mutex);
    if (step->installing) co_return engine::LoadSetupStop::runs_on;
    step->ended = true;
  }
  // Fired after the step's mutex has been released, since the woken step takes that mutex in
  // ended().
  step->end.fire();
  co_await fired_within(step->let_go, std::move(clock), limit);
  co_return engine::LoadSetupStop::ended;
}

DrafterSteps::Registration::Registration(DrafterSteps* steps, std::string model_id, std::shared_ptr<Step> step)
    : steps_(steps), model_id_(std::move(model_id)), step_(std::move(step)) {}

// The moved-from object is left with a null step, so its destructor returns at once and `let_go`
// is fired only by the final owner.
DrafterSteps::Registration::Registration(Registration&& other) noexcept
    : steps_(std::exchange(other.steps_, nullptr)),
      model_id_(std::move(other.model_id_)),
      step_(std::move(other.step_)) {}

DrafterSteps::Registration::~Registration() {
  if (!step_) return;
  if (steps_ != nullptr) {
    std::lock_guard lock(steps_->mutex_);
    // The pointer comparison protects a newer step: if another one has since been entered for this
    // model, the map entry is no longer ours to erase.
    if (const auto it = steps_->steps_.find(model_id_); it != steps_->steps_.end() && it->second == step_) {
      steps_->steps_.erase(it);
    }
  }
  // Comes after the erase, so a stop woken by it no longer finds this step in the registry.
  step_->let_go.fire();
}

bool DrafterSteps::Registration::ended() const {
  std::lock_guard lock(step_->mutex);
  return step_->ended;
}

const async::CancellationSignal& DrafterSteps::Registration::end_signal() const { return step_->end; }

// The point of no return: once this gives true, `installing` is never reset and end_called_off
// answers `runs_on` for this step.
bool DrafterSteps::Registration::begin_install() {
  std::lock_guard lock(step_->mutex);
  if (step_->ended) return false;
  step_->installing = true;
  return true;
}

// `spec` is held by reference across every suspension, so it must outlive the returned awaitable.
asio::awaitable<Status> ensure_drafter_provisioned(DownloadServices s, fs::path base, const models::MlxModelSpec& spec,
                                                   DrafterStepLoad load, DrafterProvisionLimits limits) {
  if (!spec.drafter) co_return Status{};
  const auto dir = drafter_dir(base, spec);
  if (!dir) co_return Status{};
  const auto venv = venv_path(base, spec);
  const bool complete = drafter_complete(*dir);
  const bool needs_dflash = spec.drafter->kind == models::DrafterKind::dflash2 && !venv_has_dflash_mlx(venv);
  if (complete && !needs_dflash) co_return Status{};
  // A model already claimed elsewhere is not waited for; the call returns success without having
  // provisioned anything.
  if (!s.provisioner->try_start(spec.id)) co_return Status{};
  // Registered before the claim's release is built, so that it is let go after the claim: a stop that waits for the
  // step finds the model free.
  auto step = register_step(load, spec.id);
  RestoreProvisionStatusOnDrop restore(*s.provisioner, spec.id);
  // The Load may have been called off before the step was registered, in which case enter() has
  // already marked it ended.
  if (step.ended()) co_return fail(std::string(kEndedByStop));

  Status outcome;
  if (!complete) {
    auto downloading = download(s, spec, venv, *dir, limits.download, step.end_signal());
    outcome = co_await std::move(downloading);
  }
  // begin_install comes last in the condition so that the step is marked as installing only when
  // an installation really follows. If it refuses, `outcome` is still a success, and the next
  // check turns that into the stop's error.
  if (outcome && needs_dflash && step.begin_install()) {
    auto installing = install(s, spec, venv, limits.install);
    outcome = co_await std::move(installing);
  }
  // Returning before the log lines keeps a stopped step from being reported as either ready or
  // failed.
  if (step.ended()) co_return fail(std::string(kEndedByStop));
  if (outcome) {
    log_line(*s.log, "ok",
             fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads", spec.display_name,
                         spec.drafter->repo_id));
  } else {
    // The failure is logged as a warning and also returned, so the caller can still tell it from
    // success.
    log_line(*s.log, "warn",
             fmt::format("Couldn't download {}'s drafter ({}) \u2014 loading without it; the next explicit Load "
                         "retries",
                         spec.display_name, outcome.error()));
  }
  co_return outcome;
}

}  // namespace zv::mlx_provision
