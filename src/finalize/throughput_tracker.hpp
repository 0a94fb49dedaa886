#pragma once
// The samples behind the dashboard's throughput dial: tokens of the last 60 seconds by kind (time to first
// token, engine-measured prefill, decode, completed requests), the prompt-cache observations of that window,
// and the best prefill and decode rates since start. Every instant comes from the injected clock.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "json/json.hpp"
#include "stream/stream_log_guard.hpp"
#include "util/clock.hpp"

namespace zv::stream {
class StreamRegistry;
}

namespace zv::finalize {

enum class SampleKind : std::uint8_t { TimeToFirstToken = 0, Prefill = 1, Decode = 2, Request = 3 };

struct ThroughputSample {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint64_t tokens = 0;
  SampleKind kind = SampleKind::Decode;
  bool counts_as_request = false;
};

struct CacheSample {
  std::uint64_t at_ms = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t uncached_tokens = 0;
};

struct ThroughputSnapshot {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prefill_progress;
  double tpm = 0, tps = 0, prefill_tpm = 0, prefill_tps = 0, decode_tpm = 0, decode_tps = 0;
  std::optional<double> tps_live, decode_tps_live, prefill_tps_live;
  std::optional<double> decode_tps_peak, prefill_tps_peak;
  std::uint64_t rpm = 0;
  bool has_ever_recorded = false;
  std::optional<std::uint64_t> last_activity_ms;
  std::uint64_t active_streams = 0;
  std::uint64_t active_model_count = 0;
  bool any_active_stream_is_cold_start = false;
  bool any_active_stream_is_prefilling = false;
  std::optional<double> cache_hit_pct;
};

// Keys in the snapshot's field order; absent values and non-finite reals are null.
void write_json(json::Writer& w, const ThroughputSnapshot& snapshot);
std::string throughput_json(const ThroughputSnapshot& snapshot);

class ThroughputTracker final : public stream::ThroughputSink {
 public:
  static constexpr std::uint64_t kWindowMs = 60'000;
  static constexpr std::uint64_t kPeakMinTokens = 4;
  static constexpr std::uint64_t kPeakMinSampleMs = 250;

  explicit ThroughputTracker(std::shared_ptr<const Clock> clock = system_clock());

  void push_sample(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind,
                   bool counts_as_request, std::uint64_t now_ms);
  void record_live(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind);
  void record_completion_at(std::optional<std::uint64_t> duration_ms,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill, std::uint64_t now_ms);
  void record_cache_hit(std::uint64_t cached, std::uint64_t uncached) override;
  ThroughputSnapshot snapshot(std::uint64_t active_streams, bool any_cold_start, bool any_prefilling,
                              std::uint64_t active_model_count,
                              std::optional<std::pair<std::uint32_t, std::uint32_t>> prefill_progress);

  // stream::ThroughputSink: what a stream's log guard reports.
  void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override;
  void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override;
  void record_completion(std::chrono::milliseconds elapsed,
                         std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill) override;

 private:
  struct Inner {
    std::optional<std::uint64_t> last_activity_ms;
    std::deque<ThroughputSample> samples;
    std::deque<CacheSample> cache_samples;
    double decode_tps_peak = 0;
    double prefill_tps_peak = 0;
    bool has_ever_recorded = false;
  };
  void push_locked(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind,
                   bool counts_as_request, std::uint64_t now_ms);
  void evict_locked(std::uint64_t now_ms);

  std::shared_ptr<const Clock> clock_;
  std::mutex mutex_;
  Inner inner_;

  friend std::uint64_t active_ms_for_kind(const std::deque<ThroughputSample>& samples, std::optional<SampleKind> kind,
                                          std::uint64_t window_start, std::uint64_t now);
};

// The throughput view: the tracker's window with the stream registry's counts and newest prefill progress.
ThroughputSnapshot throughput_status(ThroughputTracker& tracker, const stream::StreamRegistry& streams,
                                     bool any_active_stream_is_cold_start);

// Merged length of the kind's samples (every kind when none) clipped to [window_start, now].
std::uint64_t active_ms_for_kind(const std::deque<ThroughputSample>& samples, std::optional<SampleKind> kind,
                                 std::uint64_t window_start, std::uint64_t now);

}  // namespace zv::finalize
