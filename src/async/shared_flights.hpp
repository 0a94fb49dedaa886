#pragma once
// SharedFlights: tasks that several callers wait on, at most one per key at a time (a model's start, which every
// request, Load and switch for that model shares).
//
// A caller enters a key. When the key's task is under way it joins it; otherwise it claims the key, and while the
// claim is held every other caller entering the key waits, so that the claimant can decide whether to run a task at
// all (a memory admission, say) before the others look again: they join the task it ran, or claim the key in turn.
//
// Each caller waits for the task within its own limit and its own asio cancellation. One that stops waiting before
// the task ends leaves it: the task goes on while anyone else still waits on it, and is dropped only when the last
// caller leaves (cancelled through asio on its strand and awaited until it has let go of everything it held, as
// `finished_or_dropped_within` does). That caller then holds the key's claim until its entry ends, so that it can
// clear what the dropped task left (a half-started engine) before anyone starts the key anew.
//
// A claimant may also hand its task over to a waiter of its own (`hand_over`) and only watch it: the task then goes on
// past the claimant's wait for that waiter, which sees it through within its own limit (a restart that must bring its
// model back whether or not the caller that began it can wait that long).
//
// A note left standing on a key (the model is being stopped) reaches every caller at the key while it stands, whether
// it waits for the claim, holds it, waits on the task or arrives meanwhile; a claimant that has one runs no task. It
// has words for the callers who waited on a task of the key (the model was starting for them), words for a caller
// whose reply from what runs it cut off midway, and words for everyone else: a claimant that ran nothing, a use, a
// caller only attending the key (a request already sent on to what runs).
//
// A note left while a task of the key is under way decides nothing before that task ends: its waiters read it only
// once it has. Until then it can be revoked (`revoke`: the action that left it was undone meanwhile), and then it
// leaves every caller it reached, each reading what it would have read had the note never been left. At the task's
// end, before any of its waiters wakes, every note standing on the key is decided: it can no longer be revoked. A note
// left while no task is under way is decided at once. Whoever left a note asks it, once the task it waited for has
// ended, whether it still stands decided (`StandingNote::decide`), and acts on it only then.
//
// A caller answered before it acts on a key (a dashboard Load, a Vadud1 switch) arrives at it first (`arrive`): from
// then on every note left on the key reaches it, so that a stop that came after it calls it off, and a claim taken to
// take the key's files away (`try_claim`) is refused while it is pending.
//
// Besides the callers of its tasks, a key counts its uses: callers that act on what the key's last task brought up
// (a request sent to the running engine). A use is counted only while no task of the key has begun and no note
// stands on it, so a claimant that finds none counted knows that no one acts on what it is about to end until its task
// has ended. A caller refused its use waits for the key to settle (`settle`) without claiming it: claims taken only
// to wait would refuse the uses of everyone else waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/keyed_locks.hpp"
#include "util/clock.hpp"

namespace zv::async {

namespace detail {
struct FlightsState;
struct Flight;
struct Presence;
struct DroppableTask;

// A claim held on a key; letting it go tells the callers waiting for the key to settle.
class HeldClaim {
 public:
  HeldClaim() = default;
  HeldClaim(std::shared_ptr<FlightsState> state, std::string key, KeyedAsyncLocks::Guard guard);
  HeldClaim(HeldClaim&& other) noexcept = default;
  HeldClaim& operator=(HeldClaim&& other) noexcept;
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() { release(); }

  explicit operator bool() const { return guard_.owns_lock(); }
  void release();

 private:
  std::shared_ptr<FlightsState> state_;
  std::string key_;
  KeyedAsyncLocks::Guard guard_;
};
}  // namespace detail

// How one caller's wait for a shared task ended.
enum class FlightEnd {
  finished,  // the task ended while the caller waited (or, for a claimant with a note, was never run)
  left,      // the caller stopped waiting; others still wait on the task, which goes on
  dropped,   // the caller was the last to stop waiting: the task was dropped and has unwound, and the caller's
             // entry holds the key's claim
};

class SharedFlights {
 public:
  class Entry;
  class Use;
  class Attendance;
  class StandingNote;
  class OpenClaim;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // What a note tells the callers it reaches: those who waited on a task of the key, all others, and among those a
  // caller whose reply from what runs was cut off midway (empty: the words for all others). `tag` names the kind of
  // action that left it, for `revoke` and for a caller that names that action in words of its own
  // (`Entry::note_tag`); a note without one is never revoked.
  struct Note {
    std::string to_task_waiters;
    std::string to_others;
    std::string to_cut_replies;
    std::string tag;
  };
  struct Arrival;

  SharedFlights();
  ~SharedFlights();
  SharedFlights(const SharedFlights&) = delete;
  SharedFlights& operator=(const SharedFlights&) = delete;

  // Joins the key's task under way, or claims the key when none is (waiting first while another caller holds the
  // claim). Throws operation_aborted when the caller is cancelled through asio while it waits for a claim.
  boost::asio::awaitable<Entry> enter(std::string key);
  // The same, waiting for another caller's claim only until `deadline` on `clock`: none when it is reached first.
  boost::asio::awaitable<std::optional<Entry>> enter(std::string key, std::shared_ptr<const Clock> clock,
                                                     Deadline deadline);
  // Claims the key at once when it is free (no task under way, no claim held, no arrival pending); none otherwise.
  // `holder` names what the claim is for, for those who find the key claimed (`holder`, `arrive`); empty: nothing in
  // particular.
  std::optional<Entry> try_claim(const std::string& key, std::string holder = {});
  // Registers a caller that acts on the key later, decided at once under one lock with the key's notes, task and
  // claim: it joins the task under way unless a note stands on the key. Its arrival stays pending for as long as the
  // returned attendance lives.
  Arrival arrive(const std::string& key);
  // Joins the key's task under way at once; none when no task is under way.
  std::optional<Entry> try_join(const std::string& key);
  // True from the moment a caller claims the key until its task has ended: a task of the key has begun.
  bool busy(const std::string& key) const;
  // What the key's claim was taken for, while a claim taken with a holder name is held.
  std::optional<std::string> holder(const std::string& key) const;
  // How many callers wait on the key's task under way (0: none is under way).
  std::size_t waiters(const std::string& key) const;
  // How many callers wait for the key's claim.
  std::size_t entering(const std::string& key) const;
  // How many callers that arrived at the key (`arrive`) have not yet let their arrival go.
  std::size_t arrivals(const std::string& key) const;
  // Leaves a note standing on the key as long as the returned guard lives, unless it is revoked first: every caller at
  // the key now or arriving meanwhile (waiting for its claim, holding it, waiting on its task or for the key to
  // settle, attending it) reads it once its wait has ended (why it came to nothing for them: the model is being
  // stopped); no claimant runs a task meanwhile, and no use is counted. Decided at once when no task of the key is
  // under way, at that task's end otherwise.
  [[nodiscard]] StandingNote stand_note(const std::string& key, Note note);
  // Leaves the note as `stand_note` does, but only when `still_wanted` holds, asked under the lock that `revoke` takes:
  // an action undone before its note was left (its undoing seen by `still_wanted`) leaves none, and one undone after
  // it revokes it. `still_wanted` must not call back into these flights. None when it did not hold.
  [[nodiscard]] std::optional<StandingNote> stand_note_if(const std::string& key, Note note,
                                                          const std::function<bool()>& still_wanted);
  // The newest note standing on the key, if any, in its words for callers that waited on no task.
  std::optional<std::string> standing_note(const std::string& key) const;
  // How many notes stand on the key: one for each action stopping its model meanwhile.
  std::size_t standing_notes(const std::string& key) const;
  // Revokes the notes tagged `tag` standing on the key that are not decided yet: they stand no more and leave every
  // caller they reached, which keeps whatever other note it holds. How many were revoked.
  std::size_t revoke(const std::string& key, std::string_view tag);
  // Waits until every note standing on the key when the wait began has been taken back (at once when none stands);
  // false when the deadline on `clock` (none: without bound) came first. Throws operation_aborted when cancelled
  // through asio.
  boost::asio::awaitable<bool> until_notes_taken_back(std::string key, std::shared_ptr<const Clock> clock,
                                                      Deadline deadline);
  // Registers the caller at the key without entering it, for as long as the returned attendance lives: a note
  // standing on the key or left on it meanwhile reaches it, as it reaches an entry.
  [[nodiscard]] Attendance attend(const std::string& key);
  // Waits until no task of the key is under way (at once when none is). Throws operation_aborted when cancelled
  // through asio.
  boost::asio::awaitable<void> until_no_task(std::string key);

  // Counts a use of what runs for the key, unless a task of the key has begun or a note stands on it (none then: the
  // caller waits for the key to settle and decides again).
  std::optional<Use> try_use(const std::string& key);
  // Waits, without claiming the key, until it settles for a caller refused its use: a task of the key under way
  // (joined: the entry waits on it as any other does), a note left for the caller, or no task under way and no claim
  // held that keeps uses out (the entry holds nothing then: the caller decides again from what runs and tries its use
  // again). None when the deadline on `clock` (none: without bound) came first. Throws operation_aborted when
  // cancelled through asio.
  boost::asio::awaitable<std::optional<Entry>> settle(std::string key, std::shared_ptr<const Clock> clock,
                                                      Deadline deadline);
  // How many uses of the key are counted.
  std::size_t uses(const std::string& key) const;

 private:
  std::shared_ptr<detail::FlightsState> state_;
};

// One caller's place at a key: waiting on the key's task, or holding the key's claim.
class SharedFlights::Entry {
 public:
  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&&) = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // An entry that never waited leaves its task (dropping it when it was the last to wait, without waiting for the
  // task to unwind) or lets its claim go.
  ~Entry();

  // True when the key's task was under way and this entry joined it; false when it holds the key's claim (or, settled
  // on a free key, nothing).
  bool joined() const { return joined_; }
  // True while this entry holds the key's claim.
  bool holds_claim() const { return static_cast<bool>(claim_); }
  // True once this entry has waited on a task of the key: joined one, or ran one (a claimant left a note runs none).
  bool waited_on_task() const { return waited_on_task_; }
  // Lets the key's claim go, when this entry holds it and will run no task.
  void release_claim();
  // Lets uses of the key be counted despite this entry's claim while the returned guard lives: the claimant only
  // waits meanwhile (for an engine's lock, say) and acts on nothing; it looks at the uses again once it is done.
  [[nodiscard]] OpenClaim open_to_uses();
  // The newest note left for this caller since it entered the key and not revoked, if any: in its words for a task's
  // waiters once this entry has waited on a task of the key (joined one, or ran one).
  std::optional<std::string> note() const;
  // The tag of that note (empty: it has none); none when no note was left for this caller.
  std::optional<std::string> note_tag() const;
  // When the task this entry last waited on began, by the clock of the caller that ran it (`run_within`); none before
  // it has waited on one, or for a task handed over.
  std::optional<std::chrono::steady_clock::time_point> task_began() const { return task_began_; }

  // Waits for the joined task at most `limit` on `clock` (none: until it ends or the caller is cancelled). A caller
  // cancelled through asio leaves the task as at its limit, then gets operation_aborted.
  boost::asio::awaitable<FlightEnd> wait_within(std::shared_ptr<const Clock> clock,
                                                std::optional<std::chrono::nanoseconds> limit);
  // Runs `task` as the key's task on a strand of `executor`, lets the claim go (callers waiting for it join the
  // task) and waits for it as `wait_within` does. The limit counts from before the task starts. A claimant that was
  // left a note runs nothing: the answer is `finished` at once, and the note tells why.
  boost::asio::awaitable<FlightEnd> run_within(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                               std::shared_ptr<const Clock> clock,
                                               std::optional<std::chrono::nanoseconds> limit);
  // Runs `task` as the key's task on a strand of `executor` and lets the claim go, as `run_within` does, handing the
  // task over to the entry returned: its one waiter, which sees it through within a bound of its own (`wait_within`).
  // This entry only watches it from then on (`watch_within`): neither its wait nor its caller's cancellation leaves
  // or drops the task. None, and nothing run, when a note was left for this caller.
  std::optional<Entry> hand_over(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  // Waits at most `limit` on `clock` for the task this entry handed over to end: true when it did (at once when it
  // already has, or when none was handed over). Throws operation_aborted when cancelled through asio.
  boost::asio::awaitable<bool> watch_within(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds limit);

 private:
  friend class SharedFlights;
  Entry(std::shared_ptr<detail::FlightsState> state, std::string key, std::shared_ptr<detail::Presence> presence);
  // Lists `task` as the key's task, with this entry as its one waiter, unless a note was left for this caller (none
  // then: nothing runs).
  std::shared_ptr<detail::Flight> list_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                            std::optional<std::chrono::steady_clock::time_point> began);
  // Stops counting this entry among the task's waiters; true when it was the last.
  bool leave();
  boost::asio::awaitable<FlightEnd> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               std::shared_ptr<const Clock> clock);

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
  std::shared_ptr<detail::Presence> presence_;          // registered at the key while the entry lives
  std::shared_ptr<detail::Flight> flight_;              // the task waited on, while this entry counts among its waiters
  std::shared_ptr<detail::DroppableTask> handed_over_;  // the task this entry handed over and watches
  detail::HeldClaim claim_;
  std::optional<std::chrono::steady_clock::time_point> task_began_;
  bool joined_ = false;
  bool waited_on_task_ = false;
};

// A caller registered at a key that neither waits on its task nor holds its claim, until destroyed.
class SharedFlights::Attendance {
 public:
  Attendance(Attendance&& other) noexcept;
  Attendance& operator=(Attendance&& other) noexcept;
  Attendance(const Attendance&) = delete;
  Attendance& operator=(const Attendance&) = delete;
  ~Attendance();

  // The newest note left for this caller since it began attending the key and not revoked, if any.
  std::optional<std::string> note() const;
  // The same in its words for a caller whose reply from what runs it cut off midway.
  std::optional<std::string> note_to_cut_reply() const;

 private:
  friend class SharedFlights;
  Attendance(std::shared_ptr<detail::FlightsState> state, std::string key, std::shared_ptr<detail::Presence> presence,
             bool pending = false);
  void end();

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
  std::shared_ptr<detail::Presence> presence_;
  bool pending_ = false;  // counted among the key's pending arrivals
};

// A caller's arrival at a key (`SharedFlights::arrive`).
struct SharedFlights::Arrival {
  // The caller at the key from its arrival on, its arrival pending while it lives: it reads every note left on the key
  // since then, and none that stood there already.
  Attendance since;
  // The key's task under way that the caller joined; none when no task was under way or a note stood on the key.
  std::optional<Entry> joined;
  // A note stood on the key: it was being stopped when the caller arrived.
  bool after_notes = false;
  // What another caller's claim on the key was taken for, when one held it under a name.
  std::optional<std::string> holder;
};

// A note standing on a key, until destroyed or revoked.
class SharedFlights::StandingNote {
 public:
  StandingNote(StandingNote&& other) noexcept;
  StandingNote& operator=(StandingNote&&) = delete;
  StandingNote(const StandingNote&) = delete;
  StandingNote& operator=(const StandingNote&) = delete;
  ~StandingNote();

  // Decides the note unless it was revoked: true when it stands decided from now on, false when it was revoked.
  bool decide();

 private:
  friend class SharedFlights;
  StandingNote(std::shared_ptr<detail::FlightsState> state, std::string key, std::uint64_t id);

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
  std::uint64_t id_ = 0;
};

// A claim open to uses, until destroyed.
class SharedFlights::OpenClaim {
 public:
  OpenClaim(OpenClaim&& other) noexcept;
  OpenClaim& operator=(OpenClaim&&) = delete;
  OpenClaim(const OpenClaim&) = delete;
  OpenClaim& operator=(const OpenClaim&) = delete;
  ~OpenClaim();

 private:
  friend class SharedFlights::Entry;
  OpenClaim(std::shared_ptr<detail::FlightsState> state, std::string key);

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
};

// One counted use of a key, until destroyed.
class SharedFlights::Use {
 public:
  Use(Use&& other) noexcept;
  Use& operator=(Use&& other) noexcept;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use();

 private:
  friend class SharedFlights;
  Use(std::shared_ptr<detail::FlightsState> state, std::string key);
  void end();

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
};

}  // namespace zv::async
