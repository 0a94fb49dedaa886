/*
 * Builds the sentences that report a calibration run, from its start through measured, failed or
 * skipped points to the fate of its record. The functions keep no state and write nothing
 * themselves: they format their arguments and return a new string, which the caller has to log or
 * store. Several sentences state the outcome of a rule in the calibration plan, such as a skipped
 * point, an added edge point or a discarded record. When one of those rules changes, its sentence
 * here has to change with it, since nothing ties the two together.
 */
#include "calibration/calibration_lines.hpp"

#include <fmt/format.h>

namespace zv::calibration::run_lines {

namespace {

// Shared by both engines so that the warning about competing traffic stays the same; the caller
// supplies only the noun phrase that follows "several".
std::string started(std::string_view display, std::string_view requests) {
  return fmt::format(
      "Starting real latency calibration for {} — this dispatches several {} directly at the model and will "
      "contend with any concurrent real inference traffic; best run when idle",
      display, requests);
}

}  // namespace

std::string llama_started(std::string_view display) { return started(display, "real requests"); }
std::string mlx_started(std::string_view display) { return started(display, "real, minutes-long requests"); }

// Times have one decimal here and two in the llama.cpp line, so a prefill of 0.04 s would read as
// 0.0s in this one.
std::string mlx_point_measured(std::uint64_t target, const ProbeTimings& t) {
  std::string decode;
  // The decode part brings its own leading comma. Without a decode the string stays empty and the
  // last placeholder vanishes, leaving a complete sentence.
  if (t.decode) {
    decode = fmt::format(", decode {} tokens in {:.1f}s ({:.1f} tok/s)", t.decode->generated_tokens,
                         t.decode->elapsed_s, t.decode->rate_tok_s);
  }
  return fmt::format(
      "calibration point ~{} tokens: real prompt_tokens={} cached_tokens={} prefill={:.1f}s ({:.1f} "
      "tok/s){}",
      target, t.prompt_tokens(), t.cached_tokens, t.prefill_s, t.prefill_rate, decode);
}

std::string llama_point_measured(std::uint64_t target, std::uint64_t real_ctx, const ProbeTimings& t) {
  std::string decode;
  if (t.decode) {
    decode = fmt::format(", decode {} tokens in {:.2f}s ({:.1f} tok/s)", t.decode->generated_tokens,
                         t.decode->elapsed_s, t.decode->rate_tok_s);
  }
  // Both counts become doubles before the division, because an integer division would give 0 for a
  // target below the context. For example, 8192 of 32768 gives 0.25 and prints as 25%.
  const double share = static_cast<double>(target) / static_cast<double>(real_ctx) * 100;
  return fmt::format(
      "calibration point ~{} tokens ({:.0f}% of the real {}-token per-slot ceiling): real prompt_tokens={} "
      "cached_tokens={} prefill={:.2f}s ({:.1f} tok/s){}",
      target, share, real_ctx, t.prompt_tokens(), t.cached_tokens, t.prefill_s, t.prefill_rate, decode);
}

// Matches the count that keep_point_samples leaves in its `short_decode` argument. Only the decode
// is dropped: the prefill sample of the same point is judged separately and may still count.
std::string short_decode(std::uint64_t target, std::uint64_t generated) {
  return fmt::format(
      "decode sample at ~{} tokens generated only {} token(s) — too short to describe a real generation rate, so it "
      "is not counted toward this model's decode figure",
      target, generated);
}

// For a failure that came early enough for the run to go on. When failed_point_ends_run is true,
// point_out_of_time is the fitting text, since this one promises that the remaining points follow.
std::string point_failed(std::uint64_t target, std::string_view error) {
  return fmt::format("calibration point ~{} tokens failed: {} — continuing with the remaining point(s)", target, error);
}

// The wording relies on the ladder being ascending: only then are all the remaining points larger
// than the one that ran out of time.
std::string point_out_of_time(std::uint64_t target, double elapsed_secs, std::size_t samples_so_far) {
  return fmt::format(
      "calibration point ~{} tokens ran out of time after {:.0f}s — stopping here rather than trying the larger "
      "remaining point(s), which are strictly slower and cannot finish either. Keeping the {} point(s) already "
      "measured.",
      target, elapsed_secs, samples_so_far);
}

// Expects an edge returned by edge_extension, which has filled in `predicted_secs`; a default
// EdgePoint would read as 0 tokens and 0 s.
std::string ladder_extended(const EdgePoint& edge, std::size_t samples_so_far) {
  return fmt::format(
      "extending the ladder to the ~{}-token edge ({}% of real context) — the {} point(s) already measured predict "
      "about {:.0f}s, which fits the remaining budget",
      edge.tokens, edge.share_percent, samples_so_far, edge.predicted_secs);
}

// `index` is printed as given, without adding one. A zero-based index of the next point therefore
// reads as the number of points already passed: index 3 of 7 gives "3/7".
std::string stopped_by_user(std::size_t index, std::size_t ladder_length) {
  return fmt::format(
      "calibration stopped by the user after {}/{} real points — keeping whatever complete points were measured", index,
      ladder_length);
}

// The minutes come from the engine's own limits, so the text follows a changed budget: 1200 s
// prints as 20 and 2100 s as 35. A budget that is not a whole number of minutes is cut down, not
// rounded.
std::string budget_exceeded(const RunLimits& limits, std::size_t index, std::size_t ladder_length) {
  return fmt::format(
      "calibration's overall {}-minute time budget was exceeded after {}/{} real points — stopping here with partial "
      "data rather than running unbounded",
      limits.budget_minutes(), index, ladder_length);
}

// `predicted_secs` is the value returned by unaffordable_prediction. The limit printed is the
// probe limit, while that test uses the higher skip limit: with 300 s and 330 s, a prediction of
// 320 s is skipped only when less than 320 s is left.
std::string point_skipped(const RunLimits& limits, std::uint64_t target, std::size_t samples_so_far,
                          double predicted_secs, double remaining_secs) {
  return fmt::format(
      "skipping the ~{}-token point — the {} point(s) already measured predict about {:.0f}s for it, past what one "
      "probe ({}s) or the time left in this run ({:.0f}s) allows. Stopping here with real data rather than spending "
      "the budget to fail.",
      target, samples_so_far, predicted_secs, static_cast<int>(limits.probe_time_limit_secs), remaining_secs);
}

// Shows the state and both load numbers because either can explain the stop: a changed number
// means another load, while an equal number with a different state means that the server left
// Running.
std::string server_restarted(std::string_view model_id, std::size_t index, std::size_t ladder_length,
                             std::string_view state_name, std::uint64_t initial_generation,
                             std::uint64_t current_generation) {
  return fmt::format(
      "the model server for '{}' was restarted or stopped after {}/{} real points (state {}, load #{} -> #{}) — "
      "stopping with the points measured BEFORE it, rather than mixing in numbers from a different, freshly-cold "
      "residency",
      model_id, index, ladder_length, state_name, initial_generation, current_generation);
}

// Takes no ladder length, so unlike the neighbouring stop lines it gives a bare count and not a
// fraction.
std::string no_engine_port(std::string_view model_id, std::size_t index) {
  return fmt::format(
      "the model server for '{}' reports Running with no engine port after {} points — stopping with partial data",
      model_id, index);
}

// For a run that ended with too few points to fit a curve, so it says that the model is left
// uncalibrated; `failed` makes no statement about the model's state.
std::string stopped_early(std::string_view display, std::string_view reason) {
  return fmt::format(
      "Calibration for {} stopped before it had enough points to fit — left uncalibrated (last error seen: {})",
      display, reason);
}

std::string failed(std::string_view display, std::string_view reason) {
  return fmt::format("Calibration for {} failed: {}", display, reason);
}

// Concerns saving the evidence of a failure, a second error on top of the calibration's own.
// record_not_persisted is the counterpart for a run that did yield data.
std::string failure_not_persisted(std::string_view display, std::string_view error) {
  return fmt::format("failed to persist calibration failure evidence for {}: {}", display, error);
}

// The text for a run that keeps_new_record turned down. With 3 of 7 points against a stored 6 it
// reads "3/7 point(s)" and "existing 6-point calibration".
std::string record_discarded(std::string_view display, std::size_t n, std::uint64_t m, bool stopped_by_user,
                             std::size_t stored) {
  return fmt::format(
      "Calibration for {} ended early with {}/{} point(s){} — discarded rather than replace the existing {}-point "
      "calibration with a narrower one, which is still in effect",
      display, n, m, stopped_by_user ? " after you stopped it" : "", stored);
}

std::string no_decode_sample_reason() {
  return "no usable decode sample was measured (every generation was missing or too short), so there is no decode "
         "rate to store \u2014 a record claiming 0.0 tok/s decode would make this model's time-outs wrong; any "
         "earlier calibration stays in effect";
}

// The closing clause depends on whether an earlier record exists. `earlier_points` is dereferenced
// only in the branch where it holds a value, and the other branch is wrapped in std::string so
// that both have the same type.
std::string stopped_without_decode_sample(std::string_view display, std::optional<std::size_t> earlier_points) {
  return fmt::format(
      "Calibration for {} (stopped by you) ended before any usable decode sample was measured \u2014 not stored, "
      "since a record claiming 0.0 tok/s decode would make this model's time-outs wrong; {}",
      display,
      earlier_points ? fmt::format("the existing {}-point calibration is still in effect", *earlier_points)
                     : std::string("the model stays uncalibrated"));
}

std::string record_not_persisted(std::string_view display, std::string_view error) {
  return fmt::format("calibration for {} produced real data but failed to persist: {}", display, error);
}

std::string record_stored(std::string_view display, std::size_t n, std::uint64_t m, bool stopped_by_user) {
  // Fewer samples than planned makes the result partial, even when the user did not stop the run,
  // as when a point failed or was skipped. So 5 of 7 is partial and 7 of 7 complete.
  if (n < m) {
    return fmt::format(
        "Calibration for {}{} finished with PARTIAL data — {}/{} real prefill sample(s) collected and persisted (see "
        "any warnings above for why) — the resulting fit was measured over a narrower range than intended and may "
        "be less precise, especially near the top of the model's real context",
        display, stopped_by_user ? " (stopped by you)" : "", n, m);
  }
  // Reached when `n` is at least `m`. `stopped_by_user` is ignored here, because a run that has
  // all its points lost nothing by being stopped.
  return fmt::format("Calibration for {} complete — {}/{} real prefill sample(s) collected and persisted", display, n,
                     m);
}

std::string persist_error(std::string_view error) { return fmt::format("measured but failed to persist: {}", error); }

}  // namespace zv::calibration::run_lines
