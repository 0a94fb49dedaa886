#pragma once
// One summary call to the engine that serves the request: the size check against the window, the body, the
// progress-aware wait for the reply head and the read of its body within what is left of the same ceiling, and
// the reading of the summary. The four prompt texts of compaction live here too.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "compaction/engine_link.hpp"
#include "context/compaction_services.hpp"
#include "json/json.hpp"
#include "settings/guard_settings.hpp"
#include "util/result.hpp"

namespace zv::compaction {

// Held back from the window for the reply and the prompt overhead.
inline constexpr std::uint64_t kSummaryReserveTokens = 1536;

std::string first_pass_prompt(std::string_view excerpt);
std::string incremental_prompt(std::string_view prior_summary, std::string_view new_messages);
std::string generic_prompt(std::string_view text);
std::string chunk_prompt(std::size_t position, std::size_t count, std::string_view chunk);

// {"id_slot"?, "max_tokens": 512, "messages": [{"content", "role": "user"}], "model", "seed", "stream": false,
// "temperature": 0}.
json::Value summary_request_body(const context::CompactionBackend& backend, const std::string& prompt);

// The step and the ceiling of one summary call's wait.
struct SummaryTimeouts {
  std::chrono::nanoseconds step;
  std::chrono::nanoseconds ceiling;
};
SummaryTimeouts summary_timeouts(const context::CompactionBackend& backend, const settings::GuardSettings& settings);

// The summary text, or the reason there is none. A window of 0 skips the size check.
boost::asio::awaitable<Result<std::string>> summarize(const EngineLink& link, const context::CompactionBackend& backend,
                                                      const settings::GuardSettings& settings, std::string prompt,
                                                      std::string label, std::uint64_t window);

// Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
// Nothing but white space (or nothing at all).
bool is_blank(std::string_view text);

}  // namespace zv::compaction
