/*
 * Turns the outcome of a stop into a log line: the step selects one of the engine's wordings,
 * which is then filled with the model id and the confirmation limit.
 */
#include "engine/instance_table.hpp"

namespace zv::engine {

namespace {

// How long a stop waits for a killed engine's exit, as the texts name it.
constexpr int kStopConfirmSecs = 10;

std::string_view text_of(StopStep step, const StopTexts& texts) {
  switch (step) {
    case StopStep::never_started: return texts.never_started;
    case StopStep::stopped: return texts.stopped;
    case StopStep::kill_unconfirmed: return texts.kill_unconfirmed;
    case StopStep::adopted_stopped: return texts.adopted_stopped;
    case StopStep::adopted_kill_unconfirmed: return texts.adopted_kill_unconfirmed;
    case StopStep::nothing_running: break;
  }
  return texts.nothing_running;
}

}  // namespace

StopLine stop_step_line(StopStep step, const StopTexts& texts, const std::string& model_id) {
  const bool unconfirmed = step == StopStep::kill_unconfirmed || step == StopStep::adopted_kill_unconfirmed;
  // The format is chosen at run time, hence fmt::runtime; a wording without a second "{}" still
  // formats, since fmt ignores surplus arguments.
  return {unconfirmed ? "error" : "info", fmt::format(fmt::runtime(text_of(step, texts)), model_id, kStopConfirmSecs)};
}

}  // namespace zv::engine
