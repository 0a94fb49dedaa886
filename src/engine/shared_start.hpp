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

// The caller's place at the model's start: `joined` when it already joined the start under way, else entered,
// waiting for another caller's claim until `deadline`; none when the deadline came first.
boost::asio::awaitable<std::optional<async::SharedFlights::Entry>> enter_unless_joined(
    async::SharedFlights& starts, std::string model_id, std::optional<async::SharedFlights::Entry> joined,
    std::shared_ptr<const Clock> clock, async::SharedFlights::Deadline deadline);

// What a Load that joined the model's start under way is told: a context override it asked for is ignored.
std::string joined_start_note(std::string_view display_name, std::optional<std::uint64_t> context_override);

// Awaits `start`, keeping `holds` until it has ended or been dropped.
boost::asio::awaitable<void> start_keeping(boost::asio::awaitable<void> start, StartHolds holds);

// The Live Log line of a start that its last caller gave up on at `limit_secs`, before the stop that clears it.
std::string half_started_stop_line(std::string_view name, std::uint64_t limit_secs);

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
// stopped). What `EngineRuntime::stop` answers.
boost::asio::awaitable<bool> stop_on_purpose(context::AppCtx& ctx, EngineRuntime& runtime, std::string model_id,
                                             std::string note);

// What the callers waiting on a model's start are told when the model is stopped as it loads (the note left on the
// start): by the user's Stop, or by a Vadud1 switch to another pick.
std::string stopped_while_loading_note(std::string_view display_label);
std::string switched_away_while_loading_note(std::string_view display_label, std::string_view new_pick_label);
std::string disabled_while_loading_note(std::string_view display_label);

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
