#include "finalize/throughput_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "stream/stream_registry.hpp"
#include "util/saturating.hpp"

namespace zv::finalize {

namespace {

std::uint64_t to_ms(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Tokens of the samples of `kind` (all when none) inside [w0, w1], an interval sample pro-rated by its overlap.
double tokens_in_window(const std::deque<ThroughputSample>& samples, std::optional<SampleKind> kind, std::uint64_t w0,
                        std::uint64_t w1) {
  double sum = 0;
  for (const auto& s : samples) {
    if (kind && s.kind != *kind) continue;
    if (s.start_ms < s.end_ms) {
      const std::uint64_t lo = std::max(s.start_ms, w0);
      const std::uint64_t hi = std::min(s.end_ms, w1);
      if (lo < hi) {
        sum +=
            static_cast<double>(s.tokens) * static_cast<double>(hi - lo) / static_cast<double>(s.end_ms - s.start_ms);
      }
    } else if (w0 <= s.start_ms && s.start_ms <= w1) {
      sum += static_cast<double>(s.tokens);
    }
  }
  return sum;
}

std::optional<double> live_rate(double tokens, std::uint64_t active_ms) {
  if (tokens <= 0 || active_ms == 0) return std::nullopt;
  return tokens / (static_cast<double>(active_ms) / 1000.0);
}

void write_optional(json::Writer& w, std::optional<double> v) {
  if (v && std::isfinite(*v)) {
    w.number(*v);
  } else {
    w.null();
  }
}

void write_real(json::Writer& w, double v) { write_optional(w, v); }

}  // namespace

std::uint64_t active_ms_for_kind(const std::deque<ThroughputSample>& samples, std::optional<SampleKind> kind,
                                 std::uint64_t window_start, std::uint64_t now) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> clipped;
  for (const auto& s : samples) {
    if (kind && s.kind != *kind) continue;
    if (s.start_ms >= s.end_ms) continue;
    const std::uint64_t lo = std::max(s.start_ms, window_start);
    const std::uint64_t hi = std::min(s.end_ms, now);
    if (lo < hi) clipped.emplace_back(lo, hi);
  }
  std::sort(clipped.begin(), clipped.end());
  std::uint64_t total = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> current;
  for (const auto& iv : clipped) {
    if (current && iv.first <= current->second) {
      current->second = std::max(current->second, iv.second);
      continue;
    }
    if (current) total += current->second - current->first;
    current = iv;
  }
  if (current) total += current->second - current->first;
  return total;
}

ThroughputTracker::ThroughputTracker(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

void ThroughputTracker::evict_locked(std::uint64_t now_ms) {
  while (!inner_.samples.empty() && util::saturating_sub(now_ms, inner_.samples.front().end_ms) > kWindowMs) {
    inner_.samples.pop_front();
  }
  while (!inner_.cache_samples.empty() &&
         util::saturating_sub(now_ms, inner_.cache_samples.front().at_ms) > kWindowMs) {
    inner_.cache_samples.pop_front();
  }
}

void ThroughputTracker::push_locked(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind,
                                    bool counts_as_request, std::uint64_t now_ms) {
  const std::uint64_t end = now_ms;
  const std::uint64_t start = duration_ms ? util::saturating_sub(now_ms, *duration_ms) : now_ms;
  inner_.samples.push_back(ThroughputSample{start, end, tokens, kind, counts_as_request});
  const std::uint64_t length = end - start;
  if (tokens >= kPeakMinTokens && length >= kPeakMinSampleMs) {
    const double rate = static_cast<double>(tokens) / (static_cast<double>(length) / 1000.0);
    if (kind == SampleKind::Prefill) inner_.prefill_tps_peak = std::max(inner_.prefill_tps_peak, rate);
    if (kind == SampleKind::Decode) inner_.decode_tps_peak = std::max(inner_.decode_tps_peak, rate);
  }
  inner_.has_ever_recorded = true;
  inner_.last_activity_ms = now_ms;
  while (!inner_.samples.empty() && util::saturating_sub(now_ms, inner_.samples.front().end_ms) > kWindowMs) {
    inner_.samples.pop_front();
  }
}

void ThroughputTracker::push_sample(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind,
                                    bool counts_as_request, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  push_locked(tokens, duration_ms, kind, counts_as_request, now_ms);
}

void ThroughputTracker::record_live(std::uint64_t tokens, std::optional<std::uint64_t> duration_ms, SampleKind kind) {
  push_sample(tokens, duration_ms, kind, false, clock_->now_unix_ms());
}

void ThroughputTracker::record_completion_at(std::optional<std::uint64_t> duration_ms,
                                             std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill,
                                             std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  push_locked(0, duration_ms, SampleKind::Request, true, now_ms);
  if (prefill) push_locked(prefill->first, prefill->second, SampleKind::Prefill, false, now_ms);
}

void ThroughputTracker::record_cache_hit(std::uint64_t cached, std::uint64_t uncached) {
  const std::uint64_t now = clock_->now_unix_ms();
  std::lock_guard lock(mutex_);
  inner_.cache_samples.push_back(CacheSample{now, cached, uncached});
  while (!inner_.cache_samples.empty() && util::saturating_sub(now, inner_.cache_samples.front().at_ms) > kWindowMs) {
    inner_.cache_samples.pop_front();
  }
}

void ThroughputTracker::record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) {
  record_live(tokens, to_ms(elapsed), SampleKind::TimeToFirstToken);
}

void ThroughputTracker::record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) {
  record_live(tokens, to_ms(elapsed), SampleKind::Decode);
}

void ThroughputTracker::record_completion(std::chrono::milliseconds elapsed,
                                          std::optional<std::pair<std::uint64_t, std::uint64_t>> prefill) {
  record_completion_at(to_ms(elapsed), prefill, clock_->now_unix_ms());
}

ThroughputSnapshot ThroughputTracker::snapshot(std::uint64_t active_streams, bool any_cold_start, bool any_prefilling,
                                               std::uint64_t active_model_count,
                                               std::optional<std::pair<std::uint32_t, std::uint32_t>> progress) {
  const std::uint64_t now = clock_->now_unix_ms();
  std::lock_guard lock(mutex_);
  evict_locked(now);
  const std::uint64_t w0 = util::saturating_sub(now, kWindowMs);
  ThroughputSnapshot out;
  out.prefill_progress = progress;
  out.tpm = tokens_in_window(inner_.samples, std::nullopt, w0, now);
  out.prefill_tpm = tokens_in_window(inner_.samples, SampleKind::Prefill, w0, now);
  out.decode_tpm = tokens_in_window(inner_.samples, SampleKind::Decode, w0, now);
  out.tps = out.tpm / 60.0;
  out.prefill_tps = out.prefill_tpm / 60.0;
  out.decode_tps = out.decode_tpm / 60.0;
  out.tps_live = live_rate(out.tpm, active_ms_for_kind(inner_.samples, std::nullopt, w0, now));
  out.decode_tps_live = live_rate(out.decode_tpm, active_ms_for_kind(inner_.samples, SampleKind::Decode, w0, now));
  out.prefill_tps_live = live_rate(out.prefill_tpm, active_ms_for_kind(inner_.samples, SampleKind::Prefill, w0, now));
  if (inner_.decode_tps_peak > 0) out.decode_tps_peak = inner_.decode_tps_peak;
  if (inner_.prefill_tps_peak > 0) out.prefill_tps_peak = inner_.prefill_tps_peak;
  for (const auto& s : inner_.samples) out.rpm += s.counts_as_request ? 1 : 0;
  out.has_ever_recorded = inner_.has_ever_recorded;
  out.last_activity_ms = inner_.last_activity_ms;
  out.active_streams = active_streams;
  out.active_model_count = active_model_count;
  out.any_active_stream_is_cold_start = any_cold_start;
  out.any_active_stream_is_prefilling = any_prefilling;
  double cached = 0, uncached = 0;
  for (const auto& c : inner_.cache_samples) {
    cached += static_cast<double>(c.cached_tokens);
    uncached += static_cast<double>(c.uncached_tokens);
  }
  if (cached + uncached != 0) out.cache_hit_pct = cached / (cached + uncached) * 100.0;
  return out;
}

void write_json(json::Writer& w, const ThroughputSnapshot& s) {
  w.begin_object();
  w.key("prefill_progress");
  if (s.prefill_progress) {
    w.begin_array()
        .unsigned_integer(s.prefill_progress->first)
        .unsigned_integer(s.prefill_progress->second)
        .end_array();
  } else {
    w.null();
  }
  w.key("tpm");
  write_real(w, s.tpm);
  w.key("tps");
  write_real(w, s.tps);
  w.key("prefill_tpm");
  write_real(w, s.prefill_tpm);
  w.key("prefill_tps");
  write_real(w, s.prefill_tps);
  w.key("decode_tpm");
  write_real(w, s.decode_tpm);
  w.key("decode_tps");
  write_real(w, s.decode_tps);
  w.key("tps_live");
  write_optional(w, s.tps_live);
  w.key("decode_tps_live");
  write_optional(w, s.decode_tps_live);
  w.key("prefill_tps_live");
  write_optional(w, s.prefill_tps_live);
  w.key("decode_tps_peak");
  write_optional(w, s.decode_tps_peak);
  w.key("prefill_tps_peak");
  write_optional(w, s.prefill_tps_peak);
  w.key("rpm").unsigned_integer(s.rpm);
  w.key("has_ever_recorded").boolean(s.has_ever_recorded);
  w.key("last_activity_ms");
  if (s.last_activity_ms) {
    w.unsigned_integer(*s.last_activity_ms);
  } else {
    w.null();
  }
  w.key("active_streams").unsigned_integer(s.active_streams);
  w.key("active_model_count").unsigned_integer(s.active_model_count);
  w.key("any_active_stream_is_cold_start").boolean(s.any_active_stream_is_cold_start);
  w.key("any_active_stream_is_prefilling").boolean(s.any_active_stream_is_prefilling);
  w.key("cache_hit_pct");
  write_optional(w, s.cache_hit_pct);
  w.end_object();
}

ThroughputSnapshot throughput_status(ThroughputTracker& tracker, const stream::StreamRegistry& streams,
                                     bool any_active_stream_is_cold_start) {
  return tracker.snapshot(streams.total_active_count(), any_active_stream_is_cold_start,
                          streams.any_active_stream_is_prefilling(), streams.active_model_count(),
                          streams.newest_prefill_progress());
}

std::string throughput_json(const ThroughputSnapshot& snapshot) {
  json::Writer w;
  write_json(w, snapshot);
  return w.str();
}

}  // namespace zv::finalize
