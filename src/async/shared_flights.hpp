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
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/keyed_locks.hpp"
#include "util/clock.hpp"

namespace zv::async {

namespace detail {
struct FlightsState;
struct Flight;
}  // namespace detail

// How one caller's wait for a shared task ended.
enum class FlightEnd {
  finished,  // the task ended while the caller waited
  left,      // the caller stopped waiting; others still wait on the task, which goes on
  dropped,   // the caller was the last to stop waiting: the task was dropped and has unwound, and the caller's
             // entry holds the key's claim
};

class SharedFlights {
 public:
  class Entry;

  SharedFlights();
  ~SharedFlights();
  SharedFlights(const SharedFlights&) = delete;
  SharedFlights& operator=(const SharedFlights&) = delete;

  // Joins the key's task under way, or claims the key when none is (waiting first while another caller holds the
  // claim). Throws operation_aborted when the caller is cancelled through asio while it waits for a claim.
  boost::asio::awaitable<Entry> enter(std::string key);
  // Claims the key at once when it is free (no task under way, no claim held); none otherwise.
  std::optional<Entry> try_claim(const std::string& key);
  // Joins the key's task under way at once, as `enter` joins it; none when no task is under way.
  std::optional<Entry> try_join(const std::string& key);
  // True from the moment a caller claims the key until its task has ended: a task of the key has begun.
  bool busy(const std::string& key) const;
  // How many callers wait on the key's task under way (0: none is under way).
  std::size_t waiters(const std::string& key) const;
  // How many callers wait for the key's claim.
  std::size_t entering(const std::string& key) const;
  // Leaves a note for the callers of the key's task under way, each of which reads it once its wait has ended
  // (why the task came to nothing for them: the model it starts is being stopped). False when none is under way.
  bool leave_note(const std::string& key, std::string note);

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

  // True when the key's task was under way and this entry joined it; false when it holds the key's claim.
  bool joined() const { return joined_; }
  // Lets the key's claim go, when this entry holds it and will run no task.
  void release_claim() { claim_.unlock(); }
  // The note left for the task's callers, as it stood when this entry stopped waiting on the task.
  const std::optional<std::string>& note() const { return note_; }

  // Waits for the joined task at most `limit` on `clock` (none: until it ends or the caller is cancelled). A caller
  // cancelled through asio leaves the task as at its limit, then gets operation_aborted.
  boost::asio::awaitable<FlightEnd> wait_within(std::shared_ptr<const Clock> clock,
                                                std::optional<std::chrono::nanoseconds> limit);
  // Runs `task` as the key's task on a strand of `executor`, lets the claim go (callers waiting for it join the
  // task) and waits for it as `wait_within` does. The limit counts from before the task starts.
  boost::asio::awaitable<FlightEnd> run_within(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                               std::shared_ptr<const Clock> clock,
                                               std::optional<std::chrono::nanoseconds> limit);

 private:
  friend class SharedFlights;
  Entry(std::shared_ptr<detail::FlightsState> state, std::string key);
  // Stops counting this entry among the task's waiters; true when it was the last.
  bool leave();
  boost::asio::awaitable<FlightEnd> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               std::shared_ptr<const Clock> clock);

  std::shared_ptr<detail::FlightsState> state_;
  std::string key_;
  std::shared_ptr<detail::Flight> flight_;  // the task waited on, while this entry counts among its waiters
  KeyedAsyncLocks::Guard claim_;
  bool joined_ = false;
  std::optional<std::string> note_;
};

}  // namespace zv::async
