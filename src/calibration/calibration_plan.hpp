#pragma once
// The decisions of a calibration run that do not need the engine: the ladders of prompt sizes, the filler
// prompt, when a point is skipped or ends the run, when the llama.cpp ladder grows to the context's edge, what a
// probe's timings yield, and whether a finished run's record replaces the stored one. Both engines' runs follow
// the same rules with their own limits and texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/calibration_samples.hpp"
#include "json/json.hpp"
#include "util/result.hpp"

namespace zv::calibration {

inline constexpr std::uint64_t LADDER_FIXED_SIZES[] = {4096, 12288};
inline constexpr double LADDER_FRACTIONS[] = {0.1, 0.25, 0.5, 0.75, 0.9};
inline constexpr std::uint64_t MLX_LADDER_SIZES[] = {10000, 25000, 45000, 50000, 80000};
inline constexpr std::uint64_t PROBE_MAX_TOKENS = 500;
inline constexpr std::uint64_t SHORTEST_DECODE_TOKENS = 32;
inline constexpr std::uint64_t FILLER_BYTES_PER_TOKEN = 4;

// The time limits of one engine's runs.
struct RunLimits {
  double run_budget_secs = 0;
  double probe_time_limit_secs = 0;
  double skip_predicted_secs = 0;     // 1.1 × the probe limit
  double out_of_time_point_secs = 0;  // 0.9 × the probe limit

  int budget_minutes() const { return static_cast<int>(run_budget_secs / 60); }
};
inline constexpr RunLimits LLAMA_RUN_LIMITS{1200, 300, 330, 270};
// The products as 64-bit floats: the skip limit is a hair above 462.
inline constexpr RunLimits MLX_RUN_LIMITS{2100, 420, 1.1 * 420, 0.9 * 420};

// The filler prompt's wording: a header with a "{}" for the nonce, and a numbered line with "{:08}".
struct FillerText {
  std::string_view header;
  std::string_view line;
};
extern const FillerText LLAMA_FILLER;
extern const FillerText MLX_FILLER;

// A float token count rounded to nearest (halves away from zero); negative or NaN gives 0, too large the
// largest count.
std::uint64_t round_tokens(double tokens);

// The ascending, distinct, non-zero prompt sizes for a per-slot context of `real_ctx` tokens.
std::vector<std::uint64_t> llama_calibration_ladder(std::uint64_t real_ctx);
// The fixed MLX sizes clamped to the model's context length, ascending, distinct and non-zero.
std::vector<std::uint64_t> mlx_calibration_ladder(std::uint64_t context_length);

// The header (with the nonce, a UUID in its hyphenated form) and the fewest numbered filler lines that reach
// 4 bytes per target token.
std::string synthetic_filler_prompt(const FillerText& text, std::uint64_t target_tokens, std::string_view nonce);

// Predicted prefill seconds of `tokens` from the samples so far; none with fewer than two samples, a fit that
// fails, or a prediction that is not a finite positive number.
std::optional<double> predicted_prefill_secs(const std::vector<PrefillSample>& samples, std::uint64_t tokens);

// The prediction that makes the point unaffordable (above the skip limit or above the time left), or none to
// probe it.
std::optional<double> unaffordable_prediction(const RunLimits& limits, const std::vector<PrefillSample>& samples,
                                              std::uint64_t target, double remaining_secs);

// A failed point that took this long stops the run: the larger points left cannot finish either.
bool failed_point_ends_run(const RunLimits& limits, double elapsed_secs);

struct EdgePoint {
  std::uint64_t tokens = 0;
  unsigned share_percent = 0;  // 95 or 100
  double predicted_secs = 0;
};

// After the last llama.cpp ladder entry: the 95 % edge when above it, else the full context when above it, appended
// only when the samples predict it fits one probe and the time left.
std::optional<EdgePoint> edge_extension(std::uint64_t last_entry, std::uint64_t real_ctx,
                                        const std::vector<PrefillSample>& samples, double remaining_secs);

struct ProbeDecode {
  std::uint64_t generated_tokens = 0;
  double elapsed_s = 0;
  double rate_tok_s = 0;
};

struct ProbeTimings {
  std::uint64_t prompt_n = 0;  // tokens actually processed
  std::uint64_t cached_tokens = 0;
  double prefill_s = 0;
  double prefill_rate = 0;
  std::optional<ProbeDecode> decode;

  std::uint64_t prompt_tokens() const { return prompt_n + cached_tokens; }
};

// The engine's own timing report of a probe reply, or the reason it is missing.
Result<ProbeTimings> read_probe_timings(const json::Value& reply);

// The samples a probe yields. A time that is not a finite positive number is no measurement (a fully cached
// prompt reports 0 ms): such a sample is skipped, as it would break the fit or the stored record. A decode also
// needs at least 32 generated tokens.
std::optional<PrefillSample> prefill_sample_of(const ProbeTimings& t);
std::optional<DecodeSample> decode_sample_of(const ProbeTimings& t);

// Keeps the samples of a measured point; false when its prefill time was no measurement (the point then does not
// count). A decode too short to measure leaves its generated token count in `short_decode`.
bool keep_point_samples(const ProbeTimings& t, std::vector<PrefillSample>& prefill, std::vector<DecodeSample>& decode,
                        std::optional<std::uint64_t>& short_decode);

// The mean decode rate, 0 without samples.
double decode_rate_mean(const std::vector<DecodeSample>& samples);

// A partial run (N of M points) does not replace a stored calibration with more samples (P).
bool keeps_new_record(std::size_t new_samples, std::uint64_t target_points, std::size_t stored_samples);

}  // namespace zv::calibration
