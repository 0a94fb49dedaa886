/*
 * Shrinks a text too large for one summary call by splitting it, summarising the pieces in order
 * and then summarising the joined summaries, and uses this to replace the content of a request's
 * first message. The splitter works on text length; the engine's own token count then decides
 * which pieces must be split again. Rounds repeat until the joined summaries fit one final prompt,
 * and limits on rounds, calls and time end in an error instead of a partial summary. The request
 * is changed only once a summary is in hand, so a failure leaves it as it was.
 */
#include "compaction/chunked_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

#include "compaction/summariser.hpp"
#include "prompt/fingerprint.hpp"
#include "protocol/content.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

namespace {

const char* const kSingleMessageMarker =
    "[This message was summarized by Zorvane to stay under this model's context limit \u2014 the original was too "
    "large to send as-is]";

// Byte length of the character at `at`, which must lie inside the text, judged by its first byte
// alone: 0xE2 gives 3. A stray continuation byte counts as 1, so a caller stepping by the result
// always advances, and a sequence cut off by the end of the text is shortened to what is left.
std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - at);
}

// The text of a content that is one string, or one text block and nothing else; null for any other content.
const std::string* sole_text(const json::Value& content) {
  if (content.is_string()) return &content.get_ref<const std::string&>();
  if (!content.is_array() || content.size() != 1) return nullptr;
  const json::Value& block = content.front();
  const std::string* type = protocol::content_block::string_member(block, "type");
  if (type == nullptr || *type != "text") return nullptr;
  return protocol::content_block::string_member(block, "text");
}

}  // namespace

std::vector<std::string> split_text_into_summariser_chunks(std::string_view text, std::size_t max) {
  std::vector<std::string> chunks;
  // With pieces of zero characters the cutting loop below would never advance.
  if (max == 0) return chunks;
  std::string current;
  std::size_t running = 0;
  auto close = [&] {
    if (!current.empty()) chunks.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before being filled again.
    current.clear();
    running = 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
    const std::string_view line(text.data() + start, end - start);
    // Text never has more characters than bytes, so a line whose bytes fit needs no counting.
    // `running` can therefore mix bytes and characters, which at worst closes a chunk early.
    const std::size_t size = line.size() <= max ? line.size() : char_count(line);
    if (size > max) {
      close();
      // Pieces of exactly `max` characters; the last one stays open for the lines that follow.
      std::size_t at = start;
      while (at < end) {
        std::size_t piece_end = at;
        std::size_t chars = 0;
        while (piece_end < end && chars < max) {
          piece_end += utf8_length_at(text, piece_end);
          ++chars;
        }
        std::string piece(text.substr(at, piece_end - at));
        at = piece_end;
        // With `max` 4, the line "abcdefghi\n" gives the chunks "abcd" and "efgh" and leaves "i\n"
        // open with `running` 2, so a following "x\n" still joins it.
        if (at < end) {
          chunks.push_back(std::move(piece));
        } else {
          current = std::move(piece);
          running = chars;
        }
      }
    } else {
      if (running + size > max) close();
      current.append(line);
      running += size;
    }
    start = end;
  }
  close();
  return chunks;
}

asio::awaitable<std::vector<std::string>> verify_and_split_chunks(const EngineLink& link,
                                                                  const context::CompactionBackend& backend,
                                                                  std::vector<std::string> chunks, std::uint64_t budget,
                                                                  EngineCountBudget& count_budget) {
  std::vector<std::string> out;
  for (auto& chunk : chunks) {
    auto counting = engine_count_text(link, backend, chunk, count_budget);
    auto count = co_await std::move(counting);
    // A chunk the engine could not count passes unchanged, just like one within the budget.
    if (count && *count > budget) {
      const std::uint64_t chars = std::max<std::uint64_t>(1, char_count(chunk));
      // The product is capped at the largest value instead of wrapping round; testing `budget` for
      // zero first keeps the division defined.
      const std::uint64_t product = budget != 0 && chars > std::numeric_limits<std::uint64_t>::max() / budget
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : chars * budget;
      // The count is above the budget here, so it is not zero. A chunk of 12000 characters counted
      // at 6000 tokens against a budget of 4000 gives 12000 * 4000 / 6000 / 2 = 4000 characters:
      // half the proportional size, as the pieces are not measured again in this pass. The minimum
      // of 1 keeps the splitter from returning nothing and losing the chunk.
      const std::uint64_t target = std::max<std::uint64_t>(1, product / *count / 2);
      for (auto& piece : split_text_into_summariser_chunks(chunk, target)) out.push_back(std::move(piece));
    } else {
      out.push_back(std::move(chunk));
    }
  }
  co_return out;
}

// The text is a view and the link, backend and settings are references, so they must all stay
// alive until the awaited result arrives.
asio::awaitable<Result<std::string>> summarise_text_in_chunks(const EngineLink& link,
                                                              const context::CompactionBackend& backend,
                                                              const settings::GuardSettings& settings,
                                                              std::string label, std::string_view text,
                                                              std::uint64_t window) {
  // A window of 0 offers nothing to measure against, so the text goes out in one call whatever its
  // length.
  if (window == 0) {
    auto single = summarize(link, backend, settings, generic_prompt(text), label, window);
    co_return co_await std::move(single);
  }
  // Also keeps the subtraction below from wrapping round or leaving no room at all.
  if (window <= kSummaryReserveTokens) {
    co_return fail(
        fmt::format("this model's {}-token window is too small to summarise anything once output and "
                    "prompt overhead are reserved",
                    window));
  }
  // Used as a bound on characters when a whole prompt is tested, and on tokens when the engine
  // counts a chunk.
  const std::uint64_t usable = window - kSummaryReserveTokens;
  // The whole prompt is only made when it fits: the text of an oversized message is not copied again.
  if (char_count(generic_prompt({})) + char_count(text) <= usable) {
    auto single = summarize(link, backend, settings, generic_prompt(text), label, window);
    co_return co_await std::move(single);
  }
  // A window of 8192 gives chunks of 6400. One at or below the margin gives 0, for which the
  // splitter returns no chunks, and the call ends in the error below.
  const std::size_t chunk_chars = window > kChunkMarginChars ? window - kChunkMarginChars : 0;
  std::vector<std::string> chunks = split_text_into_summariser_chunks(text, chunk_chars);
  if (chunks.empty()) co_return fail("the oversized message could not be split into any summarisable chunk");
  // The count budget, the call counter and the deadline are set up once, before the loop, so all
  // rounds draw on the same allowance.
  EngineCountBudget count_budget(*link.clock);
  std::size_t calls = 0;
  const auto deadline = link.clock->now_monotonic() + kChunkedSummaryBudget;
  for (std::size_t pass = 0; pass < kMaxReducePasses; ++pass) {
    auto verifying = verify_and_split_chunks(link, backend, std::move(chunks), usable, count_budget);
    chunks = co_await std::move(verifying);
    const std::size_t n = chunks.size();
    // Tested after the engine check, which can raise the number of chunks, and before the round
    // starts, so no calls are spent on a round that cannot finish. With 20 calls made, 12 chunks
    // pass and 13 are refused.
    if (calls + n > kMaxSummaryCalls) {
      co_return fail(fmt::format(
          "summarising this message would need more than {} summariser calls ({} already made, {} more in this "
          "round) \u2014 it is too large to compact against this model's {}-token window. Refusing rather than "
          "holding the engine for an unbounded number of calls.",
          kMaxSummaryCalls, calls, n, window));
    }
    std::vector<std::string> summaries;
    for (std::size_t i = 0; i < n; ++i) {
      std::string prompt = chunk_prompt(i + 1, n, chunks[i]);
      // Tested before each chunk's call; a call already under way is not interrupted here.
      if (link.clock->now_monotonic() > deadline) {
        co_return fail(
            fmt::format("summarising this message exceeded its {}s wall-clock budget after {} calls \u2014 "
                        "refusing to hold the engine any longer",
                        kChunkedSummaryBudget.count(), calls));
      }
      auto calling = summarize(link, backend, settings, std::move(prompt), label, window);
      auto summary = co_await std::move(calling);
      // One failed chunk fails the whole text, so a summary with a gap is never passed on as
      // complete.
      if (!summary) co_return std::move(summary).take_error();
      ++calls;
      summaries.push_back(std::move(summary).value());
    }
    std::string joined;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      if (i != 0) joined += "\n\n";
      joined += summaries[i];
    }
    std::string final_prompt = generic_prompt(joined);
    // Summaries that are still too long together become the text of the next round, cut and
    // measured like the original. The last round has no successor and reports the failure.
    if (char_count(final_prompt) > usable) {
      if (pass + 1 < kMaxReducePasses) {
        chunks = split_text_into_summariser_chunks(joined, chunk_chars);
        continue;
      }
      co_return fail(
          fmt::format("summarising this message did not converge after {} reduce rounds ({} chunks in the "
                      "final round) \u2014 it is too large for this model's {}-token window",
                      kMaxReducePasses, n, window));
    }
    // The test at the start of the round lets the count reach the limit itself, yet the final
    // summary needs one more call: 32 chunks in the first round would make it the 33rd.
    if (calls >= kMaxSummaryCalls) {
      co_return fail(
          fmt::format("summarising this message hit the {}-call ceiling before it could produce a final summary",
                      kMaxSummaryCalls));
    }
    auto reducing = summarize(link, backend, settings, std::move(final_prompt), label, window);
    co_return co_await std::move(reducing);
  }
  co_return fail("the oversized message could not be split into any summarisable chunk");
}

// Finds a summary in the cache or makes one, then swaps it in for the first message's content. The
// cache and the disk copy come into play only with a conversation key.
asio::awaitable<SingleMessageOutcome> compact_single_message(
    std::optional<std::string> conversation_key, CompactionCache& cache, admission::BoundedKeyedMutexes& locks,
    SingleMessageFigures figures, const EngineLink& link, const context::CompactionBackend& backend,
    protocol::AnthropicRequest& request, const settings::GuardSettings& settings) {
  using Kind = SingleMessageOutcome::Kind;
  if (request.messages.empty()) co_return SingleMessageOutcome{};
  // A message that holds its text as one string is summarised from the request in place: an oversized text is
  // not copied before it is split.
  protocol::ExtractedContent extracted;
  const std::string* sole = sole_text(request.messages.front().content);
  if (sole == nullptr) extracted = protocol::extract_content(request.messages.front().content);
  // Views either the request or `extracted`, so neither may change while the text is being
  // summarised.
  const std::string_view text = sole != nullptr ? std::string_view(*sole) : std::string_view(extracted.text);
  // Images cannot be carried by a text summary, so a message that has any is left alone, as is a
  // blank one.
  if (is_blank(text) || !extracted.images.empty()) co_return SingleMessageOutcome{};

  std::shared_ptr<async::AsyncMutex> mutex;
  // Declared after `mutex` so that it is destroyed first, while the shared pointer still keeps the
  // mutex alive.
  async::AsyncMutex::Guard guard;
  std::string hash;
  // The first message as it stands: the request is only changed once its summary is in hand.
  const std::span<const protocol::AnthropicMessage> first(request.messages.data(), 1);
  if (conversation_key) {
    // Taken before the cache is read: a second request for the same conversation waits here and
    // can then find the summary the first one stored.
    mutex = locks.lock_for(*conversation_key);
    auto locking = mutex->lock();
    guard = co_await std::move(locking);
    hash = prompt::content_hash(first);
  }
  std::optional<std::string> summary;
  if (conversation_key) {
    // Length and hash must both match, since the entry under this key may belong to a longer
    // prefix or to different content.
    if (auto entry = cache.get(*conversation_key); entry && entry->prefix_len == 1 && entry->prefix_hash == hash) {
      summary = entry->summary;
    }
  }
  bool write_failed = false;
  if (!summary) {
    auto summarising = summarise_text_in_chunks(link, backend, settings, "compact_single_message compaction call", text,
                                                figures.window);
    auto fresh = co_await std::move(summarising);
    if (!fresh) co_return SingleMessageOutcome{Kind::Failed, fresh.error()};
    summary = std::move(fresh).value();
    if (conversation_key) {
      // Must come before the content is replaced, because `first` views the request's own message.
      // A failed write does not stop the compaction; it only adds the warning to the outcome text.
      auto persisting = cache.persist_source(hash, protocol::messages_to_bytes(first));
      write_failed = !(co_await std::move(persisting)).ok();
      // Cached without the marker line, which is put in front again on each use.
      cache.set(*conversation_key, CompactionCacheEntry{*summary, hash, 1});
    }
  }
  request.messages.front().content = json::Value(fmt::format("{}\n{}", kSingleMessageMarker, *summary));
  // A threshold of 6000 in a window of 8000 shows 75. The division rounds down, a window of 0
  // shows 0, and a threshold too large to multiply by 100 is capped.
  const std::uint64_t percentage = figures.window == 0 ? 0
                                   : figures.threshold > std::numeric_limits<std::uint64_t>::max() / 100
                                       ? std::numeric_limits<std::uint64_t>::max() / figures.window
                                       : figures.threshold * 100 / figures.window;
  co_return SingleMessageOutcome{
      Kind::Compacted,
      fmt::format("Compacted the sole oversized message's own content \u2014 {} {} tokens crossed the {} ({}%) "
                  "threshold for a {}-token window{}",
                  figures.count_label, figures.token_count, figures.threshold, percentage, figures.window,
                  write_failed ? " \u2014 WARNING: the original message being compacted could not be saved for later "
                                 "recovery (disk write failed); it is now unrecoverable"
                               : "")};
}

}  // namespace zv::compaction
