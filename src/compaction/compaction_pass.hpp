#pragma once
// The compaction pass: measures a request against its model's window and, once it reaches the threshold,
// replaces its older messages by a summary the same engine writes (up to four passes, reusing the
// conversation's cached summary when it still matches), compacts a sole message by its own content, or
// truncates an oversized system prompt. It never fails the request: at most it returns one note for the Live Log.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admission/bounded_keyed_mutexes.hpp"
#include "compaction/compaction_cache.hpp"
#include "compaction/engine_link.hpp"
#include "context/compaction_services.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/guard_settings.hpp"
#include "util/result.hpp"

namespace zv::compaction {

inline constexpr std::uint64_t kCountMargin = 512;
inline constexpr std::uint32_t kMaxSplitPasses = 4;

// The reply reserve for tools and reasoning, then window − 6144 − reserve − 512, each step stopping at 0.
std::uint64_t reply_reserve_tokens(bool has_tools, bool reasoning_capable);
std::uint64_t compaction_threshold(std::uint64_t window, bool has_tools, bool reasoning_capable);

// The character estimate of the whole request (fixed overhead plus every message).
std::uint64_t request_estimate(const protocol::AnthropicRequest& request);

// The message that stands for compacted messages: a "user" message with the marker line and the summary.
protocol::AnthropicMessage earlier_conversation_message(const std::string& summary);

struct SplitPassOutcome {
  std::uint64_t messages_removed = 0;
  bool reused_prior = false;
  bool cache_mismatch = false;
  bool source_write_failed = false;
};

// Given on the first split pass of a compaction only.
struct FirstPassData {
  std::string conversation_key;
  CompactionCache& cache;
  admission::BoundedKeyedMutexes& locks;
};

// Where the older messages end: half of them at least, the tail kept within 45 % of the threshold by estimate
// (the four newest always in it), then moved past the answers of a tool call it would separate.
std::size_t split_index(const std::vector<protocol::AnthropicMessage>& messages, std::uint64_t threshold);

// Moves `split` past every answer of the tool calls in the message just before it, while all those answers are
// found; otherwise leaves it.
std::size_t avoid_splitting_a_tool_use_pair(const std::vector<protocol::AnthropicMessage>& messages, std::size_t n,
                                            std::size_t split);

// Truncates the system prompt when no message-level compaction is possible; the note when it did.
std::optional<std::string> compact_oversized_system(protocol::AnthropicRequest& request, std::uint64_t window,
                                                    std::uint64_t threshold);

boost::asio::awaitable<Result<SplitPassOutcome>> single_split_pass(const EngineLink& link,
                                                                   const context::CompactionBackend& backend,
                                                                   protocol::AnthropicRequest& request,
                                                                   std::uint64_t window, std::uint64_t threshold,
                                                                   std::optional<FirstPassData> first,
                                                                   const settings::GuardSettings& settings);

struct PassInputs {
  std::uint64_t window = 0;
  bool has_tools = false;
  bool reasoning_capable = false;
};

boost::asio::awaitable<std::optional<std::string>> maybe_compact(const EngineLink& link,
                                                                 const context::CompactionBackend& backend,
                                                                 protocol::AnthropicRequest& request, PassInputs inputs,
                                                                 CompactionCache& cache,
                                                                 admission::BoundedKeyedMutexes& locks,
                                                                 const settings::GuardSettings& settings);

}  // namespace zv::compaction
