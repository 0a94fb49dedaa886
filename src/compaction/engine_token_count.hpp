#pragma once
// Exact token counts from the serving engine ("/v1/messages/count_tokens"). A count is optional: every failure
// gives none and the caller falls back to its character estimate. All counts of one operation share a budget
// of 30 seconds; the first failed count spends it, so a slow or broken engine costs at most one call.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "compaction/engine_link.hpp"
#include "context/compaction_services.hpp"
#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::compaction {

inline constexpr std::chrono::seconds kCountBudget{30};
inline constexpr std::chrono::seconds kCountCallCap{20};
inline constexpr std::chrono::seconds kCountMinimumLeft{2};

class EngineCountBudget {
 public:
  explicit EngineCountBudget(const Clock& clock) : deadline_(clock.now_monotonic() + kCountBudget) {}

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  bool spent() const { return spent_; }
  void spend() { spent_ = true; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
};

// The count request: "messages", "model", then the request's "system", "thinking" and "tools" when present
// (a generic object, so its keys go out in byte order).
json::Value count_request_body(const std::string& model, json::Value messages,
                               const protocol::AnthropicRequest& request);
// The text of count_request_body over all of the request's messages, written straight from the request into a
// string of its final size, so that a large conversation is neither copied into a value nor grown by doubling.
std::string count_request_text(const std::string& model, const protocol::AnthropicRequest& request);

// One count of `messages` with the request's system, thinking and tools. Does not look at the backend's flag.
boost::asio::awaitable<std::optional<std::uint64_t>> engine_count_tokens_raw(const EngineLink& link,
                                                                             const context::CompactionBackend& backend,
                                                                             json::Value messages,
                                                                             const protocol::AnthropicRequest& request,
                                                                             EngineCountBudget& budget);

// The whole request as the engine would see it.
boost::asio::awaitable<std::optional<std::uint64_t>> engine_token_count(const EngineLink& link,
                                                                        const context::CompactionBackend& backend,
                                                                        const protocol::AnthropicRequest& request,
                                                                        EngineCountBudget& budget);

// One text sent as a lone user message; none at once when the backend's engine counts are switched off.
boost::asio::awaitable<std::optional<std::uint64_t>> engine_count_text(const EngineLink& link,
                                                                       const context::CompactionBackend& backend,
                                                                       const std::string& text,
                                                                       EngineCountBudget& budget);

}  // namespace zv::compaction
