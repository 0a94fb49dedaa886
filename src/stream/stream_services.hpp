#pragma once
// What the stream converters need of their neighbours, in the smallest form that serves them: the three time
// limits read from the guard settings, the stream registration with its shared cells, the kill switch, the
// prefill progress witness and tracker, the throughput tracker hook and the stream's accounting and log guard.
// Each piece is self-contained so that the owning component can take its place later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zv::stream {

// The three limits a stream reads from the effective guard settings, once, at construction.
struct StreamTimeLimits {
  std::chrono::milliseconds overall{0};        // inference_chat_overall_secs
  std::chrono::milliseconds idle_gap{0};       // inference_chat_stall_secs
  std::chrono::milliseconds content_stall{0};  // stream_content_stall_secs
};

// Works with any settings record carrying the three whole-second members.
template <class Settings>
StreamTimeLimits stream_time_limits(const Settings& settings) {
  using std::chrono::seconds;
  return StreamTimeLimits{seconds(settings.inference_chat_overall_secs), seconds(settings.inference_chat_stall_secs),
                          seconds(settings.stream_content_stall_secs)};
}

}  // namespace zv::stream

namespace zv::guard::reliability {

struct PrefillReading {
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
  bool finished() const { return total > 0 && processed >= total; }
};

// An engine's source of prefill progress readings.
class PrefillWitness {
 public:
  virtual ~PrefillWitness() = default;
  virtual std::optional<PrefillReading> latest() const = 0;
};

// Answers "did prefill advance since I last looked?" for the time limits that prefill progress may extend.
class PrefillAdvanceTracker {
 public:
  explicit PrefillAdvanceTracker(std::shared_ptr<const PrefillWitness> witness)
      : witness_(std::move(witness)), last_(witness_ ? witness_->latest() : std::nullopt) {}

  bool advanced() {
    if (!witness_) return false;
    auto reading = witness_->latest();
    if (!reading) return false;
    bool progressed = !reading->finished() && (!last_ || reading->processed > last_->processed);
    last_ = reading;
    if (progressed) advanced_once_ = true;
    return progressed;
  }
  bool advanced_at_least_once() const { return advanced_once_; }

 private:
  std::shared_ptr<const PrefillWitness> witness_;
  std::optional<PrefillReading> last_;
  bool advanced_once_ = false;
};

}  // namespace zv::guard::reliability

namespace zv::throughput_tracker {

// The dashboard's rate samples; the stream guard only feeds it.
class ThroughputTracker {
 public:
  virtual ~ThroughputTracker() = default;
  virtual void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
  virtual void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) = 0;
};

}  // namespace zv::throughput_tracker

namespace zv::stream {

using MonoClock = std::chrono::steady_clock;

// The receiving side of a stream's kill switch (a watch channel of a boolean). Any value sent since the last
// look counts as a change, whatever the value; the loss of the sending side is told apart.
struct KillSwitchCell {
  std::mutex mutex;
  std::uint64_t version = 0;
  bool value = false;
  bool closed = false;
  std::function<void()> waker;

  void notify(std::unique_lock<std::mutex>& lock) {
    auto wake = waker;
    lock.unlock();
    if (wake) wake();
  }
};

class KillSwitchReceiver;

class KillSwitchSender {
 public:
  KillSwitchSender() = default;
  KillSwitchSender(KillSwitchSender&&) noexcept = default;
  KillSwitchSender& operator=(KillSwitchSender&& other) noexcept {
    close();
    cell_ = std::move(other.cell_);
    return *this;
  }
  ~KillSwitchSender() { close(); }

  void send(bool value);

 private:
  friend std::pair<KillSwitchSender, KillSwitchReceiver> make_kill_switch();
  void close();
  std::shared_ptr<KillSwitchCell> cell_;
};

class KillSwitchReceiver {
 public:
  enum class State { Unchanged, Changed, Closed };

  KillSwitchReceiver() = default;
  explicit KillSwitchReceiver(std::shared_ptr<KillSwitchCell> cell) : cell_(std::move(cell)) {
    if (cell_) {
      std::lock_guard lock(cell_->mutex);
      seen_ = cell_->version;
    }
  }
  KillSwitchReceiver(KillSwitchReceiver&&) noexcept = default;
  KillSwitchReceiver& operator=(KillSwitchReceiver&&) noexcept = default;
  ~KillSwitchReceiver() { set_waker(nullptr); }

  // Looks once: a value sent since the last look is a change (and is now seen); otherwise a dropped sender
  // is Closed. A receiver made without a channel never changes.
  State look() {
    if (!cell_) return State::Unchanged;
    std::lock_guard lock(cell_->mutex);
    if (cell_->version != seen_) {
      seen_ = cell_->version;
      return State::Changed;
    }
    return cell_->closed ? State::Closed : State::Unchanged;
  }

  // Called (from any thread) whenever a value is sent or the sender goes away.
  void set_waker(std::function<void()> waker) {
    if (!cell_) return;
    std::lock_guard lock(cell_->mutex);
    cell_->waker = std::move(waker);
  }

 private:
  std::shared_ptr<KillSwitchCell> cell_;
  std::uint64_t seen_ = 0;
};

inline void KillSwitchSender::send(bool value) {
  if (!cell_) return;
  std::unique_lock lock(cell_->mutex);
  cell_->value = value;
  ++cell_->version;
  cell_->notify(lock);
}

inline void KillSwitchSender::close() {
  if (!cell_) return;
  auto cell = std::move(cell_);
  std::unique_lock lock(cell->mutex);
  cell->closed = true;
  cell->notify(lock);
}

inline std::pair<KillSwitchSender, KillSwitchReceiver> make_kill_switch() {
  auto cell = std::make_shared<KillSwitchCell>();
  KillSwitchSender sender;
  sender.cell_ = cell;
  return {std::move(sender), KillSwitchReceiver(cell)};
}

// A stream's entry in the stream registry. The converter owns it until the stream ends; releasing it runs the
// registry's removal.
class StreamRegistration {
 public:
  StreamRegistration()
      : output_started_(std::make_shared<std::atomic<bool>>(false)),
        prefill_progress_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  StreamRegistration(std::shared_ptr<std::atomic<bool>> output_started,
                     std::shared_ptr<std::atomic<std::uint64_t>> prefill_progress, std::function<void()> on_release)
      : output_started_(std::move(output_started)),
        prefill_progress_(std::move(prefill_progress)),
        on_release_(std::move(on_release)) {}
  StreamRegistration(StreamRegistration&& other) noexcept
      : output_started_(std::move(other.output_started_)),
        prefill_progress_(std::move(other.prefill_progress_)),
        on_release_(std::exchange(other.on_release_, nullptr)) {}
  StreamRegistration& operator=(StreamRegistration&& other) noexcept {
    if (this != &other) {
      if (on_release_) on_release_();
      output_started_ = std::move(other.output_started_);
      prefill_progress_ = std::move(other.prefill_progress_);
      on_release_ = std::exchange(other.on_release_, nullptr);
    }
    return *this;
  }
  ~StreamRegistration() {
    if (on_release_) on_release_();
  }

  const std::shared_ptr<std::atomic<bool>>& output_started() const { return output_started_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& prefill_progress() const { return prefill_progress_; }

 private:
  std::shared_ptr<std::atomic<bool>> output_started_;
  std::shared_ptr<std::atomic<std::uint64_t>> prefill_progress_;
  std::function<void()> on_release_;
};

// The finalizer's one-shot action: status word, summary text, whole milliseconds since the request's start,
// and the engine-reported input and output token counts.
using OnStreamFinish =
    std::function<void(std::string status, std::string summary, std::uint64_t elapsed_ms,
                       std::optional<std::uint64_t> input_tokens, std::optional<std::uint64_t> output_tokens)>;

inline constexpr const char* kStreamEndedEarly =
    "stream ended early (client disconnected or connection dropped before completion)";

// The accounting and log guard of one streamed reply. Only the stream's own task touches it.
class StreamLogGuard {
 public:
  StreamLogGuard(std::uint64_t context_window, MonoClock::time_point start, OnStreamFinish on_finish,
                 bool tools_declared, std::uint64_t prompt_token_estimate,
                 std::shared_ptr<throughput_tracker::ThroughputTracker> tracker,
                 std::shared_ptr<std::atomic<bool>> output_started);
  StreamLogGuard(const StreamLogGuard&) = delete;
  StreamLogGuard& operator=(const StreamLogGuard&) = delete;
  ~StreamLogGuard();

  std::optional<std::uint64_t> reported_prompt_tokens;
  std::optional<std::uint64_t> reported_completion_tokens;
  std::optional<std::uint64_t> reported_cached_tokens;
  std::optional<double> prompt_ms;
  std::optional<double> predicted_ms;
  std::optional<std::uint64_t> prompt_n;
  std::optional<std::uint64_t> predicted_n;
  std::optional<std::uint64_t> draft_n;
  std::optional<std::uint64_t> draft_n_accepted;
  std::optional<std::string> failure_text;
  std::optional<std::string> engine_finish_reason;
  std::uint64_t context_window = 0;
  std::map<std::uint64_t, std::string> per_index_arguments;
  std::uint64_t prompt_token_estimate = 0;
  MonoClock::time_point start;
  bool tool_call_seen = false;
  bool tools_declared = false;
  bool aborted = false;
  bool completed = false;

  void note_output_tokens(std::uint64_t count);
  bool tool_call_cut_mid_arguments() const;
  void finish();

  // The status word finish() would report now.
  std::string status_word() const;
  std::string summary_text() const;

 private:
  void record(bool dropped);

  OnStreamFinish on_finish_;
  std::shared_ptr<throughput_tracker::ThroughputTracker> tracker_;
  std::shared_ptr<std::atomic<bool>> output_started_;
  bool finished_ = false;
  bool prompt_sample_taken_ = false;
  std::uint64_t unsampled_tokens_ = 0;
  std::optional<MonoClock::time_point> last_sample_;
};

}  // namespace zv::stream
