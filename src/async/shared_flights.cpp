#include "async/shared_flights.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/before_deadline.hpp"
#include "async/clock_timer.hpp"
#include "async/droppable_task.hpp"
#include "async/on_strand.hpp"
#include "async/watch.hpp"

namespace zv::async {

namespace asio = boost::asio;

namespace detail {

struct Flight {
  std::shared_ptr<DroppableTask> task;
  std::size_t waiters = 0;  // under FlightsState::mutex
  // When the task began, by its runner's clock; set before the flight is listed and never changed after.
  std::optional<std::chrono::steady_clock::time_point> began;
};

// A note that reached a caller, by the id it stood under.
struct Received {
  std::uint64_t id = 0;
  SharedFlights::Note note;
};

// One caller at a key, from the moment it enters (or attends) until its entry (or attendance) ends.
struct Presence {
  std::vector<Received> notes;  // the newest last; under FlightsState::mutex

  const SharedFlights::Note* newest() const { return notes.empty() ? nullptr : &notes.back().note; }
};

// A note standing on a key.
struct Standing {
  std::uint64_t id = 0;
  SharedFlights::Note note;
  bool decided = false;  // no longer revocable
};

struct FlightsState {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // the tasks under way
  std::unordered_map<std::string, std::unordered_set<Presence*>> present;
  std::unordered_map<std::string, std::string> holders;  // what a held claim was taken for
  std::unordered_map<std::string, std::size_t> uses;
  std::unordered_map<std::string, std::vector<Standing>> standing;  // the newest last
  std::unordered_map<std::string, std::size_t> open;                // claims open to uses
  std::unordered_map<std::string, std::size_t> pending;             // arrivals of callers that act on the key later
  std::uint64_t next_standing_id = 1;
  KeyedAsyncLocks claims;
  // Bumped whenever a key may have settled for a caller refused its use: a claim let go or opened to uses, a task
  // begun or ended, a standing note taken back.
  WatchNotifier changes;

  // Takes the key's flight off the list of tasks under way, unless a newer one has replaced it there.
  bool forget_locked(const std::string& key, const Flight* flight) {
    auto it = flights.find(key);
    if (it == flights.end() || it->second.get() != flight) return false;
    flights.erase(it);
    return true;
  }

  const SharedFlights::Note* standing_note_locked(const std::string& key) const {
    const auto it = standing.find(key);
    return it == standing.end() ? nullptr : &it->second.back().note;
  }

  // At the end of the key's task, before its waiters wake: the notes standing there can no longer be revoked.
  void decide_notes_locked(const std::string& key) {
    const auto it = standing.find(key);
    if (it == standing.end()) return;
    for (Standing& s : it->second) s.decided = true;
  }

  // True when a use of the key may be counted: no task under way, no note standing, and no claim held but one open
  // to uses.
  bool usable_locked(const std::string& key) const {
    if (flights.contains(key) || standing.contains(key)) return false;
    return open.contains(key) || !claims.is_locked(key);
  }

  // Registers a caller at the key; the notes standing there are its notes from the start.
  std::shared_ptr<Presence> arrive_locked(const std::string& key) {
    auto presence = std::make_shared<Presence>();
    if (const auto it = standing.find(key); it != standing.end()) {
      for (const Standing& s : it->second) presence->notes.push_back(Received{s.id, s.note});
    }
    present[key].insert(presence.get());
    return presence;
  }

  // Leaves the note standing on the key for every caller there now or arriving while it stands; its id.
  std::uint64_t stand_note_locked(const std::string& key, SharedFlights::Note note) {
    const std::uint64_t id = next_standing_id++;
    if (const auto it = present.find(key); it != present.end()) {
      for (Presence* presence : it->second) presence->notes.push_back(Received{id, note});
    }
    const bool decided = !flights.contains(key);
    standing[key].push_back(Standing{id, std::move(note), decided});
    return id;
  }

  std::shared_ptr<Presence> arrive(const std::string& key) {
    std::lock_guard lock(mutex);
    return arrive_locked(key);
  }

  // Registers a caller at the key that reads only the notes left from now on.
  std::shared_ptr<Presence> arrive_unnoted_locked(const std::string& key) {
    auto presence = std::make_shared<Presence>();
    present[key].insert(presence.get());
    return presence;
  }

  void depart(const std::string& key, Presence* presence) {
    std::lock_guard lock(mutex);
    auto it = present.find(key);
    if (it == present.end()) return;
    it->second.erase(presence);
    if (it->second.empty()) present.erase(it);
  }
};

}  // namespace detail

namespace {

// The key's claim, waited for through any further cancellation of the caller: held only for a moment by anyone
// entering a key whose task is under way.
asio::awaitable<detail::HeldClaim> claim_past_cancellations(std::shared_ptr<detail::FlightsState> state,
                                                            std::string key) {
  for (;;) {
    try {
      auto guard = co_await state->claims.lock(key);
      co_return detail::HeldClaim(std::move(state), std::move(key), std::move(guard));
    } catch (const boost::system::system_error&) {
      // a cancellation of the caller: the wait goes on
    }
  }
}

// The key's claim, waited for until the deadline (none: without bound); none when the deadline came first.
asio::awaitable<std::optional<detail::HeldClaim>> claim_until(std::shared_ptr<detail::FlightsState> state,
                                                              std::string key, std::shared_ptr<const Clock> clock,
                                                              SharedFlights::Deadline deadline) {
  std::optional<KeyedAsyncLocks::Guard> guard = state->claims.try_lock(key);
  if (!guard && !deadline) guard = co_await state->claims.lock(key);
  if (!guard) {
    // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
    auto locking = detail::before_deadline(state->claims.lock(key), std::move(clock), *deadline);
    guard = co_await std::move(locking);
  }
  if (!guard) co_return std::nullopt;
  co_return detail::HeldClaim(std::move(state), std::move(key), std::move(*guard));
}

// Completes once the task has ended.
asio::awaitable<bool> ended(std::shared_ptr<detail::DroppableTask> task) {
  co_await task->done.wait();
  co_return true;
}

// Waits until the key's changes pass `seen`, at most until the deadline on `clock` (none: without bound); false when
// the deadline came first.
asio::awaitable<bool> changed_before(std::shared_ptr<detail::FlightsState> state, std::uint64_t seen,
                                     std::shared_ptr<const Clock> clock, SharedFlights::Deadline deadline) {
  if (!deadline) {
    co_await state->changes.wait_newer(seen);
    co_return true;
  }
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto waiting = detail::before_deadline(state->changes.wait_newer(seen), std::move(clock), *deadline);
  co_return (co_await std::move(waiting)).has_value();
}

// Whoever is at a key until it has an entry of its own: a caller cancelled while it waits for the claim departs.
struct Arriving {
  std::shared_ptr<detail::FlightsState> state;
  std::string key;
  std::shared_ptr<detail::Presence> presence;
  ~Arriving() {
    if (presence) state->depart(key, presence.get());
  }
};

}  // namespace

namespace detail {

HeldClaim::HeldClaim(std::shared_ptr<FlightsState> state, std::string key, KeyedAsyncLocks::Guard guard)
    : state_(std::move(state)), key_(std::move(key)), guard_(std::move(guard)) {}

HeldClaim& HeldClaim::operator=(HeldClaim&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

void HeldClaim::release() {
  if (!guard_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->holders.erase(key_);
  }
  guard_.unlock();
  state_->changes.notify();
}

}  // namespace detail

SharedFlights::SharedFlights() : state_(std::make_shared<detail::FlightsState>()) {}
SharedFlights::~SharedFlights() = default;

asio::awaitable<SharedFlights::Entry> SharedFlights::enter(std::string key) {
  auto entering = enter(std::move(key), nullptr, std::nullopt);
  auto entry = co_await std::move(entering);
  co_return std::move(*entry);
}

asio::awaitable<std::optional<SharedFlights::Entry>> SharedFlights::enter(std::string key,
                                                                          std::shared_ptr<const Clock> clock,
                                                                          Deadline deadline) {
  auto state = state_;
  Arriving arrival{state, key, state->arrive(key)};
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto locking = claim_until(state, key, std::move(clock), deadline);
  auto claim = co_await std::move(locking);
  if (!claim) co_return std::nullopt;
  Entry entry(state, std::move(key), std::move(arrival.presence));
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->flights.find(entry.key_); it != state->flights.end()) {
      ++it->second->waiters;
      entry.flight_ = it->second;
      entry.joined_ = true;
      entry.waited_on_task_ = true;
    }
  }
  if (!entry.joined_) entry.claim_ = std::move(*claim);
  co_return entry;
}

std::optional<SharedFlights::Entry> SharedFlights::try_claim(const std::string& key, std::string holder) {
  std::optional<KeyedAsyncLocks::Guard> guard;
  std::shared_ptr<detail::Presence> presence;
  {
    // The claim is taken and named under the mutex, so that an arrival sees it with its name or not at all.
    std::lock_guard lock(state_->mutex);
    if (state_->flights.contains(key) || state_->pending.contains(key)) return std::nullopt;
    guard = state_->claims.try_lock(key);
    if (!guard) return std::nullopt;
    presence = state_->arrive_locked(key);
    if (!holder.empty()) state_->holders[key] = std::move(holder);
  }
  Entry entry(state_, key, std::move(presence));
  entry.claim_ = detail::HeldClaim(state_, key, std::move(*guard));
  return entry;
}

SharedFlights::Arrival SharedFlights::arrive(const std::string& key) {
  std::shared_ptr<detail::Presence> since;
  std::shared_ptr<detail::Presence> presence;
  std::shared_ptr<detail::Flight> flight;
  bool after_notes = false;
  std::optional<std::string> holder;
  {
    std::lock_guard lock(state_->mutex);
    since = state_->arrive_unnoted_locked(key);
    ++state_->pending[key];
    after_notes = state_->standing.contains(key);
    if (auto it = state_->flights.find(key); !after_notes && it != state_->flights.end()) {
      flight = it->second;
      ++flight->waiters;
      presence = state_->arrive_locked(key);
    }
    if (auto it = state_->holders.find(key); it != state_->holders.end()) holder = it->second;
  }
  Arrival arrival{Attendance(state_, key, std::move(since), /*pending=*/true)};
  arrival.after_notes = after_notes;
  arrival.holder = std::move(holder);
  if (flight) {
    Entry entry(state_, key, std::move(presence));
    entry.flight_ = std::move(flight);
    entry.joined_ = true;
    entry.waited_on_task_ = true;
    arrival.joined.emplace(std::move(entry));
  }
  return arrival;
}

std::optional<SharedFlights::Entry> SharedFlights::try_join(const std::string& key) {
  std::shared_ptr<detail::Presence> presence;
  std::shared_ptr<detail::Flight> flight;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->flights.find(key);
    if (it == state_->flights.end()) return std::nullopt;
    flight = it->second;
    ++flight->waiters;
    presence = state_->arrive_locked(key);
  }
  Entry entry(state_, key, std::move(presence));
  entry.flight_ = std::move(flight);
  entry.joined_ = true;
  entry.waited_on_task_ = true;
  return entry;
}

bool SharedFlights::busy(const std::string& key) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->flights.contains(key)) return true;
  }
  return state_->claims.is_locked(key);
}

std::optional<std::string> SharedFlights::holder(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->holders.find(key);
  if (it == state_->holders.end()) return std::nullopt;
  return it->second;
}

std::size_t SharedFlights::waiters(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->flights.find(key);
  return it == state_->flights.end() ? 0 : it->second->waiters;
}

std::size_t SharedFlights::entering(const std::string& key) const { return state_->claims.waiting(key); }

std::size_t SharedFlights::arrivals(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->pending.find(key);
  return it == state_->pending.end() ? 0 : it->second;
}

SharedFlights::StandingNote SharedFlights::stand_note(const std::string& key, Note note) {
  std::lock_guard lock(state_->mutex);
  return StandingNote(state_, key, state_->stand_note_locked(key, std::move(note)));
}

std::optional<SharedFlights::StandingNote> SharedFlights::stand_note_if(const std::string& key, Note note,
                                                                        const std::function<bool()>& still_wanted) {
  std::lock_guard lock(state_->mutex);
  if (!still_wanted()) return std::nullopt;
  return StandingNote(state_, key, state_->stand_note_locked(key, std::move(note)));
}

std::optional<std::string> SharedFlights::standing_note(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const Note* note = state_->standing_note_locked(key);
  if (note == nullptr) return std::nullopt;
  return note->to_others;
}

std::size_t SharedFlights::standing_notes(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->standing.find(key);
  return it == state_->standing.end() ? 0 : it->second.size();
}

std::size_t SharedFlights::revoke(const std::string& key, std::string_view tag) {
  if (tag.empty()) return 0;
  std::vector<std::uint64_t> revoked;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->standing.find(key);
    if (it == state_->standing.end()) return 0;
    std::erase_if(it->second, [&](const detail::Standing& s) {
      if (s.decided || s.note.tag != tag) return false;
      revoked.push_back(s.id);
      return true;
    });
    if (it->second.empty()) state_->standing.erase(it);
    if (revoked.empty()) return 0;
    if (const auto at = state_->present.find(key); at != state_->present.end()) {
      for (detail::Presence* presence : at->second) {
        std::erase_if(presence->notes,
                      [&](const detail::Received& r) { return std::ranges::count(revoked, r.id) > 0; });
      }
    }
  }
  state_->changes.notify();
  return revoked.size();
}

asio::awaitable<bool> SharedFlights::until_notes_taken_back(std::string key, std::shared_ptr<const Clock> clock,
                                                            Deadline deadline) {
  auto state = state_;
  std::uint64_t newest = 0;
  {
    std::lock_guard lock(state->mutex);
    if (const auto it = state->standing.find(key); it != state->standing.end()) newest = it->second.back().id;
  }
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mutex);
      seen = state->changes.version();
      // The notes stand oldest first, their ids rising: none of those waited for is left once the oldest is newer.
      const auto it = state->standing.find(key);
      if (it == state->standing.end() || it->second.front().id > newest) co_return true;
    }
    auto waiting = changed_before(state, seen, clock, deadline);
    if (!co_await std::move(waiting)) co_return false;
  }
}

SharedFlights::Attendance SharedFlights::attend(const std::string& key) {
  return Attendance(state_, key, state_->arrive(key));
}

asio::awaitable<void> SharedFlights::until_no_task(std::string key) {
  for (;;) {
    std::shared_ptr<detail::DroppableTask> task;
    {
      std::lock_guard lock(state_->mutex);
      if (const auto it = state_->flights.find(key); it != state_->flights.end()) task = it->second->task;
    }
    if (!task) co_return;
    co_await task->done.wait();
  }
}

std::optional<SharedFlights::Use> SharedFlights::try_use(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  // A claimant holds the claim before it counts the uses under this mutex: a use counted here is seen by it, and one
  // refused here came after its claim.
  if (!state_->usable_locked(key)) return std::nullopt;
  ++state_->uses[key];
  return Use(state_, key);
}

asio::awaitable<std::optional<SharedFlights::Entry>> SharedFlights::settle(std::string key,
                                                                           std::shared_ptr<const Clock> clock,
                                                                           Deadline deadline) {
  auto state = state_;
  Arriving arrival{state, key, state->arrive(key)};
  for (;;) {
    std::uint64_t seen = 0;
    std::shared_ptr<detail::Flight> flight;
    bool settled = false;
    {
      std::lock_guard lock(state->mutex);
      seen = state->changes.version();
      if (auto it = state->flights.find(key); it != state->flights.end()) {
        flight = it->second;
        ++flight->waiters;
      } else {
        settled = !arrival.presence->notes.empty() || state->usable_locked(key);
      }
    }
    if (flight || settled) {
      Entry entry(state, std::move(key), std::move(arrival.presence));
      entry.flight_ = std::move(flight);
      entry.joined_ = static_cast<bool>(entry.flight_);
      entry.waited_on_task_ = entry.joined_;
      co_return entry;
    }
    auto waiting = changed_before(state, seen, clock, deadline);
    if (!co_await std::move(waiting)) co_return std::nullopt;
  }
}

std::size_t SharedFlights::uses(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->uses.find(key);
  return it == state_->uses.end() ? 0 : it->second;
}

SharedFlights::StandingNote::StandingNote(std::shared_ptr<detail::FlightsState> state, std::string key,
                                          std::uint64_t id)
    : state_(std::move(state)), key_(std::move(key)), id_(id) {}

SharedFlights::StandingNote::StandingNote(StandingNote&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)), id_(other.id_) {}

bool SharedFlights::StandingNote::decide() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->standing.find(key_);
  if (it == state_->standing.end()) return false;
  const auto own = std::ranges::find(it->second, id_, &detail::Standing::id);
  if (own == it->second.end()) return false;
  own->decided = true;
  return true;
}

SharedFlights::StandingNote::~StandingNote() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->standing.find(key_); it != state_->standing.end()) {
      std::erase_if(it->second, [&](const detail::Standing& s) { return s.id == id_; });
      if (it->second.empty()) state_->standing.erase(it);
    }
  }
  state_->changes.notify();
}

SharedFlights::Attendance::Attendance(std::shared_ptr<detail::FlightsState> state, std::string key,
                                      std::shared_ptr<detail::Presence> presence, bool pending)
    : state_(std::move(state)), key_(std::move(key)), presence_(std::move(presence)), pending_(pending) {}

SharedFlights::Attendance::Attendance(Attendance&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      presence_(std::move(other.presence_)),
      pending_(std::exchange(other.pending_, false)) {}

SharedFlights::Attendance& SharedFlights::Attendance::operator=(Attendance&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    presence_ = std::move(other.presence_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

SharedFlights::Attendance::~Attendance() { end(); }

void SharedFlights::Attendance::end() {
  if (!presence_) return;
  if (std::exchange(pending_, false)) {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->pending.find(key_); it != state_->pending.end() && --it->second == 0) {
      state_->pending.erase(it);
    }
  }
  state_->depart(key_, std::exchange(presence_, nullptr).get());
}

std::optional<std::string> SharedFlights::Attendance::note() const {
  if (!presence_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  const SharedFlights::Note* note = presence_->newest();
  if (note == nullptr) return std::nullopt;
  return note->to_others;
}

std::optional<std::string> SharedFlights::Attendance::note_to_cut_reply() const {
  if (!presence_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  const SharedFlights::Note* note = presence_->newest();
  if (note == nullptr) return std::nullopt;
  return note->to_cut_replies.empty() ? note->to_others : note->to_cut_replies;
}

SharedFlights::OpenClaim::OpenClaim(std::shared_ptr<detail::FlightsState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

SharedFlights::OpenClaim::OpenClaim(OpenClaim&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)) {}

SharedFlights::OpenClaim::~OpenClaim() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->open.find(key_); it != state_->open.end() && --it->second == 0) state_->open.erase(it);
}

SharedFlights::Use::Use(std::shared_ptr<detail::FlightsState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {}

SharedFlights::Use::Use(Use&& other) noexcept : state_(std::move(other.state_)), key_(std::move(other.key_)) {}

SharedFlights::Use& SharedFlights::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

SharedFlights::Use::~Use() { end(); }

void SharedFlights::Use::end() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->uses.find(key_); it != state_->uses.end() && --it->second == 0) state_->uses.erase(it);
  state_.reset();
}

SharedFlights::Entry::Entry(std::shared_ptr<detail::FlightsState> state, std::string key,
                            std::shared_ptr<detail::Presence> presence)
    : state_(std::move(state)), key_(std::move(key)), presence_(std::move(presence)) {}

SharedFlights::Entry::Entry(Entry&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      presence_(std::move(other.presence_)),
      flight_(std::move(other.flight_)),
      handed_over_(std::move(other.handed_over_)),
      claim_(std::move(other.claim_)),
      task_began_(other.task_began_),
      joined_(other.joined_),
      waited_on_task_(other.waited_on_task_) {}

SharedFlights::Entry::~Entry() {
  if (!state_) return;
  if (flight_) {
    auto task = flight_->task;
    if (leave() && task) detail::drop(task);
  }
  release_claim();
  if (presence_) state_->depart(key_, presence_.get());
}

void SharedFlights::Entry::release_claim() { claim_.release(); }

SharedFlights::OpenClaim SharedFlights::Entry::open_to_uses() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->open[key_];
  }
  state_->changes.notify();
  return OpenClaim(state_, key_);
}

std::optional<std::string> SharedFlights::Entry::note() const {
  if (!presence_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  const SharedFlights::Note* note = presence_->newest();
  if (note == nullptr) return std::nullopt;
  return waited_on_task_ ? note->to_task_waiters : note->to_others;
}

std::optional<std::string> SharedFlights::Entry::note_tag() const {
  if (!presence_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  const SharedFlights::Note* note = presence_->newest();
  if (note == nullptr) return std::nullopt;
  return note->tag;
}

bool SharedFlights::Entry::leave() {
  if (!flight_) return false;
  bool last = false;
  bool forgotten = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --flight_->waiters == 0;
    if (last) forgotten = state_->forget_locked(key_, flight_.get());
  }
  flight_.reset();
  if (forgotten) state_->changes.notify();
  return last;
}

asio::awaitable<FlightEnd> SharedFlights::Entry::wait_within(std::shared_ptr<const Clock> clock,
                                                             std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = clock->now_monotonic() + *limit;
  co_return co_await wait_until(deadline, std::move(clock));
}

std::shared_ptr<detail::Flight> SharedFlights::Entry::list_task(
    asio::any_io_executor executor, asio::awaitable<void> task,
    std::optional<std::chrono::steady_clock::time_point> began) {
  auto flight = std::make_shared<detail::Flight>();
  flight->waiters = 1;
  flight->began = began;
  // The task ends off the list: whoever enters the key afterwards starts anew.
  std::weak_ptr<detail::FlightsState> weak = state_;
  auto forget = [weak, key = key_, raw = flight.get()] {
    if (auto state = weak.lock()) {
      bool forgotten = false;
      {
        std::lock_guard lock(state->mutex);
        forgotten = state->forget_locked(key, raw);
        // Its waiters wake once this has run. A newer task listed (this one was dropped) keeps the notes left while
        // it runs revocable until it ends.
        if (forgotten || !state->flights.contains(key)) state->decide_notes_locked(key);
      }
      if (forgotten) state->changes.notify();
    }
  };
  {
    std::lock_guard lock(state_->mutex);
    // Whoever left the note stops what runs for the key; a task begun after it would run on for no one.
    if (presence_ && !presence_->notes.empty()) return nullptr;
    // Spawned under the mutex, so that whoever finds the flight listed finds its task too (nothing of the task runs
    // before the spawn returns: it begins on a strand of its own).
    flight->task = detail::spawn_droppable(executor, std::move(task), std::move(forget));
    state_->flights[key_] = flight;
  }
  state_->changes.notify();
  return flight;
}

asio::awaitable<FlightEnd> SharedFlights::Entry::run_within(asio::any_io_executor executor, asio::awaitable<void> task,
                                                            std::shared_ptr<const Clock> clock,
                                                            std::optional<std::chrono::nanoseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> began;
  if (clock) began = clock->now_monotonic();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = *began + *limit;
  flight_ = list_task(std::move(executor), std::move(task), began);
  release_claim();
  if (!flight_) co_return FlightEnd::finished;
  waited_on_task_ = true;
  co_return co_await wait_until(deadline, std::move(clock));
}

std::optional<SharedFlights::Entry> SharedFlights::Entry::hand_over(asio::any_io_executor executor,
                                                                    asio::awaitable<void> task) {
  auto flight = list_task(std::move(executor), std::move(task), std::nullopt);
  release_claim();
  if (!flight) return std::nullopt;
  handed_over_ = flight->task;
  waited_on_task_ = true;
  Entry waiter(state_, key_, state_->arrive(key_));
  waiter.flight_ = std::move(flight);
  waiter.joined_ = true;
  waiter.waited_on_task_ = true;
  return waiter;
}

asio::awaitable<bool> SharedFlights::Entry::watch_within(std::shared_ptr<const Clock> clock,
                                                         std::chrono::nanoseconds limit) {
  const auto task = handed_over_;
  if (!task || task->done.fired()) co_return true;
  const auto deadline = clock->now_monotonic() + limit;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto watching = detail::before_deadline(ended(task), std::move(clock), deadline);
  co_return (co_await std::move(watching)).has_value();
}

asio::awaitable<FlightEnd> SharedFlights::Entry::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::shared_ptr<const Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto task = flight_->task;
  task_began_ = flight_->began;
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
  auto claiming = claim_past_cancellations(state_, key_);
  detail::HeldClaim claim = co_await std::move(claiming);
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
