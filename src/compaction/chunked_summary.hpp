#pragma once
// Summaries of one text too large for a single summary call (map over size-bounded chunks, then reduce), and
// the compaction of a request's sole message by its own content.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admission/bounded_keyed_mutexes.hpp"
#include "compaction/compaction_cache.hpp"
#include "compaction/engine_link.hpp"
#include "compaction/engine_token_count.hpp"
#include "context/compaction_services.hpp"
#include "protocol/anthropic_request.hpp"
#include "settings/guard_settings.hpp"
#include "util/result.hpp"

namespace zv::compaction {

inline constexpr std::size_t kMaxSummaryCalls = 32;
inline constexpr std::size_t kMaxReducePasses = 4;
inline constexpr std::chrono::seconds kChunkedSummaryBudget{600};
// Chunks are cut this many characters short of the window.
inline constexpr std::uint64_t kChunkMarginChars = 1792;

// Line-bounded chunks of at most `max` (bytes for a line that fits, characters otherwise); a longer line is cut
// into pieces of `max` characters. Joined in order they give back the text; none is empty.
std::vector<std::string> split_text_into_summariser_chunks(std::string_view text, std::size_t max);

// Each chunk the engine measures above `budget` tokens is split again, smaller in proportion; others pass as
// they are.
boost::asio::awaitable<std::vector<std::string>> verify_and_split_chunks(const EngineLink& link,
                                                                         const context::CompactionBackend& backend,
                                                                         std::vector<std::string> chunks,
                                                                         std::uint64_t budget,
                                                                         EngineCountBudget& count_budget);

boost::asio::awaitable<Result<std::string>> summarise_text_in_chunks(const EngineLink& link,
                                                                     const context::CompactionBackend& backend,
                                                                     const settings::GuardSettings& settings,
                                                                     std::string label, std::string_view text,
                                                                     std::uint64_t window);

struct SingleMessageOutcome {
  enum class Kind { NotApplicable, Compacted, Failed };
  Kind kind = Kind::NotApplicable;
  std::string text;  // the Live Log line when compacted, the error when failed
};

// What the compaction pass knows of the request when its sole message is to be compacted.
struct SingleMessageFigures {
  std::string count_label;  // "measured" or "estimated"
  std::uint64_t window = 0;
  std::uint64_t token_count = 0;
  std::uint64_t threshold = 0;
};

// Replaces the first message's content by a summary of its text. With a conversation key the conversation's lock
// is held throughout, a cached summary of the same message is reused, and a fresh one is persisted and cached.
boost::asio::awaitable<SingleMessageOutcome> compact_single_message(
    std::optional<std::string> conversation_key, CompactionCache& cache, admission::BoundedKeyedMutexes& locks,
    SingleMessageFigures figures, const EngineLink& link, const context::CompactionBackend& backend,
    protocol::AnthropicRequest& request, const settings::GuardSettings& settings);

}  // namespace zv::compaction
