#pragma once
// A model's start as everyone who asks for it shares it: the request that auto-loads it, the dashboard's Load, a
// Vadud1 switch, the engine's own restarts. Each engine keeps the starts under way in one `async::SharedFlights`
// keyed by model id (`EngineRuntime::starts`, the managers' `starts`). A caller enters the model: when its start is
// under way it joins it and waits within its own bound, reserving, evicting and locking nothing a second time;
// otherwise it holds the model's claim while it decides (memory admission, the engine's one-load-at-a-time lock) and
// runs the start, which keeps what the load holds until it ends. The start is dropped only when the last caller
// waiting on it leaves; that caller stops what the start left before it lets the model go, so that its stop never
// reaches a start that began after the drop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/admission_permit.hpp"
#include "async/async_mutex.hpp"
#include "async/shared_flights.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine {

class EngineRuntime;

// How a caller's wait for a model's start ended: finished, left to the callers still waiting, or dropped.
using StartWait = async::FlightEnd;

// What a start keeps until it ends, whichever of its callers still waits for it: the memory reservation of its load
// and the lock that keeps the engine's loads one at a time.
struct StartHolds {
  async::ScopedRelease reservation;
  async::AsyncMutex::Guard engine_lock;
};

// Where a dashboard Load or a Vadud1 switch meets the model's starts: it arrives when its route answers
// (`SharedFlights::arrive`), joining the start under way at once (its reply says so), unless a stop of the model is
// under way (its note stands): sent then, it starts the model once that stop has ended, rather than joining the start
// the stop is about to end or coming to nothing under its note. A stop of the model on purpose that comes after it, at
// any moment before a start of its own has begun, calls it off.
using LoadArrival = async::SharedFlights::Arrival;

// The place of a Load (or a switch) at its model's start, from its arrival on.
class LoadPlace {
 public:
  LoadPlace(std::optional<async::SharedFlights::Entry> entry, async::SharedFlights::Attendance since)
      : entry_(std::move(entry)), since_(std::move(since)) {}

  // False when the Load gave up waiting for the stops it came after, or for another caller's claim.
  bool entered() const { return entry_.has_value(); }
  async::SharedFlights::Entry& entry() { return *entry_; }
  // True when the model was stopped on purpose since the Load arrived, before a start had begun for it (one it ran or
  // joined): it starts nothing.
  bool called_off() const;

 private:
  std::optional<async::SharedFlights::Entry> entry_;
  async::SharedFlights::Attendance since_;
};

// How long a Load or a Vadud1 switch waits for the stops of its model it came after, and then for another caller's
// claim on the model, before it gives up. A stop waits for the start under way, which ends within the longer of
// `start_limit` (the auto-load wait, which bounds the MLX starts and the clients' auto-loads) and the engine's
// readiness limit (which bounds a GGUF start of its own), and then ends the engine within `kStopEndsWithin`. The wait
// is not charged to the start the Load runs or joins once it has entered: that start gets its own full bound.
inline constexpr std::chrono::seconds kStopEndsWithin{60};
std::chrono::nanoseconds stop_wait_bound(std::chrono::nanoseconds start_limit);

// The Load's place at the model's start: the start it joined on arrival, or the model entered once the stops it came
// after have ended, waiting for them and for another caller's claim at most `wait_bound` (`stop_wait_bound`).
boost::asio::awaitable<LoadPlace> enter_for_load(async::SharedFlights& starts, std::string model_id,
                                                 LoadArrival arrival, std::shared_ptr<const Clock> clock,
                                                 std::chrono::nanoseconds wait_bound);

// The Live Log line of a Load, and the last switch error of a Vadud1 switch, that gave up after waiting `waited`
// for an earlier stop of the model (or another caller's claim on it), before any start of its own.
std::string load_gave_up_waiting_text(std::string_view model_id, std::chrono::nanoseconds waited);
std::string switch_gave_up_waiting_text(std::string_view display_label, std::chrono::nanoseconds waited);

// Whole seconds the start that `place` last waited on has run by `clock`; `otherwise` when its beginning is unknown.
std::uint64_t start_ran_secs(const Clock& clock, const async::SharedFlights::Entry& place, std::uint64_t otherwise);

// The Live Log line of a Load that a stop of the model on purpose came after, before the Load's start began.
std::string load_called_off_text(std::string_view model_id);
// The last switch error of a Vadud1 switch that a stop of its pick's model on purpose came after, before its start.
std::string switch_called_off_text(std::string_view display_label);
// The last switch error of a Vadud1 switch whose start a stop of its pick's model on purpose cut off, naming the
// action by the tag of the note it left (a Stop, a Disable; any other by what it did).
std::string switch_cut_off_text(std::string_view display_label, std::string_view note_tag);
// The last switch error of a Vadud1 switch that gave up at its bound of `limit_secs`, whether its start goes on for
// the others that wait for it or was stopped (the Live Log says which).
std::string switch_not_loaded_within_text(std::string_view display_label, std::uint64_t limit_secs);

// What a Load that joined the model's start under way is told: a context override it asked for is ignored.
std::string joined_start_note(std::string_view display_name, std::optional<std::uint64_t> context_override);

// Awaits `start`, keeping `holds` until it has ended or been dropped.
boost::asio::awaitable<void> start_keeping(boost::asio::awaitable<void> start, StartHolds holds);

// The Live Log line of a start that its last caller gave up on once it had run `ran_secs`, before the stop that
// clears it.
std::string half_started_stop_line(std::string_view name, std::uint64_t ran_secs);

// What a client waiting for its model to come up is told at its bound, whether the start goes on for others or was
// stopped (the Live Log says which).
std::string not_loaded_within_text(std::string_view name, std::uint64_t limit_secs);
// What a Load of a model without its files set up is refused with.
std::string not_set_up_load_text();
// What a client is told when the model it asks for has no files set up.
std::string not_downloaded_text(std::string_view name, std::string_view display_label);
// What a client is told when the start it waited for ended without the model running and with no error of its own.
std::string failed_to_load_text(std::string_view name);

// Stops the model on purpose (the user's Stop, a Vadud1 switch away from it): `note` stands for every caller at the
// model until the stop has ended, so that each one that waits for it or arrives meanwhile is told why and none is
// sent to the engine being stopped; a start of it under way ends first (it stores what it brought up, which is then
// stopped). A request already sent on to the engine, or queued for it, is told the note too when the stop cuts it
// off. What `EngineRuntime::stop` answers.
boost::asio::awaitable<bool> stop_on_purpose(context::AppCtx& ctx, EngineRuntime& runtime, std::string model_id,
                                             async::SharedFlights::Note note);

// What the callers of a model are told when it is stopped on purpose: by the user's Stop, by a Vadud1 switch to
// another pick, or because its alias was disabled. Those that waited for it to start are told it was stopped as it
// loaded; a request whose streamed reply it cut off midway that it was stopped while it answered; the others (a
// request at the running model, queued for it or being served) that it was stopped before it could answer.
async::SharedFlights::Note stopped_note(std::string_view display_label);
async::SharedFlights::Note switched_away_note(std::string_view display_label, std::string_view new_pick_label);
async::SharedFlights::Note disabled_note(std::string_view display_label);
// The tag of a Stop's notes, and that of a Disable's, which an Enable of the alias revokes while they are not decided
// yet.
inline constexpr std::string_view kStoppedNoteTag = "stop";
inline constexpr std::string_view kDisabledNoteTag = "disable";
std::string stopped_while_loading_note(std::string_view display_label);
std::string switched_away_while_loading_note(std::string_view display_label, std::string_view new_pick_label);
std::string disabled_while_loading_note(std::string_view display_label);
std::string stopped_before_answering_note(std::string_view display_label);
std::string switched_away_before_answering_note(std::string_view display_label, std::string_view new_pick_label);
std::string disabled_before_answering_note(std::string_view display_label);
std::string stopped_while_answering_note(std::string_view display_label);
std::string switched_away_while_answering_note(std::string_view display_label, std::string_view new_pick_label);
std::string disabled_while_answering_note(std::string_view display_label);

// The holder name of the claim a Delete takes on a model while it removes the model's files, and what a request, a
// Load, a Set up and another Delete are told meanwhile.
inline constexpr std::string_view kDeleteHolder = "delete";
std::string being_deleted_request_text(std::string_view name, std::string_view display_label);
std::string being_deleted_load_text();
std::string being_deleted_setup_text();
std::string being_deleted_delete_text();
// True while a Delete of the model holds the model's claim.
bool being_deleted(const async::SharedFlights& starts, const std::string& model_id);

}  // namespace zv::engine
