/*
 * Exercises the compaction pass, from its pure helpers up to whole runs against a scripted engine
 * on loopback. A fixture test queues engine replies, builds a request from messages of known
 * estimated size, and runs it through compact(); it then examines the rewritten request, the
 * returned note and the posts the engine received. Replies are used up in the order they were
 * queued, so they have to follow the order of the pass's own calls, and the last one is repeated
 * when more calls come. Between two compact() calls in a test the cache carries the earlier
 * summary over.
 */
#include "compaction/compaction_pass.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "compaction/summariser.hpp"
#include "compaction_harness.hpp"
#include "prompt/fingerprint.hpp"
#include "prompt/token_estimate.hpp"
#include "support/temp_dir.hpp"

namespace zv::compaction {
namespace {

using protocol::AnthropicMessage;
using testing::CompactionHarness;
using testing::count_reply;
using testing::kJsonReply;
using testing::run;
using testing::summary_reply;
using testing::text_message;

// A text message whose estimate is exactly `tokens` (a JSON string of 4 × tokens characters, quotes included).
AnthropicMessage sized(std::string role, std::uint64_t tokens, char fill = 'x') {
  // The two quotes of the JSON form account for the minus 2: 10 tokens are 38 characters plus 2
  // quotes, 40 in all. `tokens` must be at least 1, as 0 would wrap around to a huge length.
  // `fill` should be a character JSON does not escape, or the size is off; different letters also
  // let a test recognise a message in a posted body.
  return text_message(std::move(role), std::string(tokens * 4 - 2, fill));
}

// One assistant message with a tool_use block for each id, so several ids model calls made in
// parallel.
AnthropicMessage tool_call(std::vector<std::string> ids) {
  json::Value blocks = json::Value::array();
  for (auto& id : ids)
    blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", json::Value::object()}});
  return AnthropicMessage{"assistant", blocks};
}

// The matching answers, which the protocol carries in a user message. Calling it once per id
// spreads the answers to one call over several messages, the case the split has to cope with.
AnthropicMessage tool_answer(std::vector<std::string> ids) {
  json::Value blocks = json::Value::array();
  for (auto& id : ids) blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}});
  return AnthropicMessage{"user", blocks};
}

// Gives an empty string for block content, so a comparison with expected text fails plainly
// instead of throwing on the wrong JSON type.
std::string text_of(const AnthropicMessage& m) { return m.content.is_string() ? m.content.get<std::string>() : ""; }

// ------------------------------------------------------------------------------------------- pure functions

TEST(CompactionThreshold, ReservesForTheReplyByToolsAndReasoning) {
  struct Case {
    std::uint64_t window;
    bool tools;
    bool reasoning;
    std::uint64_t threshold;
  };
  // The first row holds back 32768 - 26048 = 6720 tokens, and the same 6720 taken from 8192 give
  // the 1472 used throughout the tests below. With tools and reasoning the reserve is 32768 -
  // 20992 = 11776, more than an 8192-token window has; the result then stops at 0, where an
  // unsigned subtraction would wrap to a huge threshold.
  for (const auto& c : std::vector<Case>{{32768, false, false, 26048},
                                         {32768, false, true, 22016},
                                         {32768, true, false, 25088},
                                         {32768, true, true, 20992},
                                         {8192, true, true, 0},
                                         {0, false, false, 0}}) {
    EXPECT_EQ(compaction_threshold(c.window, c.tools, c.reasoning), c.threshold) << c.window << c.tools << c.reasoning;
  }
}

TEST(SplitIndex, KeepsATailWithinItsBudgetAndAtLeastHalfGoes) {
  std::vector<AnthropicMessage> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(sized(i % 2 ? "assistant" : "user", i >= 6 ? 1000 : 2000));
  // The result is the index of the first message kept. The last four make up 4000 tokens; a fifth
  // would bring the tail to 6000, over its budget. Sending half away would already allow 5, so
  // here the budget decides and not the half.
  EXPECT_EQ(split_index(ten, 10000), 6u);
  EXPECT_EQ(split_index(ten, 0), 5u) << "a zero threshold splits in half";
  // Small messages all fit the tail: half of them still go.
  std::vector<AnthropicMessage> small(8, sized("user", 10));
  EXPECT_EQ(split_index(small, 10000), 4u);
  std::vector<AnthropicMessage> two{sized("user", 1000), sized("assistant", 1000)};
  // One of two goes, which leaves the newest message in place unsummarised.
  EXPECT_EQ(split_index(two, 1472), 1u);
}

TEST(ToolUsePairs, ASplitNeverSeparatesACallFromItsAnswers) {
  struct Case {
    std::string name;
    std::vector<AnthropicMessage> messages;
    std::size_t split;
    std::size_t expected;
  };
  // `split` is the first message kept, so a pair is cut when the call lies just before it and an
  // answer at or after it. In the first case the call is message 1 and its answers are 2 and 3, so
  // the split moves from 2 to 4 and they leave together. Where an answer is missing there is no
  // complete set to keep together and the split stays put. An answer further on pulls the messages
  // in between along, from 2 to 5. The result may equal the message count, which leaves no tail.
  const std::vector<Case> cases = {
      {"both answers follow",
       {sized("user", 5), tool_call({"a", "b"}), tool_answer({"a"}), tool_answer({"b"}), sized("assistant", 5),
        sized("user", 5)},
       2,
       4},
      {"one answer missing",
       {sized("user", 5), tool_call({"a", "b"}), tool_answer({"a"}), sized("assistant", 5), sized("user", 5)},
       2,
       2},
      {"answers in the last message", {sized("user", 5), tool_call({"a"}), tool_answer({"a"})}, 2, 3},
      {"not after an assistant message", {sized("user", 5), sized("user", 5), tool_answer({"a"})}, 2, 2},
      {"answered further on",
       {sized("user", 5), tool_call({"a", "b"}), tool_answer({"a"}), sized("assistant", 5), tool_answer({"b"}),
        sized("user", 5)},
       2,
       5},
      {"split at 0", {tool_call({"a"}), tool_answer({"a"})}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(avoid_splitting_a_tool_use_pair(c.messages, c.messages.size(), c.split), c.expected) << c.name;
  }
}

TEST(OversizedSystem, TruncatesBehindTheMarkerOnlyWhenItDoesNotFit) {
  protocol::AnthropicRequest request;
  // 40000 characters make the 10000 tokens named in the note.
  request.system = json::Value::array({{{"type", "text"}, {"text", std::string(40000, 's')}}});
  auto note = compact_oversized_system(request, 8192, 1472);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "Truncated an oversized system prompt from ~10000 to ~1452 tokens \u2014 no message-level compaction was "
            "possible (too few/uncompactable messages) to bring an estimated 10000 tokens under the 1472-token "
            "threshold for a 8192-token window");
  const std::string marker = "[Zorvane truncated this system prompt to stay under the model's context limit]\n";
  ASSERT_TRUE(request.system->is_string());
  // The marker is 79 characters long and counts towards the limit: 1472 * 4 = 5888 characters in
  // total leave 5809 of the prompt. The note's 1452 is 5809 / 4 rounded down, the kept text
  // without the marker. The block array has become one plain string.
  EXPECT_EQ(request.system->get<std::string>(), marker + std::string(1472 * 4 - 79, 's'));

  protocol::AnthropicRequest tiny;
  tiny.system = json::Value("abc");
  // Without a note the request must be untouched, which holds for this short prompt even at a
  // threshold of 0.
  EXPECT_FALSE(compact_oversized_system(tiny, 8192, 0));
  EXPECT_EQ(*tiny.system, json::Value("abc"));
}

// ------------------------------------------------------------------------------------------------- the pass

struct PassFixture : ::testing::Test {
  testing::TempDir dir;
  CompactionHarness h;
  // Built from h.clock and dir.path, so both have to stay declared above it. It shares the harness
  // clock, which these tests never advance, so no entry expires between two turns.
  std::shared_ptr<CompactionCache> cache = std::make_shared<CompactionCache>(h.clock, dir.path / "compaction-sources");
  admission::BoundedKeyedMutexes locks{64};
  settings::GuardSettings settings;

  // Rewrites `request` in place and returns the note for the log, or nothing when there is nothing
  // to tell. Tests that need the original messages or their fingerprint must take them before this
  // call.
  std::optional<std::string> compact(protocol::AnthropicRequest& request, PassInputs inputs) {
    return run(maybe_compact(h.link, h.backend, request, inputs, *cache, locks, settings));
  }
  static protocol::AnthropicRequest request_of(std::vector<AnthropicMessage> messages) {
    protocol::AnthropicRequest request;
    request.model = "tiny";
    request.messages = std::move(messages);
    return request;
  }
};

const PassInputs k8k{8192, false, false};  // threshold 1472

TEST_F(PassFixture, BelowTheThresholdNothingChangesAndAFailedCountLeavesItsNote) {
  // The failed count is not retried, as the single post below shows. The pass goes on with the
  // estimate, and the note is the sole trace of it.
  h.engine.push_script("@@status 404\n" + kJsonReply + "{}");
  auto request = request_of({sized("user", 10), sized("assistant", 10)});
  const auto before = request.messages;
  EXPECT_EQ(compact(request, k8k),
            "Exact token count unavailable this turn \u2014 fell back to the character estimate, so the context "
            "reading may be off.");
  EXPECT_EQ(request.messages.size(), before.size());
  EXPECT_EQ(h.posts().size(), 1u);

  // With engine counts switched off nothing has failed, so the same small request gives no note at
  // all.
  h.backend.engine_count_enabled = false;
  EXPECT_EQ(compact(request, k8k), std::nullopt);
}

TEST_F(PassFixture, AMeasuredCountExactlyAtTheThresholdCompactsOneLessDoesNot) {
  auto request = request_of({sized("user", 10), sized("assistant", 10)});
  // The pass adds 512 to the engine's count before comparing: 959 + 512 = 1471 stays below 1472,
  // while 960 + 512 reaches it and compacts.
  h.engine.push_script(count_reply(1472 - 512 - 1));
  EXPECT_EQ(compact(request, k8k), std::nullopt);
  EXPECT_EQ(request.messages.size(), 2u);

  // The replies must be queued in exactly this sequence, because the pass counts several times
  // before and after it asks for the summary; a count served where a summary is expected would
  // fail the pass. The 542 in the note is the recount of 30 plus the same 512.
  h.engine.push_script(count_reply(1472 - 512));  // the first count: at the threshold
  h.engine.push_script(count_reply(100));         // the fixed overhead
  h.engine.push_script(count_reply(20));          // the summary's size check
  h.engine.push_script(summary_reply("S"));
  h.engine.push_script(count_reply(30));  // the recount
  auto note = compact(request, k8k);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "Compacted 1 earlier message(s) across 1 pass(es) \u2014 estimated down to 542 tokens (threshold 1472 for "
            "a 8192-token window)");
  EXPECT_EQ(text_of(request.messages[0]),
            "[Earlier conversation summarized by Zorvane to stay under this model's context limit]\nS");
}

TEST_F(PassFixture, TwoMessagesOverTheThresholdLeaveTheSummaryAndTheNewestWithItsSourceFileKept) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("they talked"));
  auto request = request_of({sized("user", 1000), sized("assistant", 1000, 'y')});
  // Copied now, since the pass replaces this message and the content hash below has to cover the
  // original.
  const std::vector<AnthropicMessage> first{request.messages[0]};
  // Taken before the pass as well: the fingerprint depends on how the first message begins, and
  // the summary will change that.
  const auto key = prompt::conversation_fingerprint(request);
  auto note = compact(request, k8k);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(text_of(request.messages[0]),
            "[Earlier conversation summarized by Zorvane to stay under this model's context limit]\nthey talked");
  EXPECT_EQ(request.messages[1].content, sized("assistant", 1000, 'y').content);
  EXPECT_EQ(*note, "Compacted 1 earlier message(s) across 1 pass(es) \u2014 estimated down to " +
                       std::to_string(request_estimate(request)) + " tokens (threshold 1472 for a 8192-token window)");
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("conversation excerpt in one short paragraph"), std::string::npos);
  // The excerpt names each message's role before its text. The backslashes are doubled because the
  // posted body is JSON, where a line break is written as an escape.
  EXPECT_NE(posts[0].body.find("\\n\\nuser: xxx"), std::string::npos);

  const std::string hash = prompt::content_hash(first);
  auto entry = cache->get(key);
  ASSERT_TRUE(entry);
  // The entry ties the summary to the hash of the messages it replaced and to their number, 1; a
  // later turn needs both to tell whether its own start is still the same.
  EXPECT_EQ(*entry, (CompactionCacheEntry{"they talked", hash, 1}));
  const auto file = dir.path / "compaction-sources" / (hash + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file holds the replaced messages byte for byte in their protocol form, so the originals
  // can be recovered from it.
  EXPECT_EQ(cache->load_source(hash).value(), protocol::messages_to_bytes(first));
}

TEST_F(PassFixture, TheNextTurnFoldsNewMessagesIntoTheCachedSummary) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("turn one"));
  h.engine.push_script(summary_reply("turn two"));
  auto turn1 = request_of({sized("user", 1000), sized("assistant", 1000, 'y'), sized("user", 5, 'z')});
  (void)compact(turn1, k8k);
  ASSERT_EQ(turn1.messages.size(), 3u);
  // The full history again, now with another 1000-token message. Putting the cached summary in
  // place of the first message is no longer enough, so the next message has to be folded in too.
  auto turn2 = request_of({sized("user", 1000), sized("assistant", 1000, 'y'), sized("user", 5, 'z'),
                           sized("assistant", 1000, 'w'), sized("user", 5, 'v')});
  auto note = compact(turn2, k8k);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find(" (1 incremental \u2014 reused a prior summary instead of redoing it)"), std::string::npos)
      << *note;
  EXPECT_EQ(note->find("mismatch"), std::string::npos);
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 2u);
  // The second call is given the earlier summary and the one message that newly leaves, not the
  // first message again; that saves the engine from reading the covered part twice.
  EXPECT_NE(posts[1].body.find("[PRIOR SUMMARY]\\nturn one\\n\\n[NEW MESSAGES SINCE]\\nassistant: yyy"),
            std::string::npos);
  // Two of the five messages have gone into one summary, which leaves 5 - 2 + 1 = 4.
  ASSERT_EQ(turn2.messages.size(), 4u);
  EXPECT_EQ(text_of(turn2.messages[0]),
            "[Earlier conversation summarized by Zorvane to stay under this model's context limit]\nturn two");
}

TEST_F(PassFixture, ACachedSummaryThatAloneFitsIsReusedWithoutASummaryCall) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("turn one"));
  auto turn1 = request_of({sized("user", 1000), sized("assistant", 1000, 'y'), sized("user", 5, 'z')});
  (void)compact(turn1, k8k);
  // Here the new turn adds 10 tokens, not 1005 as in the test before, so swapping in the cached
  // summary does the whole job and the engine is not called a second time.
  auto turn2 = request_of({sized("user", 1000), sized("assistant", 1000, 'y'), sized("user", 5, 'z'),
                           sized("assistant", 5, 'w'), sized("user", 5, 'v')});
  auto note = compact(turn2, k8k);
  EXPECT_EQ(h.posts().size(), 1u);
  ASSERT_EQ(turn2.messages.size(), 5u);
  EXPECT_EQ(text_of(turn2.messages[0]),
            "[Earlier conversation summarized by Zorvane to stay under this model's context limit]\nturn one");
  EXPECT_NE(note->find("(1 incremental"), std::string::npos);
}

TEST_F(PassFixture, AnEditedEarlyMessageGetsAFreshSummaryAndTheMismatchSuffix) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("turn one"));
  h.engine.push_script(summary_reply("fresh"));
  auto turn1 = request_of({sized("user", 1000), sized("assistant", 1000, 'y'), sized("user", 5, 'z')});
  (void)compact(turn1, k8k);
  // Past the first 500 characters: the same conversation, a different first message.
  auto edited = sized("user", 1000);
  // 3000 + 998 = 3998 characters is the length sized() gives for 1000 tokens, so the estimate
  // stays the same. The opening is unchanged and still finds the cached entry, whose content hash
  // then no longer agrees; reusing that summary would describe text the user has since edited.
  edited.content = json::Value(edited.content.get<std::string>().substr(0, 3000) + std::string(998, 'E'));
  auto turn2 = request_of({edited, sized("assistant", 1000, 'y'), sized("user", 5, 'z'), sized("assistant", 5, 'w'),
                           sized("user", 5, 'v')});
  auto note = compact(turn2, k8k);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find(" \u2014 cache content mismatch detected on the first pass (fingerprint matched a cached entry "
                       "but its content didn't); computed a fresh summary instead of reusing it"),
            std::string::npos)
      << *note;
  EXPECT_EQ(note->find("incremental"), std::string::npos);
  // One call for each turn: the second summary is made from the messages themselves, without the
  // stale one.
  EXPECT_EQ(h.posts().size(), 2u);
}

TEST_F(PassFixture, AZeroThresholdRunsFourHalvingPassesAndSaysItIsStillOver) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("S"));
  auto request = request_of({});
  for (int i = 0; i < 8; ++i) request.messages.push_back(sized(i % 2 ? "assistant" : "user", 10));
  // Tools and reasoning on an 8192-token window give a threshold of 0, which no request can get
  // below. Just the limit on passes ends the loop; without it the pass would go on summarising its
  // own summaries.
  auto note = compact(request, PassInputs{8192, true, true});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rfind("Compacted ", 0), 0u) << *note;
  EXPECT_NE(note->find(" across 4 pass(es)"), std::string::npos);
  EXPECT_NE(note->find("(threshold 0 for a 8192-token window) \u2014 still over threshold after the max-passes circuit "
                       "breaker; proceeding as-is rather than looping indefinitely"),
            std::string::npos);
  // One summary call per pass, each answered by the single queued reply.
  EXPECT_EQ(h.posts().size(), 4u);
}

TEST_F(PassFixture, ASummaryFailureOnTheSecondPassKeepsTheFirstRewrite) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("S"));
  // The first pass succeeds and the second gets this error. Its status and body end up in the
  // note, while the request itself goes on with what the first pass achieved.
  h.engine.push_script("@@status 500\n" + kJsonReply + "down");
  auto request = request_of({});
  for (int i = 0; i < 8; ++i) request.messages.push_back(sized(i % 2 ? "assistant" : "user", 10));
  auto note = compact(request, PassInputs{8192, true, true});
  EXPECT_EQ(note,
            "Compaction pass failed (after 1 earlier chunked pass(es), 4 message(s) removed so far) \u2014 proceeding "
            "with the request as-is (not fully compacted): Local model compaction call failed with HTTP 500 Internal "
            "Server Error: down");
  // Four of eight messages were replaced by one summary: 8 - 4 + 1 = 5. A failed pass does not
  // undo that.
  EXPECT_EQ(request.messages.size(), 5u);
}

TEST_F(PassFixture, FixedOverheadAloneAtTheThresholdChangesNothing) {
  h.backend.engine_count_enabled = false;
  auto request = request_of({sized("user", 10), sized("assistant", 10)});
  // The system prompt alone reaches 1472 tokens, so no rewriting of messages could bring the
  // request under the threshold. The pass sees this first and spends no engine call on it.
  request.system = json::Value(std::string(1472 * 4, 's'));
  EXPECT_EQ(compact(request, k8k), std::nullopt);
  EXPECT_EQ(request.messages.size(), 2u);
  EXPECT_TRUE(h.posts().empty());
}

TEST_F(PassFixture, ASoleOversizedMessageIsSummarisedByItsOwnContentAndCached) {
  h.backend.engine_count_enabled = false;
  h.engine.push_script(summary_reply("short"));
  // A single message offers no place to split, so its own content is summarised, under a heading
  // that differs from the one for earlier messages.
  auto request = request_of({sized("user", 2000)});
  const auto key = prompt::conversation_fingerprint(request);
  auto note = compact(request, k8k);
  // The 2512 are the message's 2000 tokens plus 512. The 17% is the threshold's share of the
  // window, 1472 / 8192 = 17.97%, with the fraction cut off.
  EXPECT_EQ(note,
            "Compacted the sole oversized message's own content \u2014 estimated 2512 tokens crossed the 1472 (17%) "
            "threshold for a 8192-token window");
  EXPECT_EQ(text_of(request.messages[0]),
            "[This message was summarized by Zorvane to stay under this model's context limit \u2014 the original was "
            "too large to send as-is]\nshort");
  EXPECT_EQ(cache->get(key)->prefix_len, 1u);
  // Too large for one call in this window: two chunk summaries and the reduce.
  EXPECT_EQ(h.posts().size(), 3u);
  // The same message again: the cached summary, no engine call.
  auto again = request_of({sized("user", 2000)});
  (void)compact(again, k8k);
  EXPECT_EQ(text_of(again.messages[0]), text_of(request.messages[0]));
  EXPECT_EQ(h.posts().size(), 3u);
}

TEST_F(PassFixture, AToolAnswerInTheLastMessageLeavesOneMessageCompactedOnItsOwn) {
  h.backend.engine_count_enabled = false;
  // The split lands after the call, its answer is the newest message: everything goes into one summary, which
  // is still too large and is then summarised on its own.
  h.engine.push_script(summary_reply(std::string(8000, 'h')));
  h.engine.push_script(summary_reply("own"));
  // Half of four messages puts the split at 2, between the call and its answers. Moving it past
  // both answers takes it to 4, the end of the list, so no message is left to keep beside the
  // summary.
  auto request = request_of({sized("user", 1000), tool_call({"a", "b"}), tool_answer({"a"}), tool_answer({"b"})});
  auto note = compact(request, k8k);
  ASSERT_EQ(request.messages.size(), 1u);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->rfind("Compacted the sole oversized message's own content", 0), 0u) << *note;
  EXPECT_NE(note->find("(after 1 earlier chunked pass(es), 4 message(s) total)"), std::string::npos) << *note;
  // The text ends in the second reply right after the heading's line break, which proves that the
  // oversized first summary was replaced and not merely extended.
  EXPECT_EQ(text_of(request.messages[0]).substr(text_of(request.messages[0]).size() - 4), "\nown");
}

}  // namespace
}  // namespace zv::compaction
