#pragma once
// An engine's prefill progress as the admission side sees it, and the question the stream's time limits ask of
// it: did prefill advance since the last look? Prefill that still advances extends the first-token deadline
// and the idle gap of a stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace zv::admission {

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

// Answers "did prefill advance since I last looked?"; the first look is taken at construction.
class PrefillAdvanceTracker {
 public:
  explicit PrefillAdvanceTracker(std::shared_ptr<const PrefillWitness> witness)
      : witness_(std::move(witness)), last_(witness_ ? witness_->latest() : std::nullopt) {}

  bool advanced() {
    if (!witness_) return false;
    auto reading = witness_->latest();
    if (!reading) return false;
    const bool progressed = !reading->finished() && (!last_ || reading->processed > last_->processed);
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

}  // namespace zv::admission
