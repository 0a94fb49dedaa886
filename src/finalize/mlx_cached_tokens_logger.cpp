/*
 * Measures one streamed MLX reply from the stderr lines its engine wrote while the reply ran. The
 * constructor notes how many lines had been pushed so far, catch_up waits for the engine's last
 * lines, and the destructor cuts out the new ones, has EngineFacts read the prefill figures from
 * them, and reports. The object must therefore be built before the reply's lines appear and
 * destroyed after catch_up has finished.
 */
#include "finalize/mlx_cached_tokens_logger.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "finalize/finalize_hooks.hpp"
#include "finalize/throughput_tracker.hpp"
#include "log/log.hpp"

namespace zv::finalize {

MlxStreamCachedTokensLogger::MlxStreamCachedTokensLogger(std::string requested_model, std::string row_name,
                                                         std::string catalog_id, std::shared_ptr<EngineFacts> facts,
                                                         std::shared_ptr<log::LogStore> log,
                                                         std::shared_ptr<ThroughputTracker> throughput,
                                                         std::uint64_t prompt_estimate)
    : requested_model_(std::move(requested_model)),
      row_name_(std::move(row_name)),
      catalog_id_(std::move(catalog_id)),
      facts_(std::move(facts)),
      log_(std::move(log)),
      throughput_(std::move(throughput)),
      prompt_estimate_(prompt_estimate) {
  // Leaving has_tail_ false here is what lets catch_up and the destructor use facts_ without a
  // null check of their own.
  if (!facts_ || catalog_id_.empty()) return;
  if (auto tail = facts_->stderr_tail(context::EngineId::Mlx, catalog_id_)) {
    has_tail_ = true;
    baseline_pushed_ = tail->lines_pushed;
  }
}

boost::asio::awaitable<void> MlxStreamCachedTokensLogger::catch_up() {
  if (has_tail_) co_await facts_->catch_up_stderr(context::EngineId::Mlx, catalog_id_);
}

MlxStreamCachedTokensLogger::~MlxStreamCachedTokensLogger() {
  if (!has_tail_) return;
  auto tail = facts_->stderr_tail(context::EngineId::Mlx, catalog_id_);
  if (!tail) return;
  // A count below the baseline gives 0 instead of wrapping. With a baseline of 120 and 125 now,
  // fresh is 5 and the last five lines are kept.
  const std::uint64_t fresh = tail->lines_pushed > baseline_pushed_ ? tail->lines_pushed - baseline_pushed_ : 0;
  std::vector<std::string> kept;
  // A tail that has dropped lines can hold fewer than were pushed; stepping back by fresh would
  // then start before the first element.
  if (fresh >= tail->lines.size()) {
    kept = std::move(tail->lines);
  } else {
    kept.assign(tail->lines.end() - static_cast<std::ptrdiff_t>(fresh), tail->lines.end());
  }
  const auto timing = facts_->prefill_timing(context::EngineId::Mlx, kept);
  if (!timing) return;
  // The timing describes the newest reply in the lines, so a prefill sample is taken only when
  // exactly one completion marker shows that a single reply finished in them. The log line is
  // written either way.
  std::size_t completions = 0;
  for (const auto& line : kept) {
    if (line.find("Prefill completed:") != std::string::npos || line.find("[dflash] decode ") != std::string::npos) {
      ++completions;
    }
  }
  const std::uint64_t prompt = timing->prompt_tokens;
  const std::uint64_t cached = timing->cached_tokens;
  // Cached tokens cost no prefill work: 1000 prompt tokens with 800 cached in 0.5 s is recorded as
  // 200 tokens in 500 ms. Requiring prompt > cached also keeps the unsigned subtraction from
  // wrapping.
  if (completions == 1 && prompt > cached && timing->prefill_seconds > 0 && throughput_) {
    const double ms = timing->prefill_seconds * 1000.0;
    // Casting a double beyond the integer's range is undefined behaviour, so the duration is
    // capped first.
    const std::uint64_t duration = ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(ms);
    throughput_->record_live(prompt - cached, duration, SampleKind::Prefill);
  }
  const double cached_pct = prompt == 0 ? 0.0 : static_cast<double>(cached) * 100.0 / static_cast<double>(prompt);
  // Subtracts the smaller from the larger because both are unsigned. An estimate of 1100 against
  // 1000 real tokens gives 10.00%.
  const double diff =
      static_cast<double>(prompt_estimate_ > prompt ? prompt_estimate_ - prompt : prompt - prompt_estimate_);
  const double diff_pct = prompt == 0 ? 0.0 : diff * 100.0 / static_cast<double>(prompt);
  if (!log_) return;
  log_->append(log::LogRecord{
      .category = log::LogCategory::Inference,
      .status = "ok",
      .summary = fmt::format("{} → {} · cached_tokens={} ({:.1f}%) · real_prompt_tokens={} vs zorvane_estimate={} "
                             "({:.2f}% diff) (mlx, from server log — real streaming responses carry no usage field "
                             "to read this from directly)",
                             requested_model_, row_name_, cached, cached_pct, prompt, prompt_estimate_, diff_pct),
      .backend = "mlx",
      .real_model = row_name_});
}

}  // namespace zv::finalize
