#pragma once
// Per-model admission: every call sent to a local engine runs under one permit of its model's key. When every
// permit is taken the call queues, first come first served, for one slice of `admission_queue_wait_secs`; each
// further slice is granted only while the engine reports that the prefill ahead of it still advances, and never
// past the cap. A wait that runs out is a `QueueWaitTimedOut`, which the dispatch answers as "model_busy_error".

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "async/admission_permit.hpp"
#include "async/semaphore.hpp"
#include "log/log.hpp"
#include "settings/guard_settings.hpp"
#include "stream/prefill_witness.hpp"
#include "util/clock.hpp"

namespace zv::models {
struct MlxModelSpec;
}

namespace zv::admission {

inline constexpr std::string_view kSideCallSuffix = ":sidecall";

// The error of a queue wait that ran out; `key` is the admission key that was waited on.
struct QueueWaitTimedOut {
  std::string key;
  std::string message() const;
};

// The Live Log line written when a call has to queue.
struct QueueLine {
  log::LogCategory category = log::LogCategory::LlamaAdmission;
  std::string summary;
};

// What a queue wait is bounded by.
struct QueueWaitLimits {
  std::chrono::nanoseconds slice;  // one wait; renewed only while prefill advances
  std::chrono::nanoseconds cap;    // the whole wait never exceeds it
};

using AdmissionResult = std::variant<async::AdmissionPermit, QueueWaitTimedOut>;

class PerModelAdmission {
 public:
  using Counter = std::atomic<std::uint64_t>;

  explicit PerModelAdmission(std::shared_ptr<const Clock> clock);

  // The key's semaphore; a count of 0 counts as 1. A different count replaces the key's semaphore for later
  // calls; calls holding or waiting on the old one keep using it.
  std::shared_ptr<async::AsyncSemaphore> semaphore_for(const std::string& key, std::uint64_t permits);
  std::shared_ptr<Counter> waiting_counter_for(const std::string& key);
  std::shared_ptr<Counter> in_flight_counter_for(const std::string& key);
  std::uint64_t waiting_count(const std::string& key) const;
  std::uint64_t in_flight_count(const std::string& key) const;
  // Whether requests are in flight on a llama.cpp model's key or on its side-call key.
  bool model_or_side_call_in_flight(const std::string& model_key) const;

  // Waits for a permit of `key` as described above. The queue line goes to `log` once, only when no permit was
  // free on arrival. Cancelling the awaiting coroutine through asio leaves the queue and throws
  // operation_aborted; the counters are back where they were.
  boost::asio::awaitable<AdmissionResult> acquire_with_witness(log::LogStore& log, std::string key,
                                                               std::uint64_t permits, QueueWaitLimits limits,
                                                               std::shared_ptr<const stream::PrefillWitness> witness,
                                                               QueueLine line);

  const std::shared_ptr<const Clock>& clock() const { return clock_; }

 private:
  async::AdmissionPermit make_permit(async::Permit permit, const std::string& key);

  std::shared_ptr<const Clock> clock_;
  mutable std::mutex semaphores_mutex_;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<async::AsyncSemaphore>>, std::less<>> semaphores_;
  mutable std::mutex in_flight_mutex_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> in_flight_;
  mutable std::mutex waiting_mutex_;
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> waiting_;
};

// The key and permit count of a GGUF model call: with n > 1 slots, main traffic gets n - 1 permits under the
// model's name and side calls one under the name with ":sidecall"; with n <= 1 both share one permit.
struct AdmissionKey {
  std::string key;
  std::uint64_t permits = 1;
};
AdmissionKey llama_admission_key(const std::string& model_name, std::uint32_t slots, bool side_call);

// The queue line of `admit_llama_call`.
QueueLine llama_call_queue_line(const std::string& model_name, const AdmissionKey& key, bool side_call);
// The queue line of the streamed GGUF dispatch.
QueueLine llama_stream_queue_line(const std::string& model_name, std::uint64_t permits);
// The queue line of both MLX entry points.
QueueLine mlx_queue_line(const std::string& model_name, std::uint64_t permits);

// Slice `admission_queue_wait_secs`, cap `inference_chat_overall_secs`.
QueueWaitLimits queue_wait_limits(const settings::GuardSettings& settings);

// A drafter that runs as its own process or is of the experimental tier forces one MLX call at a time.
settings::GuardSettings force_serial_admission_for_serial_drafter(const models::MlxModelSpec* spec,
                                                                  settings::GuardSettings settings);
// The MLX permit count: the serial-drafter rule, then the setting, then the machine's recommendation, then 4.
std::uint64_t mlx_permit_count(const models::MlxModelSpec* spec, const settings::GuardSettings& settings,
                               std::optional<std::uint64_t> machine_recommendation);

}  // namespace zv::admission
