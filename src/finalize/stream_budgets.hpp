#pragma once
// The two time budgets of a streamed reply, from the model's calibration, and the cold-start prefill estimate
// shown with an in-flight context-usage row.

#include <cstdint>
#include <optional>

#include "finalize/context_usage_tracker.hpp"
#include "finalize/finalize_hooks.hpp"

namespace zv::finalize {

struct StreamBudgets {
  std::uint64_t first_token_secs = 0;
  std::uint64_t overall_secs = 0;
};

// With a usable fit and n > 0: P = a*n^p seconds to prefill a full context; the first-token budget is
// 1.5*P (at least the stall setting, at most 1200 s) and the overall one 1.5*(P + reply budget / decode rate)
// (at least the overall setting, at most 86400 s), rounded half away from zero. Otherwise the two settings.
StreamBudgets stream_budgets(const std::optional<CalibrationFit>& calibration, std::uint64_t n,
                             std::uint64_t reply_token_budget, std::uint64_t stall_secs, std::uint64_t overall_secs);

// Estimate a*tokens^p and its bound 1.5x; "none" without a calibration, "degenerate" for a fit with a or p <= 0.
ColdStartEta cold_start_eta(const std::optional<CalibrationFit>& calibration, std::uint64_t prompt_tokens,
                            std::uint64_t now_ms);

}  // namespace zv::finalize
