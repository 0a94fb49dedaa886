#pragma once
// The time limits derived from a calibration: the overall limit of a non-streamed request and the limit of a
// compaction request, of either engine. A calibrated limit never undercuts the caller's default and is capped;
// a degenerate fit (a or b not above 0, a prediction that is not a finite positive number) gives no calibrated
// value, so the caller's default stands.

#include <chrono>
#include <cstdint>
#include <optional>

#include "calibration/calibration_records.hpp"

namespace zv::calibration {

using Seconds = std::chrono::duration<double>;

inline constexpr double TIMEOUT_SAFETY_FACTOR = 1.5;
inline constexpr std::uint64_t OVERALL_TIMEOUT_CAP_SECS = 86'400;
inline constexpr double COMPACTION_TIMEOUT_CAP_SECS = 7'200;
inline constexpr std::uint64_t COMPACTION_REPLY_ALLOWANCE_TOKENS = 512;

// (prefill of n tokens + max_tokens at the mean decode rate) × 1.5, at least the default, at most 24 hours,
// rounded to whole seconds (halves away from zero). Without a record, or with a degenerate fit: the default.
std::uint64_t calibrated_overall_timeout_secs(const PowerLawFit& fit, double decode_tok_s_mean, std::uint64_t n,
                                              std::uint64_t max_tokens, std::uint64_t default_secs);

std::uint64_t calibrated_llama_overall_timeout_secs(const LlamaCalibrationRecord* record, std::uint64_t n,
                                                    std::uint64_t max_tokens, std::uint64_t default_secs);
std::uint64_t calibrated_mlx_overall_timeout_secs(const MlxCalibrationRecord* record, std::uint64_t n,
                                                  std::uint64_t max_tokens, std::uint64_t default_secs);

// (prefill of n tokens + 512 tokens at the mean decode rate) × 1.5, at least the default, at most 2 hours,
// fractions kept. None with a degenerate fit or n = 0: the caller keeps its default.
std::optional<Seconds> calibrated_compaction_timeout(const PowerLawFit& fit, double decode_tok_s_mean, std::uint64_t n,
                                                     std::uint64_t default_secs);

std::optional<Seconds> calibrated_llama_compaction_timeout(const LlamaCalibrationRecord& record, std::uint64_t n,
                                                           std::uint64_t default_secs);
std::optional<Seconds> calibrated_mlx_compaction_timeout(const MlxCalibrationRecord& record, std::uint64_t n,
                                                         std::uint64_t default_secs);

}  // namespace zv::calibration
