#pragma once
// The MLX engine reports no prompt-cache figures in its stream; when an MLX reply ends, this reads the lines its
// server wrote to stderr since the reply started (by the tail's count of lines pushed, so a full tail that drops
// old lines still shows exactly the new ones), logs the cached and real prompt sizes against the gateway's
// estimate, and feeds the engine-measured prefill to the throughput tracker.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace zv::log {
class LogStore;
}

namespace zv::finalize {

class EngineFacts;
class ThroughputTracker;

class MlxStreamCachedTokensLogger {
 public:
  // Without a catalog id there is no tail and the logger does nothing. The baseline is read now.
  MlxStreamCachedTokensLogger(std::string requested_model, std::string row_name, std::string catalog_id,
                              std::shared_ptr<EngineFacts> facts, std::shared_ptr<log::LogStore> log,
                              std::shared_ptr<ThroughputTracker> throughput, std::uint64_t prompt_estimate);
  MlxStreamCachedTokensLogger(const MlxStreamCachedTokensLogger&) = delete;
  MlxStreamCachedTokensLogger& operator=(const MlxStreamCachedTokensLogger&) = delete;
  ~MlxStreamCachedTokensLogger();
  // Call when the reply is over, before the logger goes: the engine's drain reads in bursts, and the reply's
  // last lines may not have reached the tail yet.
  boost::asio::awaitable<void> catch_up();

 private:
  std::string requested_model_;
  std::string row_name_;
  std::string catalog_id_;
  std::shared_ptr<EngineFacts> facts_;
  std::shared_ptr<log::LogStore> log_;
  std::shared_ptr<ThroughputTracker> throughput_;
  std::uint64_t prompt_estimate_ = 0;
  bool has_tail_ = false;
  std::uint64_t baseline_pushed_ = 0;
};

}  // namespace zv::finalize
