/*
 * Limits how many calls run at once per admission key and makes the rest queue for a bounded time.
 * The key and permit count are chosen first by the llama or MLX helpers, then acquire_with_witness
 * takes a semaphore slot at once or logs a line and waits. A detached watch runs beside each wait
 * and ends it when the prefill it observes stops advancing or the cap is reached. Waiting and
 * in-flight counters, shared by key, follow each call so that others can ask what is busy. The
 * returned permit owns both the slot and the in-flight count, and dropping it gives back both.
 */
#include "admission/per_model_admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/cancellation.hpp"
#include "async/clock_timer.hpp"
#include "async/on_strand.hpp"
#include "models/mlx_catalog.hpp"

namespace zv::admission {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

std::string QueueWaitTimedOut::message() const {
  return fmt::format(
      "'{}' is busy with another long-running request (a slow cold prefill or an earlier generation still in "
      "flight) \u2014 this is a queue-wait timeout, not a failure. The in-flight request keeps running; try again in "
      "a moment, or check the Live Log to see how long it's been going.",
      key);
}

PerModelAdmission::PerModelAdmission(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<async::AsyncSemaphore> PerModelAdmission::semaphore_for(const std::string& key, std::uint64_t permits) {
  // A semaphore with no permits would never admit anyone, so a count of 0 is treated as 1.
  permits = std::max<std::uint64_t>(permits, 1);
  std::lock_guard lock(semaphores_mutex_);
  auto it = semaphores_.find(key);
  if (it != semaphores_.end() && it->second.first == permits) return it->second.second;
  auto semaphore = std::make_shared<async::AsyncSemaphore>(permits);
  // A changed permit count replaces the semaphore for later calls, and slots taken from the old
  // one do not count against the new. With 4 calls running, a change from 4 to 2 lets two new
  // calls start beside them.
  semaphores_.insert_or_assign(key, std::pair{permits, semaphore});
  return semaphore;
}

namespace {

std::shared_ptr<PerModelAdmission::Counter> counter_in(
    std::mutex& mutex, std::map<std::string, std::shared_ptr<PerModelAdmission::Counter>, std::less<>>& map,
    const std::string& key) {
  std::lock_guard lock(mutex);
  auto& slot = map[key];
  // The counter is created once and then stays in the map, so every holder of the pointer changes
  // the same number that count_in reads. The mutex guards the map; the counter itself is changed
  // without it.
  if (!slot) slot = std::make_shared<PerModelAdmission::Counter>(0);
  return slot;
}

std::uint64_t count_in(std::mutex& mutex,
                       const std::map<std::string, std::shared_ptr<PerModelAdmission::Counter>, std::less<>>& map,
                       const std::string& key) {
  std::lock_guard lock(mutex);
  // Looks the key up without inserting, so asking about an unknown key gives 0 and leaves no entry
  // behind.
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second->load();
}

// Holds the semaphore permit and the key's in-flight count: the count is lowered before the slot is freed, so a
// waiter that takes the slot never sees the count of the call it replaces.
struct HeldPermit {
  HeldPermit(async::Permit p, std::shared_ptr<PerModelAdmission::Counter> counter)
      : permit(std::move(p)), in_flight(std::move(counter)) {}
  HeldPermit(const HeldPermit&) = delete;
  HeldPermit& operator=(const HeldPermit&) = delete;
  async::Permit permit;
  std::shared_ptr<PerModelAdmission::Counter> in_flight;
  ~HeldPermit() {
    in_flight->fetch_sub(1);
    permit.release();
  }
};

// Lowers the waiting count and ends the slice watch when the queue wait ends, however it ends.
struct WaitingScope {
  explicit WaitingScope(std::shared_ptr<PerModelAdmission::Counter> counter) : waiting(std::move(counter)) {
    waiting->fetch_add(1);
  }
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;
  std::shared_ptr<PerModelAdmission::Counter> waiting;
  async::CancellationSignal finished;
  ~WaitingScope() {
    // The watch is detached and nobody awaits it, so this signal is what lets it end early instead
    // of sleeping out its slice.
    finished.fire();
    waiting->fetch_sub(1);
  }
};

// Ends the wait (fires `give_up`) when a slice runs out without prefill progress, or when the cap is reached.
asio::awaitable<void> watch_slices(std::shared_ptr<const Clock> clock, QueueWaitLimits limits,
                                   std::chrono::steady_clock::time_point start,
                                   std::shared_ptr<const stream::PrefillWitness> witness,
                                   async::CancellationSignal finished, async::CancellationSignal give_up) {
  using namespace asio::experimental::awaitable_operators;
  stream::PrefillAdvanceTracker tracker(std::move(witness));
  async::ClockTimer timer(co_await asio::this_coro::executor, clock);
  for (;;) {
    const nanoseconds elapsed = clock->now_monotonic() - start;
    if (elapsed >= limits.cap) break;
    // Sleeps for a slice or for what is left of the cap, whichever is shorter. With a slice of 30
    // s and a cap of 100 s, and prefill advancing throughout, the watch wakes at 30, 60, 90 and
    // 100 s.
    timer.expires_at(clock->now_monotonic() + std::min(limits.cap - elapsed, limits.slice));
    // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto either = async::on_strand(timer.wait() || finished.wait());
    auto ended = co_await std::move(either);
    // Index 1 means the queue wait ended first. A timer wait that returns false also ends the
    // watch, and in neither case is the wait called off.
    if (ended.index() == 1 || !std::get<0>(ended)) co_return;
    // The timer can win although the wait ended at about the same moment, so the signal is checked
    // again before anything is given up.
    if (finished.fired()) co_return;
    // Progress buys another slice only below the cap; once the cap is reached the wait ends even
    // if prefill is still advancing.
    if (clock->now_monotonic() - start < limits.cap && tracker.advanced()) continue;
    break;
  }
  give_up.fire();
}

}  // namespace

std::shared_ptr<PerModelAdmission::Counter> PerModelAdmission::waiting_counter_for(const std::string& key) {
  return counter_in(waiting_mutex_, waiting_, key);
}
std::shared_ptr<PerModelAdmission::Counter> PerModelAdmission::in_flight_counter_for(const std::string& key) {
  return counter_in(in_flight_mutex_, in_flight_, key);
}
std::uint64_t PerModelAdmission::waiting_count(const std::string& key) const {
  return count_in(waiting_mutex_, waiting_, key);
}
std::uint64_t PerModelAdmission::in_flight_count(const std::string& key) const {
  return count_in(in_flight_mutex_, in_flight_, key);
}

bool PerModelAdmission::model_or_side_call_in_flight(const std::string& model_key) const {
  // Side calls may run under their own suffixed key, so looking at the model's key alone would
  // miss them.
  return in_flight_count(model_key) > 0 || in_flight_count(model_key + std::string(kSideCallSuffix)) > 0;
}

async::AdmissionPermit PerModelAdmission::make_permit(async::Permit permit, const std::string& key) {
  auto in_flight = in_flight_counter_for(key);
  // Raised before the HeldPermit exists, because its destructor lowers the count without checking;
  // the two must stay paired.
  in_flight->fetch_add(1);
  auto held = std::make_shared<HeldPermit>(std::move(permit), std::move(in_flight));
  // HeldPermit cannot be copied, so the closure owns it through a shared pointer. Resetting that
  // pointer destroys it, which lowers the count and then frees the slot.
  return async::AdmissionPermit{async::ScopedRelease([held = std::move(held)]() mutable { held.reset(); })};
}

asio::awaitable<AdmissionResult> PerModelAdmission::acquire_with_witness(
    log::LogStore& log, std::string key, std::uint64_t permits, QueueWaitLimits limits,
    std::shared_ptr<const stream::PrefillWitness> witness, QueueLine line) {
  // This handle is kept across the wait, so the semaphore stays alive even if a call with another
  // permit count replaces it in the map meanwhile.
  auto semaphore = semaphore_for(key, permits);
  // A call that finds a free slot returns here, with no queue line, no waiting count and no watch.
  if (auto permit = semaphore->try_acquire()) co_return make_permit(std::move(*permit), key);
  log.push(line.category, "warn", std::move(line.summary));

  // Held by pointer so that it can be ended before the return; if the wait throws or times out,
  // leaving the coroutine ends it just the same.
  auto scope = std::make_unique<WaitingScope>(waiting_counter_for(key));
  async::CancellationSignal give_up;
  const auto executor = co_await asio::this_coro::executor;
  // The watch may outlive this coroutine's frame for a moment, so it receives copies of the clock,
  // limits and signals rather than references to locals.
  asio::co_spawn(executor,
                 watch_slices(clock_, limits, clock_->now_monotonic(), std::move(witness), scope->finished, give_up),
                 asio::detached);
  auto permit = co_await semaphore->acquire_or_cancelled(give_up);
  if (!permit) {
    // Either the slice watch gave up (the wait timed out) or the caller was cancelled while queued.
    if (!give_up.fired()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return QueueWaitTimedOut{std::move(key)};
  }
  async::AdmissionPermit held = make_permit(std::move(*permit), key);
  // The call is already counted as in flight at this point, so it shows briefly in both counts and
  // never in neither.
  scope.reset();
  co_return held;
}

AdmissionKey llama_admission_key(const std::string& model_name, std::uint32_t slots, bool side_call) {
  // A single slot cannot be divided, so main and side calls share the plain key and queue behind
  // one another. With 4 slots, side calls get 1 under the suffixed key and main calls get the
  // other 3.
  if (slots <= 1) return {model_name, 1};
  if (side_call) return {model_name + std::string(kSideCallSuffix), 1};
  return {model_name, slots - 1u};
}

QueueLine llama_call_queue_line(const std::string& model_name, const AdmissionKey& key, bool side_call) {
  // The category follows the key while the wording follows the kind of call. The two differ on a
  // single-slot model, where a side call waits under the plain key.
  const bool side_key = key.key.ends_with(kSideCallSuffix);
  const std::string_view label = side_call ? "side-call" : "main-conversation";
  return {side_key ? log::LogCategory::LlamaAdmissionSidecall : log::LogCategory::LlamaAdmission,
          fmt::format("{}: queued behind another in-flight RIZE Viraro {} call for this model \u2014 every one of its "
                      "{} real request slot(s) reserved for {} traffic was already in use, so this call waited its "
                      "turn",
                      model_name, label, key.permits, label)};
}

QueueLine llama_stream_queue_line(const std::string& model_name, std::uint64_t permits) {
  return {log::LogCategory::LlamaAdmission,
          fmt::format("{}: queued behind another in-flight RIZE Viraro main-conversation call for this model \u2014 "
                      "every one of its {} real main-conversation request slot(s) was already in use, so this call "
                      "waited its turn",
                      model_name, permits)};
}

QueueLine mlx_queue_line(const std::string& model_name, std::uint64_t permits) {
  return {log::LogCategory::MlxAdmission,
          fmt::format("{}: queued behind another in-flight MLX call for this model \u2014 Zorvane admits up to {} "
                      "concurrent calls per model (configured in Settings via mlx_max_concurrent_per_model) \u2014 "
                      "every slot was already in use, so this call waited its turn",
                      model_name, permits)};
}

QueueWaitLimits queue_wait_limits(const settings::GuardSettings& settings) {
  return {std::chrono::seconds(settings.admission_queue_wait_secs),
          std::chrono::seconds(settings.inference_chat_overall_secs)};
}

namespace {
// True for a drafter of any kind other than mlx_mtp, and for an mlx_mtp one only at the
// experimental tier. An unknown model or one without a drafter gives false.
bool has_serial_drafter(const models::MlxModelSpec* spec) {
  if (spec == nullptr || !spec->drafter) return false;
  const bool runs_in_engine = spec->drafter->kind == models::DrafterKind::mlx_mtp;
  return !runs_in_engine || spec->drafter->risk_tier == models::DrafterRiskTier::experimental;
}
}  // namespace

settings::GuardSettings force_serial_admission_for_serial_drafter(const models::MlxModelSpec* spec,
                                                                  settings::GuardSettings settings) {
  // Works on its own copy of the settings and overrides even an explicit higher limit; for other
  // models the settings come back unchanged.
  if (has_serial_drafter(spec)) settings.mlx_max_concurrent_per_model = 1;
  return settings;
}

std::uint64_t mlx_permit_count(const models::MlxModelSpec* spec, const settings::GuardSettings& settings,
                               std::optional<std::uint64_t> machine_recommendation) {
  // The first rule that applies wins: a serial drafter gives 1, then the configured limit, then
  // the machine's recommendation, then 4. A configured 0 is returned as 0 and becomes 1 only in
  // semaphore_for.
  if (has_serial_drafter(spec)) return 1;
  if (settings.mlx_max_concurrent_per_model) return *settings.mlx_max_concurrent_per_model;
  return machine_recommendation.value_or(4);
}

}  // namespace zv::admission
