/*
 * Lets loads of one model share a start, lets a deliberate stop call them off, and words what the
 * user is told about it. enter_for_load waits out earlier stops and returns a place in the model's
 * start, or an empty place when the time ran out or a later stop came first. stop_on_purpose works
 * from the other side: it puts up a note, waits until the model has no start task, then stops the
 * engine. Both go through SharedFlights, whose notes carry separate wording for a request caught
 * while loading, before its answer or during it.
 */
#include "engine/shared_start.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/engine_runtime.hpp"
#include "engine/readiness.hpp"

namespace zv::engine {

// Once the entry reports its task as waited on, no note calls the load off any more. Before that,
// a note since the load arrived or one on its entry is enough. With an empty place only the first
// kind counts, which separates a load called off from one that merely ran out of time.
bool LoadPlace::called_off() const {
  if (entry_ && entry_->waited_on_task()) return false;
  return since_.note().has_value() || (entry_ && entry_->note().has_value());
}

// A stop first waits for a start under way, so the bound covers the longest start plus the stop
// itself. A start limit of 60 s gives 180 s (the readiness default) plus kStopEndsWithin; one of
// 300 s gives 300 s plus it.
std::chrono::nanoseconds stop_wait_bound(std::chrono::nanoseconds start_limit) {
  return std::max(start_limit, std::chrono::nanoseconds(ReadinessTiming{}.limit)) + kStopEndsWithin;
}

boost::asio::awaitable<LoadPlace> enter_for_load(async::SharedFlights& starts, std::string model_id,
                                                 LoadArrival arrival, std::shared_ptr<const Clock> clock,
                                                 std::chrono::nanoseconds wait_bound) {
  // A load that joined a start on arrival already has its place, so it skips both waits and the
  // check for a later stop; called_off() still sees the notes through `since`.
  if (arrival.joined) co_return LoadPlace(std::move(arrival.joined), std::move(arrival.since));
  // One deadline covers both waits below, so together they stay within `wait_bound` rather than
  // each getting the full time.
  const auto deadline = clock->now_monotonic() + wait_bound;
  // Stops already standing when the load arrived don't cancel it: it waits for their notes to be
  // taken back, and gives up with an empty place if that takes too long.
  if (arrival.after_notes) {
    auto stopping = starts.until_notes_taken_back(model_id, clock, deadline);
    if (!co_await std::move(stopping)) co_return LoadPlace(std::nullopt, std::move(arrival.since));
  }
  // Called off already by a stop that came after it: the model is not entered, nor a start of it joined.
  if (arrival.since.note()) co_return LoadPlace(std::nullopt, std::move(arrival.since));
  // `model_id` and `clock` are moved here because this is their last use; the wait above still
  // needed its own copies.
  auto entering = starts.enter(std::move(model_id), std::move(clock), deadline);
  auto entered = co_await std::move(entering);
  co_return LoadPlace(std::move(entered), std::move(arrival.since));
}

std::string load_called_off_text(std::string_view model_id) {
  return fmt::format(
      "Start requested for '{}' was called off \u2014 the model was stopped on purpose (a Stop, a Disable or a Vadud1 "
      "switch away from it) right after this Load was sent. Load it again to bring it up.",
      model_id);
}

std::string switch_called_off_text(std::string_view display_label) {
  return fmt::format(
      "The switch to '{}' was called off \u2014 the model was stopped on purpose (a Stop, a Disable or a Vadud1 "
      "switch away from it) right after the switch was sent. Switch to it again to bring it up.",
      display_label);
}

// The tag chooses the wording. A disabled model must be enabled before switching again, so it gets
// its own text; a panel stop names the panel, and any other tag reads "on purpose".
std::string switch_cut_off_text(std::string_view display_label, std::string_view note_tag) {
  if (note_tag == kDisabledNoteTag) {
    return fmt::format(
        "The switch to '{0}' was cut off \u2014 '{0}' was disabled from the Local Models panel while it was loading "
        "for the switch. Enable it there, then switch to it again.",
        display_label);
  }
  const std::string_view how = note_tag == kStoppedNoteTag ? "from the Local Models panel" : "on purpose";
  // The arguments are numbered because the label appears twice: {0} is the label and {1} is `how`.
  return fmt::format(
      "The switch to '{0}' was cut off \u2014 '{0}' was stopped {1} while it was loading for the switch. Switch to "
      "it again to bring it up.",
      display_label, how);
}

// Reports the limit that was set, not a measured time, and sends the user to the panel because the
// model's real status may differ by then.
std::string switch_not_loaded_within_text(std::string_view display_label, std::uint64_t limit_secs) {
  return fmt::format(
      "'{}' didn't finish loading within {}s \u2014 check the Local Models panel for its real status, then switch "
      "to it again once it's ready.",
      display_label, limit_secs);
}

// The wait is cut to whole seconds, so 200.9 s reads as 200s.
std::string load_gave_up_waiting_text(std::string_view model_id, std::chrono::nanoseconds waited) {
  return fmt::format(
      "Start requested for '{}' gave up after waiting {}s for an earlier stop of the model, or another start of it "
      "being decided, to end \u2014 nothing was started. Check the Local Models panel, then load it again.",
      model_id, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

std::string switch_gave_up_waiting_text(std::string_view display_label, std::chrono::nanoseconds waited) {
  return fmt::format(
      "The switch to '{}' gave up after waiting {}s for an earlier stop of the model, or another start of it "
      "being decided, to end \u2014 nothing was started. Check the Local Models panel, then switch to it again.",
      display_label, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

// Whole seconds since the start's task began, or `otherwise` when it has no begin time. A negative
// span is raised to zero first: cast to unsigned, -1 s would read as 18446744073709551615. A start
// that ran 59.9 s gives 59.
std::uint64_t start_ran_secs(const Clock& clock, const async::SharedFlights::Entry& place, std::uint64_t otherwise) {
  const auto began = place.task_began();
  if (!began) return otherwise;
  const auto ran = std::max(clock.now_monotonic() - *began, std::chrono::steady_clock::duration::zero());
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count());
}

// The longer text is used only when this Load asked for a context size, since joining a start
// under way means that request has no effect.
std::string joined_start_note(std::string_view display_name, std::optional<std::uint64_t> context_override) {
  if (!context_override) return fmt::format("'{}' was already loading, so this Load joined that start.", display_name);
  return fmt::format(
      "'{}' was already loading, so this Load joined that start: the context of {} tokens is ignored and the model "
      "comes up as that start began. Stop it once it's up and load it again to use that context.",
      display_name, *context_override);
}

// `holds` is a by-value parameter, so it lives in the coroutine's frame and is released only after
// `start` has ended, also when `start` throws. Taking it by reference would lose that guarantee.
boost::asio::awaitable<void> start_keeping(boost::asio::awaitable<void> start, StartHolds holds) {
  co_await std::move(start);
  (void)holds;
}

// Takes the time the attempt ran, unlike not_loaded_within_text, which quotes the limit.
std::string half_started_stop_line(std::string_view name, std::uint64_t ran_secs) {
  return fmt::format(
      "'{}' didn't finish loading within {}s \u2014 stopping the half-started attempt so it doesn't "
      "stay wedged",
      name, ran_secs);
}

std::string not_loaded_within_text(std::string_view name, std::uint64_t limit_secs) {
  return fmt::format(
      "'{}' didn't finish loading within {}s \u2014 check the Local Models panel for its real status and try again "
      "once it's ready.",
      name, limit_secs);
}

std::string not_set_up_load_text() { return "This model isn't set up \u2014 run Set up first."; }

// Takes two names: `name` says what is missing, while `display_label` says which model to run Set
// up for.
std::string not_downloaded_text(std::string_view name, std::string_view display_label) {
  return fmt::format(
      "'{}' isn't downloaded yet \u2014 run Set up for {} from the Local Models panel first, then try again.", name,
      display_label);
}

std::string failed_to_load_text(std::string_view name) {
  return fmt::format("'{}' failed to load \u2014 check the Local Models panel for the real error.", name);
}

// The order matters. The note goes up first, so loads waiting on this model can see the stop; then
// the start under way is waited out, so runtime.stop doesn't run alongside it. The result is that
// of runtime.stop.
boost::asio::awaitable<bool> stop_on_purpose(context::AppCtx& ctx, EngineRuntime& runtime, std::string model_id,
                                             async::SharedFlights::Note note) {
  // Held in a local until the coroutine ends, so the note stays up through both the wait and the
  // stop. Dropping the return value would end it at this statement.
  const auto standing = runtime.starts().stand_note(model_id, std::move(note));
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto started = runtime.starts().until_no_task(model_id);
  co_await std::move(started);
  auto stopping = runtime.stop(ctx, std::move(model_id));
  co_return co_await std::move(stopping);
}

// The fields go by how far the request had got: loading, not yet answering, answering. The tag
// comes last and is what switch_cut_off_text compares.
async::SharedFlights::Note stopped_note(std::string_view display_label) {
  return {stopped_while_loading_note(display_label), stopped_before_answering_note(display_label),
          stopped_while_answering_note(display_label), std::string(kStoppedNoteTag)};
}

// Gives no tag, as switch_cut_off_text has no wording of its own for a switch away.
async::SharedFlights::Note switched_away_note(std::string_view display_label, std::string_view new_pick_label) {
  return {switched_away_while_loading_note(display_label, new_pick_label),
          switched_away_before_answering_note(display_label, new_pick_label),
          switched_away_while_answering_note(display_label, new_pick_label)};
}

async::SharedFlights::Note disabled_note(std::string_view display_label) {
  return {disabled_while_loading_note(display_label), disabled_before_answering_note(display_label),
          disabled_while_answering_note(display_label), std::string(kDisabledNoteTag)};
}

// Loading again is the remedy after a panel stop; the disabled notes ask for the model to be
// enabled instead.
std::string stopped_while_loading_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was stopped from the Local Models panel while it was loading for this request \u2014 load it again, "
      "then retry.",
      display_label);
}

// Both labels appear twice, hence the numbered arguments. With 'A' stopped in favour of 'B', the
// user may retry through Vadud1 once 'B' is loaded, or load 'A' again.
std::string switched_away_while_loading_note(std::string_view display_label, std::string_view new_pick_label) {
  return fmt::format(
      "'{0}' was stopped while it was loading for this request: Vadud1 switched from it to '{1}'. Retry through "
      "Vadud1 once '{1}' is loaded, or load '{0}' from the Local Models panel.",
      display_label, new_pick_label);
}

std::string disabled_while_loading_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was disabled from the Local Models panel while it was loading for this request \u2014 enable it there, "
      "then retry.",
      display_label);
}

// For a request whose model had no chance to answer, so unlike the "while answering" note it
// mentions no cut-off reply.
std::string stopped_before_answering_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was stopped from the Local Models panel before it could answer this request \u2014 load it again, then "
      "retry.",
      display_label);
}

std::string switched_away_before_answering_note(std::string_view display_label, std::string_view new_pick_label) {
  return fmt::format(
      "'{0}' was stopped before it could answer this request: Vadud1 switched from it to '{1}'. Retry through Vadud1 "
      "once '{1}' is loaded, or load '{0}' from the Local Models panel.",
      display_label, new_pick_label);
}

std::string disabled_before_answering_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was disabled from the Local Models panel before it could answer this request \u2014 enable it there, "
      "then retry.",
      display_label);
}

// Says outright that the reply was cut off, because the client may already hold the first part of
// it.
std::string stopped_while_answering_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was stopped from the Local Models panel while it was answering this request, so its reply was cut off "
      "\u2014 load it again, then retry.",
      display_label);
}

std::string switched_away_while_answering_note(std::string_view display_label, std::string_view new_pick_label) {
  return fmt::format(
      "'{0}' was stopped while it was answering this request, so its reply was cut off: Vadud1 switched from it to "
      "'{1}'. Retry through Vadud1 once '{1}' is loaded, or load '{0}' from the Local Models panel.",
      display_label, new_pick_label);
}

std::string disabled_while_answering_note(std::string_view display_label) {
  return fmt::format(
      "'{}' was disabled from the Local Models panel while it was answering this request, so its reply was cut off "
      "\u2014 enable it there, then retry.",
      display_label);
}

// For a request that names the model, so the text repeats that name; the load, Set up and Delete
// texts below say "This model" instead.
std::string being_deleted_request_text(std::string_view name, std::string_view display_label) {
  return fmt::format(
      "'{}' is being deleted from the Local Models panel \u2014 run Set up for {} there once the Delete has "
      "finished, then try again.",
      name, display_label);
}

std::string being_deleted_load_text() {
  return "This model's files are being deleted \u2014 run Set up again once the Delete has finished, then load it.";
}

std::string being_deleted_setup_text() {
  return "This model's files are being deleted \u2014 wait for the Delete to finish, then run Set up.";
}

// Asks only for patience: the Delete under way already does what the second one wanted.
std::string being_deleted_delete_text() {
  return "This model's files are already being deleted \u2014 wait for that Delete to finish.";
}

// A Delete shows up as the holder of the model's place in `starts`, the same object that loads
// enter through. The answer describes this moment only and reserves nothing.
bool being_deleted(const async::SharedFlights& starts, const std::string& model_id) {
  return starts.holder(model_id) == kDeleteHolder;
}

}  // namespace zv::engine
