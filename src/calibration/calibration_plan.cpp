/*
 * Holds the rules of a calibration run as functions without hidden state: what to probe, what to
 * skip, and what to keep. A run begins with a ladder of prompt sizes and builds a filler prompt
 * for each size. The engine's reply goes through read_probe_timings, and keep_point_samples then
 * adds the usable samples to the caller's vectors. Those prefill samples feed the power-law
 * prediction, which decides whether a later point is affordable and whether the llama.cpp ladder
 * gets an edge point. The predictions therefore need the samples of the smaller points first.
 */
#include "calibration/calibration_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::calibration {
namespace {

// The nonce stands near the start, so prompts with different nonces part ways before the filler
// and a prefix cache can reuse little of them. The counting task asks for a long reply, because a
// decode below SHORTEST_DECODE_TOKENS gives no sample. Any other brace added to this text would be
// parsed as a placeholder.
constexpr std::string_view LLAMA_FILLER_HEADER =
    "Zorvane llama.cpp calibration probe, nonce={}. The filler below exists only to occupy a real, specific amount "
    "of context for a real latency measurement — do not summarise or comment on it. Your reply IS the measurement: "
    "Zorvane times how fast you generate it, so a one-line answer measures nothing. Reply with the whole numbers "
    "counted upward from 1 to 200, separated by single spaces, and nothing else.\n";

// The number is padded to eight digits, so the lines keep one length up to number 99,999,999 while
// no two of them are equal.
constexpr std::string_view LLAMA_FILLER_LINE =
    "calibration filler line {:08} — the quick brown fox jumps over the lazy dog while Zorvane measures real "
    "llama.cpp prefill and decode latency at scale.\n";

constexpr std::string_view MLX_FILLER_HEADER =
    "Zorvane MLX calibration probe, nonce={}. The filler below exists only to occupy a real, specific amount of "
    "context for a real latency measurement — do not summarise or comment on it. Your reply IS the measurement: "
    "Zorvane times how fast you generate it, so a one-line answer measures nothing. Reply with the whole numbers "
    "counted upward from 1 to 200, separated by single spaces, and nothing else.\n";

constexpr std::string_view MLX_FILLER_LINE =
    "calibration filler line {:08} — the quick brown fox jumps over the lazy dog while Zorvane measures real "
    "prefill and decode latency at scale.\n";

// A missing key, a negative number, a fraction and a value of another type all give none, so
// callers cannot tell these cases apart.
std::optional<std::uint64_t> non_negative_integer(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The unsigned form is tried first, so that a count above the signed 64-bit maximum is not read
  // through the signed type.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The finite test is needed besides the comparison, since infinity is also greater than 0.
bool is_measured_time(double seconds) { return std::isfinite(seconds) && seconds > 0; }

// The sort has to come before std::unique, which removes only equal neighbours. Clamping and
// rounding can both produce duplicates and zeros.
void sort_distinct_non_zero(std::vector<std::uint64_t>& sizes) {
  std::erase(sizes, 0);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
}

}  // namespace

const FillerText LLAMA_FILLER{LLAMA_FILLER_HEADER, LLAMA_FILLER_LINE};
const FillerText MLX_FILLER{MLX_FILLER_HEADER, MLX_FILLER_LINE};

std::uint64_t round_tokens(double tokens) {
  if (std::isnan(tokens) || tokens <= 0) return 0;
  const double rounded = std::round(tokens);
  // The literal is 2^64, the first double that no longer fits. Casting it or anything larger would
  // be undefined behaviour, so the test must come before the cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// A context of 32768 gives 4096 and 12288 from the fixed sizes and 3277, 8192, 16384, 24576 and
// 29491 from the fractions: seven points once sorted. In a small context the fixed sizes are
// clamped and may coincide, leaving fewer points; a context of 0 gives an empty ladder.
std::vector<std::uint64_t> llama_calibration_ladder(std::uint64_t real_ctx) {
  std::vector<std::uint64_t> ladder;
  for (const std::uint64_t size : LADDER_FIXED_SIZES) ladder.push_back(std::min(size, real_ctx));
  for (const double fraction : LADDER_FRACTIONS)
    ladder.push_back(round_tokens(static_cast<double>(real_ctx) * fraction));
  sort_distinct_non_zero(ladder);
  return ladder;
}

// With a context of 32768, the sizes 45000, 50000 and 80000 all clamp to 32768 and merge, leaving
// 10000, 25000 and 32768.
std::vector<std::uint64_t> mlx_calibration_ladder(std::uint64_t context_length) {
  std::vector<std::uint64_t> ladder;
  for (const std::uint64_t size : MLX_LADDER_SIZES) ladder.push_back(std::min(size, context_length));
  sort_distinct_non_zero(ladder);
  return ladder;
}

// The size is counted in bytes, not characters: 4096 target tokens ask for 16384 bytes. The real
// token count depends on the tokenizer, so samples use the count the engine reports and not the
// target.
std::string synthetic_filler_prompt(const FillerText& filler, std::uint64_t target_tokens, std::string_view nonce) {
  const std::uint64_t wanted = target_tokens * FILLER_BYTES_PER_TOKEN;
  std::string text;
  text.reserve(wanted + 128);
  // The wording is chosen at run time, so fmt cannot check it while compiling. A header or line
  // whose placeholders do not match its argument would throw here.
  fmt::format_to(std::back_inserter(text), fmt::runtime(filler.header), nonce);
  // Whole lines are added, so the text may pass the wanted size by part of a line. If the header
  // alone is long enough, no line follows.
  for (std::uint64_t line = 0; text.size() < wanted; ++line) {
    fmt::format_to(std::back_inserter(text), fmt::runtime(filler.line), line);
  }
  return text;
}

// A power law has two parameters, so one sample cannot determine it.
std::optional<double> predicted_prefill_secs(const std::vector<PrefillSample>& samples, std::uint64_t tokens) {
  if (samples.size() < 2 || tokens == 0) return std::nullopt;
  const auto fit = fit_power_law(fit_points(samples));
  if (!fit.ok()) return std::nullopt;
  const double predicted = fit->predict(static_cast<double>(tokens));
  if (!std::isfinite(predicted) || !(predicted > 0)) return std::nullopt;
  return predicted;
}

std::optional<double> unaffordable_prediction(const RunLimits& limits, const std::vector<PrefillSample>& samples,
                                              std::uint64_t target, double remaining_secs) {
  const auto predicted = predicted_prefill_secs(samples, target);
  if (!predicted) return std::nullopt;
  if (*predicted > limits.skip_predicted_secs || *predicted > std::max(0.0, remaining_secs)) return predicted;
  return std::nullopt;
}

// Reaching the limit exactly already counts. For llama.cpp, a failure after 12 s lets the run go
// on and one after 270 s ends it.
bool failed_point_ends_run(const RunLimits& limits, double elapsed_secs) {
  return elapsed_secs >= limits.out_of_time_point_secs;
}

std::optional<EdgePoint> edge_extension(std::uint64_t last_entry, std::uint64_t real_ctx,
                                        const std::vector<PrefillSample>& samples, double remaining_secs) {
  EdgePoint candidate;
  // For a context of 32768 and a last entry of 29491, the edge is 31130 and is taken as the 95 %
  // point. For a context of 12900 the ladder ends at the fixed 12288, above the edge of 12255, so
  // the full 12900 becomes the candidate. A ladder that already ends at the context gets nothing.
  const std::uint64_t edge = round_tokens(static_cast<double>(real_ctx) * 0.95);
  if (edge != 0 && edge > last_entry) {
    candidate = {edge, 95, 0};
  } else if (real_ctx != 0 && real_ctx > last_entry) {
    candidate = {real_ctx, 100, 0};
  } else {
    return std::nullopt;
  }
  // Here a missing prediction rejects the point, the reverse of unaffordable_prediction: the edge
  // is an extra and is added only on evidence that it fits.
  const auto predicted = predicted_prefill_secs(samples, candidate.tokens);
  if (!predicted || *predicted > LLAMA_RUN_LIMITS.skip_predicted_secs || *predicted > std::max(0.0, remaining_secs)) {
    return std::nullopt;
  }
  candidate.predicted_secs = *predicted;
  return candidate;
}

// Only the prompt's token count and time are required. A missing cache count becomes 0, missing
// rates are computed, and a missing decode leaves that part empty without failing the reply.
Result<ProbeTimings> read_probe_timings(const json::Value& reply) {
  const auto timings = reply.is_object() ? reply.find("timings") : reply.end();
  if (!reply.is_object() || timings == reply.end() || !timings->is_object()) {
    return fail(
        "response had no real 'timings' object — this llama-server build may not report it, and calibration refuses "
        "to fabricate elapsed-time data");
  }
  const auto prompt_n = non_negative_integer(*timings, "prompt_n");
  if (!prompt_n) return fail("timings.prompt_n was missing from the real response");
  const auto prompt_ms = number(*timings, "prompt_ms");
  if (!prompt_ms) return fail("timings.prompt_ms was missing from the real response");

  ProbeTimings t;
  t.prompt_n = *prompt_n;
  t.cached_tokens = non_negative_integer(*timings, "cache_n").value_or(0);
  t.prefill_s = *prompt_ms / 1000;
  // The engine's own rate wins; otherwise 8192 tokens in 4 s give 2048 tok/s. The test for a
  // positive time avoids a division by zero.
  t.prefill_rate = number(*timings, "prompt_per_second")
                       .value_or(t.prefill_s > 0 ? static_cast<double>(*prompt_n) / t.prefill_s : 0.0);
  const auto predicted_n = non_negative_integer(*timings, "predicted_n");
  const auto predicted_ms = number(*timings, "predicted_ms");
  if (predicted_n && *predicted_n > 0 && predicted_ms) {
    ProbeDecode d;
    d.generated_tokens = *predicted_n;
    d.elapsed_s = *predicted_ms / 1000;
    d.rate_tok_s = number(*timings, "predicted_per_second")
                       .value_or(d.elapsed_s > 0 ? static_cast<double>(*predicted_n) / d.elapsed_s : 0.0);
    t.decode = d;
  }
  return t;
}

// The sample's token count includes cached tokens, while a computed rate covers only the processed
// ones. A rate of 0 passes, since only its finiteness is tested.
std::optional<PrefillSample> prefill_sample_of(const ProbeTimings& t) {
  if (!is_measured_time(t.prefill_s) || !std::isfinite(t.prefill_rate)) return std::nullopt;
  return PrefillSample{t.prompt_tokens(), t.cached_tokens, t.prefill_s, t.prefill_rate};
}

std::optional<DecodeSample> decode_sample_of(const ProbeTimings& t) {
  if (!t.decode || t.decode->generated_tokens < SHORTEST_DECODE_TOKENS) return std::nullopt;
  if (!is_measured_time(t.decode->elapsed_s) || !std::isfinite(t.decode->rate_tok_s)) return std::nullopt;
  return DecodeSample{t.prompt_tokens(), t.decode->generated_tokens, t.decode->elapsed_s, t.decode->rate_tok_s};
}

// The two samples are independent: a decode is kept even when the function returns false for the
// prefill. `short_decode` is written only for a short decode and never cleared, so a caller that
// reuses the variable must reset it before each point. A long enough decode with an unusable time
// leaves neither a sample nor a count.
bool keep_point_samples(const ProbeTimings& t, std::vector<PrefillSample>& prefill, std::vector<DecodeSample>& decode,
                        std::optional<std::uint64_t>& short_decode) {
  if (auto sample = decode_sample_of(t)) {
    decode.push_back(*sample);
  } else if (t.decode && t.decode->generated_tokens < SHORTEST_DECODE_TOKENS) {
    short_decode = t.decode->generated_tokens;
  }
  auto sample = prefill_sample_of(t);
  if (sample) prefill.push_back(*sample);
  return sample.has_value();
}

// Each sample weighs the same whatever its length: 500 tokens at 20 tok/s and 50 tokens at 40
// tok/s average to 30.
double decode_rate_mean(const std::vector<DecodeSample>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const auto& s : samples) sum += s.rate_tok_s;
  return sum / static_cast<double>(samples.size());
}

// Both conditions must hold to reject a run. With 6 stored samples, 3 of 7 is rejected but 6 of 7
// replaces them; a full 7 of 7 is kept even against 8 stored.
bool keeps_new_record(std::size_t new_samples, std::uint64_t target_points, std::size_t stored_samples) {
  return !(new_samples < target_points && new_samples < stored_samples);
}

}  // namespace zv::calibration
