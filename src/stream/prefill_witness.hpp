#pragma once
// An engine's prefill progress as the admission side sees it, and the question every progress-aware wait asks of
// it: did prefill advance since the last look? A queue wait, the wait for the engine's response head and the idle
// gap of a stream are all extended while the prefill the engine reports keeps moving.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::stream {

// One prefill progress report of an engine.
struct PrefillProgressSample {
  std::optional<std::uint64_t> total_tokens;  // the prompt's size, when the engine reports it
  std::optional<std::uint64_t> request_id;    // identity of the request being prefilled
  std::uint64_t processed_tokens = 0;
  bool completed = false;

  friend bool operator==(const PrefillProgressSample&, const PrefillProgressSample&) = default;
};

// An engine's source of prefill progress: its newest report, or none.
class PrefillWitness {
 public:
  virtual ~PrefillWitness() = default;
  virtual std::optional<PrefillProgressSample> latest() const = 0;
};

// Reads the newest parsable line of an engine child's stderr tail with the engine's own line parser. The tail
// is searched in place, newest line first, so a look copies no line. Given the count of lines the tail has taken,
// a look while that count stands answers from the last search, and a later look parses only the lines taken
// since: every wait of every request asks, and an engine writes many lines that are no progress report.
class StderrProgressWitness final : public PrefillWitness {
 public:
  using Parser = std::function<std::optional<PrefillProgressSample>(std::string_view)>;
  // Calls the visitor on the tail's lines, newest first, until it returns true.
  using NewestFirst = std::function<void(const std::function<bool(std::string_view)>&)>;
  // How many lines the tail has taken so far.
  using LinesTaken = std::function<std::uint64_t()>;

  StderrProgressWitness(NewestFirst tail, Parser parse, LinesTaken lines_taken = {})
      : tail_(std::move(tail)), parse_(std::move(parse)), lines_taken_(std::move(lines_taken)) {}

  std::optional<PrefillProgressSample> latest() const override {
    if (!lines_taken_) return search();
    const std::uint64_t taken = lines_taken_();
    std::lock_guard lock(mutex_);
    if (searched_ && taken == searched_at_) return found_;
    if (searched_ && taken < searched_at_) searched_ = false;
    auto [found, found_at] = search_numbered(taken);
    if (lines_taken_() != taken) {
      // Lines came in between counting and looking, so the numbers are off: a whole search, kept for no one.
      searched_ = false;
      return search();
    }
    found_ = std::move(found);
    found_at_ = found_at;
    searched_at_ = taken;
    searched_ = true;
    return found_;
  }

 private:
  std::optional<PrefillProgressSample> search() const {
    std::optional<PrefillProgressSample> found;
    tail_([&](std::string_view line) {
      found = parse_(line);
      return found.has_value();
    });
    return found;
  }

  // The search with the tail's lines numbered from `taken` (the newest) down. Lines up to the last search's
  // count were parsed then: of those only the one found then can answer, and only while the tail still holds it.
  std::pair<std::optional<PrefillProgressSample>, std::uint64_t> search_numbered(std::uint64_t taken) const {
    const std::uint64_t seen = searched_ ? searched_at_ : 0;
    std::optional<PrefillProgressSample> found;
    std::uint64_t found_at = 0;
    std::uint64_t number = taken + 1;
    tail_([&](std::string_view line) {
      if (number == 0) return true;
      --number;
      if (number > seen) {
        found = parse_(line);
        found_at = number;
        return found.has_value();
      }
      if (found_ && number > found_at_) return false;
      if (found_ && number == found_at_) {
        found = found_;
        found_at = number;
      }
      return true;
    });
    return {std::move(found), found_at};
  }

  NewestFirst tail_;
  Parser parse_;
  LinesTaken lines_taken_;
  mutable std::mutex mutex_;
  mutable bool searched_ = false;
  mutable std::uint64_t searched_at_ = 0;
  mutable std::optional<PrefillProgressSample> found_;
  mutable std::uint64_t found_at_ = 0;  // the found line's number among the lines the tail took
};

// Answers "did prefill advance since I last looked?"; the baseline look is taken at construction. Progress
// counts while one prefill keeps moving, or when a new prefill starts after the previous one completed; a
// completed prefill, or the second time the newest report jumps to another unfinished prefill, stops it.
class PrefillAdvanceTracker {
 public:
  explicit PrefillAdvanceTracker(std::shared_ptr<const PrefillWitness> witness)
      : witness_(std::move(witness)), last_(witness_ ? witness_->latest() : std::nullopt) {}

  bool advanced();
  bool advanced_at_least_once() const { return advanced_once_; }

 private:
  std::shared_ptr<const PrefillWitness> witness_;
  std::optional<PrefillProgressSample> last_;
  bool advanced_once_ = false;
  std::uint8_t request_switches_ = 0;
};

inline bool PrefillAdvanceTracker::advanced() {
  if (!witness_) return false;
  auto sample = witness_->latest();
  if (!sample) return false;
  bool result;
  if (!last_) {
    result = !sample->completed && request_switches_ < 2;
  } else {
    bool other_request;
    if (sample->request_id && last_->request_id) {
      other_request = *sample->request_id != *last_->request_id;
    } else {
      other_request = sample->total_tokens && last_->total_tokens && *sample->total_tokens != *last_->total_tokens;
    }
    if (other_request && !last_->completed && request_switches_ < 255) ++request_switches_;
    if (sample->completed || request_switches_ >= 2) {
      result = false;
    } else if (sample->processed_tokens != last_->processed_tokens || last_->completed) {
      result = true;
    } else {
      result = sample->total_tokens != last_->total_tokens || sample->request_id != last_->request_id;
    }
  }
  last_ = sample;
  advanced_once_ = advanced_once_ || result;
  return result;
}

}  // namespace zv::stream
