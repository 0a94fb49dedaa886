#include "async/shared_flights.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <unordered_map>

#include "async/clock_timer.hpp"
#include "async/droppable_task.hpp"
#include "async/on_strand.hpp"

namespace zv::async {

namespace asio = boost::asio;

namespace detail {

struct Flight {
  std::shared_ptr<DroppableTask> task;
  std::size_t waiters = 0;          // under FlightsState::mutex
  std::optional<std::string> note;  // under FlightsState::mutex
};

struct FlightsState {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // the tasks under way
  KeyedAsyncLocks claims;

  // Takes the key's flight off the list of tasks under way, unless a newer one has replaced it there.
  void forget_locked(const std::string& key, const Flight* flight) {
    auto it = flights.find(key);
    if (it != flights.end() && it->second.get() == flight) flights.erase(it);
  }
};

}  // namespace detail

namespace {

// The key's claim, waited for through any further cancellation of the caller: held only for a moment by anyone
// entering a key whose task is under way.
asio::awaitable<KeyedAsyncLocks::Guard> claim_past_cancellations(detail::FlightsState& state, const std::string& key) {
  for (;;) {
    try {
      co_return co_await state.claims.lock(key);
    } catch (const boost::system::system_error&) {
      // a cancellation of the caller: the wait goes on
    }
  }
}

}  // namespace

SharedFlights::SharedFlights() : state_(std::make_shared<detail::FlightsState>()) {}
SharedFlights::~SharedFlights() = default;

asio::awaitable<SharedFlights::Entry> SharedFlights::enter(std::string key) {
  auto state = state_;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto locking = state->claims.lock(key);
  auto claim = co_await std::move(locking);
  Entry entry(state, std::move(key));
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->flights.find(entry.key_); it != state->flights.end()) {
      ++it->second->waiters;
      entry.flight_ = it->second;
      entry.joined_ = true;
    }
  }
  if (!entry.joined_) entry.claim_ = std::move(claim);
  co_return entry;
}

std::optional<SharedFlights::Entry> SharedFlights::try_claim(const std::string& key) {
  auto claim = state_->claims.try_lock(key);
  if (!claim) return std::nullopt;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->flights.contains(key)) return std::nullopt;
  }
  Entry entry(state_, key);
  entry.claim_ = std::move(*claim);
  return entry;
}

std::optional<SharedFlights::Entry> SharedFlights::try_join(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->flights.find(key);
  if (it == state_->flights.end()) return std::nullopt;
  Entry entry(state_, key);
  ++it->second->waiters;
  entry.flight_ = it->second;
  entry.joined_ = true;
  return entry;
}

bool SharedFlights::busy(const std::string& key) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->flights.contains(key)) return true;
  }
  return state_->claims.is_locked(key);
}

std::size_t SharedFlights::waiters(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->flights.find(key);
  return it == state_->flights.end() ? 0 : it->second->waiters;
}

std::size_t SharedFlights::entering(const std::string& key) const { return state_->claims.waiting(key); }

bool SharedFlights::leave_note(const std::string& key, std::string note) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->flights.find(key);
  if (it == state_->flights.end()) return false;
  it->second->note = std::move(note);
  return true;
}

SharedFlights::Entry::Entry(std::shared_ptr<detail::FlightsState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

SharedFlights::Entry::Entry(Entry&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      flight_(std::move(other.flight_)),
      claim_(std::move(other.claim_)),
      joined_(other.joined_),
      note_(std::move(other.note_)) {}

SharedFlights::Entry::~Entry() {
  if (!flight_) return;
  auto task = flight_->task;
  if (leave() && task) detail::drop(task);
}

bool SharedFlights::Entry::leave() {
  if (!flight_) return false;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    note_ = flight_->note;
    last = --flight_->waiters == 0;
    if (last) state_->forget_locked(key_, flight_.get());
  }
  flight_.reset();
  return last;
}

asio::awaitable<FlightEnd> SharedFlights::Entry::wait_within(std::shared_ptr<const Clock> clock,
                                                             std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = clock->now_monotonic() + *limit;
  co_return co_await wait_until(deadline, std::move(clock));
}

asio::awaitable<FlightEnd> SharedFlights::Entry::run_within(asio::any_io_executor executor, asio::awaitable<void> task,
                                                            std::shared_ptr<const Clock> clock,
                                                            std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = clock->now_monotonic() + *limit;
  auto flight = std::make_shared<detail::Flight>();
  flight->waiters = 1;
  {
    std::lock_guard lock(state_->mutex);
    state_->flights[key_] = flight;
  }
  flight_ = flight;
  // The task ends off the list: whoever enters the key afterwards starts anew.
  std::weak_ptr<detail::FlightsState> weak = state_;
  flight->task = detail::spawn_droppable(executor, std::move(task), [weak, key = key_, raw = flight.get()] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->forget_locked(key, raw);
    }
  });
  claim_.unlock();
  co_return co_await wait_until(deadline, std::move(clock));
}

asio::awaitable<FlightEnd> SharedFlights::Entry::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::shared_ptr<const Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto task = flight_->task;
  const auto executor = co_await asio::this_coro::executor;
  bool ended_first = false;
  try {
    if (deadline) {
      ClockTimer timer(executor, clock);
      timer.expires_at(*deadline);
      auto waited = timer.wait();
      auto racing = on_strand(task->done.wait() || std::move(waited));
      ended_first = (co_await std::move(racing)).index() == 0;
    } else {
      co_await task->done.wait();
      ended_first = true;
    }
  } catch (const boost::system::system_error&) {
    // the caller's cancellation ended the wait
  }
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  const bool caller_cancelled = detail::cancelled(caller);
  if (task->done.fired() || (ended_first && !caller_cancelled)) {
    (void)leave();
    if (caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return FlightEnd::finished;
  }
  // What follows is waited for also when the caller was cancelled: its waits would throw at once otherwise.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The claim is taken before leaving: a caller that turns out to be the last drops the task and keeps the claim,
  // so that no one starts the key anew before it has cleared what the task left behind.
  auto claiming = claim_past_cancellations(*state_, key_);
  KeyedAsyncLocks::Guard claim = co_await std::move(claiming);
  FlightEnd end = FlightEnd::left;
  if (leave()) {
    const bool dropped = co_await detail::drop_and_wait(task);
    end = dropped ? FlightEnd::dropped : FlightEnd::finished;
    if (dropped) claim_ = std::move(claim);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return end;
}

}  // namespace zv::async
