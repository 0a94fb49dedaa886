/*
 * Brings a request below the token threshold of its model's window by rewriting it in place.
 * maybe_compact counts the tokens, by engine or by character estimate, and chooses by the number
 * of messages: none leads to a cut of the system prompt, one to compaction of that message, more
 * to repeated split passes with a recount after each. A split pass picks a boundary, puts one
 * summary message in place of everything before it and keeps the rest. Only the first pass takes
 * the conversation's lock and uses the cache and the stored sources. A failed summary ends in the
 * returned note.
 */
#include "compaction/compaction_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <span>

#include "compaction/chunked_summary.hpp"
#include "compaction/engine_token_count.hpp"
#include "compaction/summariser.hpp"
#include "prompt/fingerprint.hpp"
#include "prompt/token_estimate.hpp"
#include "protocol/content.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

namespace {

const char* const kEarlierMarker =
    "[Earlier conversation summarized by Zorvane to stay under this model's context limit]";
const char* const kSystemMarker = "[Zorvane truncated this system prompt to stay under the model's context limit]\n";
// Length of kSystemMarker in characters, its newline included. It must change together with that
// text, or the truncated prompt misses its allowance.
constexpr std::uint64_t kSystemMarkerChars = 79;
const char* const kExactCountNote =
    "Exact token count unavailable this turn \u2014 fell back to the character estimate, so the context reading may "
    "be off.";

// Stops at 0, because an unsigned 1472 - 2000 would wrap into a huge budget.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The first `n` messages, in place.
std::span<const protocol::AnthropicMessage> leading(const std::vector<protocol::AnthropicMessage>& messages,
                                                    std::size_t n) {
  // A view without a copy: n must not exceed the message count, and the span is invalid once
  // replace_head has swapped the vector.
  return {messages.data(), n};
}

std::string transcript(const std::vector<protocol::AnthropicMessage>& messages, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i != from) out += '\n';
    out += fmt::format("{}: {}", messages[i].role, protocol::extract_content(messages[i].content).text);
  }
  return out;
}

// Needs split to be at most the message count, otherwise the reserve size wraps. The tail is moved
// and the first split messages are dropped, so hashes and source text must be taken beforehand.
// Ten messages with split 6 become five: the summary and the four newest.
void replace_head(protocol::AnthropicRequest& request, std::size_t split, const std::string& summary) {
  std::vector<protocol::AnthropicMessage> rewritten;
  rewritten.reserve(request.messages.size() - split + 1);
  rewritten.push_back(earlier_conversation_message(summary));
  for (std::size_t i = split; i < request.messages.size(); ++i) rewritten.push_back(std::move(request.messages[i]));
  request.messages = std::move(rewritten);
}

// Plain string content has no blocks and so yields no ids; a block counts only with type
// "tool_use" and a string id.
std::vector<std::string> tool_use_ids(const protocol::AnthropicMessage& message) {
  std::vector<std::string> ids;
  if (!message.content.is_array()) return ids;
  for (const auto& block : message.content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto id = block.find("id");
    if (type != block.end() && *type == "tool_use" && id != block.end() && id->is_string()) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace

std::uint64_t reply_reserve_tokens(bool has_tools, bool reasoning_capable) {
  if (has_tools) return reasoning_capable ? 5120 : 1024;
  return reasoning_capable ? 4096 : 64;
}

// A 32768-token window with tools and reasoning gives 32768 - 6144 - 5120 - 512 = 20992. Without
// either, windows up to 6720 give 0, and no count is below that, so such requests always go on to
// compaction.
std::uint64_t compaction_threshold(std::uint64_t window, bool has_tools, bool reasoning_capable) {
  return saturating_sub(
      saturating_sub(saturating_sub(window, 6144), reply_reserve_tokens(has_tools, reasoning_capable)), 512);
}

std::uint64_t request_estimate(const protocol::AnthropicRequest& request) {
  std::uint64_t total = prompt::estimate_request_fixed_overhead_tokens(request);
  for (const auto& message : request.messages) total = saturating_add(total, prompt::estimate_message_tokens(message));
  return total;
}

protocol::AnthropicMessage earlier_conversation_message(const std::string& summary) {
  return protocol::AnthropicMessage{"user", json::Value(fmt::format("{}\n{}", kEarlierMarker, summary))};
}

std::size_t avoid_splitting_a_tool_use_pair(const std::vector<protocol::AnthropicMessage>& messages, std::size_t n,
                                            std::size_t split) {
  n = std::min(n, messages.size());
  // Each further round moves split forward by at least one message, so the loop ends. It runs
  // again because the message now just before split could itself hold tool calls.
  for (;;) {
    if (split == 0 || split >= n) return split;
    const auto& before = messages[split - 1];
    const auto ids = tool_use_ids(before);
    if (before.role != "assistant" || ids.empty()) return split;
    // Sets make repeated ids count once, so comparing the two sizes tells whether every call has
    // an answer.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::set<std::string> answered;
    std::size_t after = split;
    for (std::size_t i = split; i < n && answered.size() < wanted.size(); ++i) {
      if (!messages[i].content.is_array()) continue;
      bool any = false;
      for (const auto& block : messages[i].content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto id = block.find("tool_use_id");
        if (type != block.end() && *type == "tool_result" && id != block.end() && id->is_string() &&
            wanted.contains(id->get<std::string>())) {
          answered.insert(id->get<std::string>());
          any = true;
        }
      }
      // Ends up just past the last message that brought an answer: a call in message 4 answered in
      // messages 5 and 6 moves split from 5 to 7.
      if (any) after = i + 1;
    }
    // With an answer missing, no position after the call would complete the pair, so the split
    // stays where it was.
    if (answered.size() < wanted.size()) return split;
    split = after;
    // A result of n means that no tail is left and the whole list goes into the summary.
    if (split >= n) return split;
  }
}

std::size_t split_index(const std::vector<protocol::AnthropicMessage>& messages, std::uint64_t threshold) {
  const std::size_t n = messages.size();
  std::size_t split = n / 2;
  if (threshold != 0) {
    // For a threshold of 10000 the tail may hold 4500 estimated tokens.
    const auto tail_budget = static_cast<std::uint64_t>(std::floor(0.45 * static_cast<double>(threshold)));
    std::uint64_t running = 0;
    std::size_t tail_start = n;
    for (std::size_t i = n; i-- > 0;) {
      running = saturating_add(running, prompt::estimate_message_tokens(messages[i]));
      // The newest four messages enter the tail whatever they cost, but they still use up the
      // budget for older ones.
      const bool newest_four = n - i <= 4;
      if (!newest_four && running > tail_budget) break;
      tail_start = i;
    }
    // Ten messages of 1000 tokens under a budget of 4500 stop the walk at index 5, so tail_start
    // is 6 and split is max(5, 6) = 6. At 500 tokens each the tail could reach back to index 1,
    // but the half rule puts split at 5. With six messages the half rule also wins over the newest
    // four: max(3, 2) = 3.
    split = std::max(n / 2, std::min(n >= 4 ? n - 4 : 0, tail_start));
  }
  return avoid_splitting_a_tool_use_pair(messages, n, split);
}

std::optional<std::string> compact_oversized_system(protocol::AnthropicRequest& request, std::uint64_t window,
                                                    std::uint64_t threshold) {
  auto text = protocol::system_text(request.system);
  if (!text) return std::nullopt;
  const std::uint64_t system_tokens = char_count(*text) / 4;
  if (system_tokens == 0) return std::nullopt;
  const std::uint64_t others = saturating_sub(request_estimate(request), system_tokens);
  // What the system prompt may take once everything else is counted; 0 when the rest already fills
  // the threshold, which leaves only the marker.
  const std::uint64_t allowance = saturating_sub(threshold, others);
  if (system_tokens <= allowance) return std::nullopt;
  // The marker is paid for out of the allowance: 1000 tokens are 4000 characters, of which 3921
  // remain for the text.
  const std::uint64_t keep = saturating_sub(allowance * 4, kSystemMarkerChars);
  // The first `keep` characters of the text.
  std::size_t end = 0;
  std::uint64_t chars = 0;
  // Counts characters but advances over bytes. The inner loop swallows UTF-8 continuation bytes
  // (10xxxxxx), so the cut never falls inside a multi-byte character, which would leave invalid
  // text in the JSON.
  while (end < text->size() && chars < keep) {
    ++end;
    while (end < text->size() && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  request.system = json::Value(std::string(kSystemMarker) + text->substr(0, end));
  return fmt::format(
      "Truncated an oversized system prompt from ~{} to ~{} tokens \u2014 no message-level compaction was possible "
      "(too few/uncompactable messages) to bring an estimated {} tokens under the {}-token threshold for a {}-token "
      "window",
      system_tokens, chars / 4, others + system_tokens, threshold, window);
}

asio::awaitable<Result<SplitPassOutcome>> single_split_pass(const EngineLink& link,
                                                            const context::CompactionBackend& backend,
                                                            protocol::AnthropicRequest& request, std::uint64_t window,
                                                            std::uint64_t threshold, std::optional<FirstPassData> first,
                                                            const settings::GuardSettings& settings) {
  // Declared before the guard so that it outlives it: locals are destroyed in reverse order. On
  // the first pass the lock is held through the engine call and the cache write, so a second
  // request for the same conversation waits and can then find the new summary.
  std::shared_ptr<async::AsyncMutex> mutex;
  async::AsyncMutex::Guard guard;
  if (first) {
    mutex = first->locks.lock_for(first->conversation_key);
    auto locking = mutex->lock();
    guard = co_await std::move(locking);
  }
  SplitPassOutcome outcome;
  const auto& messages = request.messages;
  const std::size_t n = messages.size();
  std::size_t split = split_index(messages, threshold);

  std::optional<CompactionCacheEntry> prior;
  if (first) {
    // An entry that covers more messages than split is passed over without counting as a mismatch.
    // Otherwise the same number of leading messages must hash to the stored value, since a
    // matching key alone does not prove that the history is unchanged.
    if (auto entry = first->cache.get(first->conversation_key); entry && entry->prefix_len <= split) {
      if (prompt::content_hash(leading(messages, entry->prefix_len)) == entry->prefix_hash) {
        prior = std::move(entry);
      } else {
        outcome.cache_mismatch = true;
      }
    }
  }
  const std::size_t k = prior ? prior->prefix_len : 0;
  bool reuse_only = false;
  if (prior && k != 0) {
    // Estimates the request as it would be with the cached summary in place of the first k
    // messages. Below 85 % of the threshold (17843 of 20992) that summary is enough, and split
    // goes back to k so that the newer messages stay verbatim and no engine call is made.
    std::uint64_t estimate =
        saturating_add(prompt::estimate_request_fixed_overhead_tokens(request),
                       prompt::estimate_message_tokens(earlier_conversation_message(prior->summary)));
    for (std::size_t i = k; i < n; ++i)
      estimate = saturating_add(estimate, prompt::estimate_message_tokens(messages[i]));
    if (estimate < static_cast<std::uint64_t>(std::floor(0.85 * static_cast<double>(threshold)))) {
      split = k;
      reuse_only = true;
    }
  }
  const std::size_t start = k;
  bool all_blank = true;
  for (std::size_t i = start; i < split && all_blank; ++i) {
    all_blank = is_blank(protocol::extract_content(messages[i].content).text);
  }
  // Also true when start equals split, as the loop then checks nothing; this is how the reuse-only
  // case gets to the early return below. Without a prior summary, blank messages give nothing to
  // summarise and the request stays untouched.
  if (all_blank) {
    if (!prior) co_return SplitPassOutcome{};
    split = start;
  }
  std::string hash;
  std::string source;
  // Must run before replace_head, which drops these messages. The hash covers the list from
  // message 0, not from start, so that a later request can check it against its own leading
  // messages.
  if (first && !reuse_only) {
    const auto head = leading(messages, split);
    hash = prompt::content_hash(head);
    source = protocol::messages_to_bytes(head);
  }
  // Nothing new to fold in: the cached summary goes in as it is, and its entry is stored again
  // with the prefix length and hash it was made for.
  if (split == start && prior) {
    replace_head(request, split, prior->summary);
    if (first) first->cache.set(first->conversation_key, *prior);
    outcome.messages_removed = split;
    outcome.reused_prior = true;
    co_return outcome;
  }
  // Only the messages after the cached prefix are sent. With a prefix of 6 and split 10, messages
  // 6 to 9 are merged into the prior summary, and the new entry then covers all 10.
  std::string lines = transcript(messages, start, split);
  std::string prompt_text = prior ? incremental_prompt(prior->summary, lines) : first_pass_prompt(lines);
  auto summarising =
      summarize(link, backend, settings, std::move(prompt_text), "single_split_pass compaction call", window);
  auto summary = co_await std::move(summarising);
  // Returns before the request or the cache is changed, so a failed summary costs this pass only.
  if (!summary) co_return std::move(summary).take_error();
  replace_head(request, split, summary.value());
  // Later passes have no first-pass data: their list begins with a summary message, so its hash
  // would not describe the conversation's own messages. A failed write is only flagged; the
  // summary is still cached and used.
  if (first && !reuse_only) {
    auto persisting = first->cache.persist_source(hash, std::move(source));
    outcome.source_write_failed = !(co_await std::move(persisting)).ok();
    first->cache.set(first->conversation_key, CompactionCacheEntry{summary.value(), hash, split});
  }
  outcome.messages_removed = split;
  outcome.reused_prior = prior.has_value();
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> maybe_compact(const EngineLink& link,
                                                          const context::CompactionBackend& backend,
                                                          protocol::AnthropicRequest& request, PassInputs inputs,
                                                          CompactionCache& cache, admission::BoundedKeyedMutexes& locks,
                                                          const settings::GuardSettings& settings) {
  const std::uint64_t window = inputs.window;
  const std::uint64_t threshold = compaction_threshold(window, inputs.has_tools, inputs.reasoning_capable);
  // One budget is shared by all engine counts of this call, the recounts after each pass included.
  EngineCountBudget budget(*link.clock);

  std::optional<std::uint64_t> measured;
  if (backend.engine_count_enabled) {
    auto counting = engine_token_count(link, backend, request, budget);
    measured = co_await std::move(counting);
  }
  std::uint64_t count = 0;
  std::optional<std::string> kept_note;
  if (measured) {
    count = saturating_add(*measured, kCountMargin);
  } else {
    count = saturating_add(request_estimate(request), kCountMargin);
    // This note gets out only if the request is below the threshold; once compaction starts, the
    // notes further down take its place.
    if (backend.engine_count_enabled) kept_note = kExactCountNote;
  }
  const std::string source_word = measured ? "measured" : "estimated";
  // Reaching the threshold exactly is enough to compact: a measured 20480 plus the margin of 512
  // is 20992, which is not below 20992.
  if (count < threshold) co_return kept_note;

  const std::size_t n = request.messages.size();
  if (n == 0) co_return compact_oversized_system(request, window, threshold);
  if (n == 1) {
    auto single = compact_single_message(prompt::conversation_fingerprint(request), cache, locks,
                                         SingleMessageFigures{source_word, window, count, threshold}, link, backend,
                                         request, settings);
    auto outcome = co_await std::move(single);
    switch (outcome.kind) {
      case SingleMessageOutcome::Kind::Failed:
        co_return fmt::format(
            "Compaction of the sole oversized message failed \u2014 proceeding with the request as-is (not "
            "compacted): {}",
            outcome.text);
      case SingleMessageOutcome::Kind::Compacted: co_return outcome.text;
      case SingleMessageOutcome::Kind::NotApplicable: co_return compact_oversized_system(request, window, threshold);
    }
  }
  // Taken before the first pass, because the passes replace the messages it is computed from.
  const std::string key = prompt::conversation_fingerprint(request);

  std::optional<std::uint64_t> overhead;
  if (measured && backend.engine_count_enabled) {
    // Counting with an empty message array gives the cost of everything that compaction cannot
    // shrink. If this count fails, overhead stays empty and the check below is skipped.
    auto counting = engine_count_tokens_raw(link, backend, json::Value::array(), request, budget);
    if (auto raw = co_await std::move(counting)) overhead = saturating_add(*raw, kCountMargin);
  } else {
    overhead = prompt::estimate_request_fixed_overhead_tokens(request);
  }
  // When the fixed part alone reaches the threshold, no summary could bring the request under it,
  // so no engine time is spent. A threshold of 0 is exempt, as every overhead would reach it.
  if (overhead && threshold != 0 && *overhead >= threshold) co_return std::nullopt;

  std::uint32_t passes = 0;
  std::uint32_t reused = 0;
  std::uint64_t removed = 0;
  bool mismatch = false;
  bool write_failed = false;
  while (count >= threshold && request.messages.size() >= 2 && passes < kMaxSplitPasses) {
    std::optional<FirstPassData> first;
    // Built with emplace, since the reference members rule out assigning a FirstPassData.
    if (passes == 0) first.emplace(FirstPassData{key, cache, locks});
    auto splitting = single_split_pass(link, backend, request, window, threshold, std::move(first), settings);
    auto outcome = co_await std::move(splitting);
    if (!outcome) {
      const std::string earlier =
          passes == 0
              ? std::string()
              : fmt::format(" (after {} earlier chunked pass(es), {} message(s) removed so far)", passes, removed);
      // Only the failing pass is without effect; what earlier passes replaced stays replaced in
      // the request.
      co_return fmt::format(
          "Compaction pass failed{} \u2014 proceeding with the request as-is (not fully compacted): {}", earlier,
          outcome.error());
    }
    // From the second pass on this includes the summary message of the pass before. Ten messages
    // split at 6 leave five, and a second split at 2 removes that summary and one more, giving 8.
    removed += outcome->messages_removed;
    // Reaches 1 at most, because a prior summary is looked up on the first pass only.
    if (outcome->reused_prior) ++reused;
    mismatch = mismatch || outcome->cache_mismatch;
    write_failed = write_failed || outcome->source_write_failed;
    ++passes;
    std::optional<std::uint64_t> recount;
    if (backend.engine_count_enabled) {
      auto counting = engine_token_count(link, backend, request, budget);
      recount = co_await std::move(counting);
    }
    count = recount ? saturating_add(*recount, kCountMargin) : request_estimate(request);
  }
  const std::string mismatch_suffix =
      mismatch ? " \u2014 cache content mismatch detected on the first pass (fingerprint matched a cached entry but "
                 "its content didn't); computed a fresh summary instead of reusing it"
               : "";
  const std::string write_suffix =
      write_failed ? " \u2014 WARNING: the original messages being compacted could not be saved for later recovery "
                     "(disk write failed); they are now unrecoverable"
                   : "";
  const std::string reuse_text =
      reused != 0 ? fmt::format(" ({} incremental \u2014 reused a prior summary instead of redoing it)", reused) : "";

  // A single message is left only if a split reached the end of the list, for instance when the
  // answers to a tool call ran to the last message. Any smaller split leaves the summary and at
  // least one other message.
  if (count >= threshold && request.messages.size() == 1) {
    CompactionCache& unused_cache = cache;
    // The message left is the summary a pass put in, so no conversation fingerprint goes with it.
    auto single = compact_single_message(std::nullopt, unused_cache, locks,
                                         SingleMessageFigures{source_word, window, count, threshold}, link, backend,
                                         request, settings);
    auto outcome = co_await std::move(single);
    if (outcome.kind == SingleMessageOutcome::Kind::Failed) {
      co_return fmt::format(
          "Compaction pass failed (after {} earlier chunked pass(es), {} message(s) removed so far) \u2014 proceeding "
          "with the request as-is (not fully compacted): {}",
          passes, removed, outcome.text);
    }
    // When the sole message could not be compacted this way, control falls through to the general
    // note, which then reports that the count is still over.
    if (outcome.kind == SingleMessageOutcome::Kind::Compacted) {
      co_return fmt::format("{} (after {} earlier chunked pass(es), {} message(s) total){}{}", outcome.text, passes,
                            removed, mismatch_suffix, write_suffix);
    }
  }
  const std::string still_over =
      count >= threshold ? " \u2014 still over threshold after the max-passes circuit breaker; proceeding as-is rather "
                           "than looping indefinitely"
                         : "";
  co_return fmt::format(
      "Compacted {} earlier message(s) across {} pass(es){} \u2014 estimated down to {} tokens (threshold {} for a "
      "{}-token window){}{}{}",
      removed, passes, reuse_text, count, threshold, window, still_over, mismatch_suffix, write_suffix);
}

}  // namespace zv::compaction
