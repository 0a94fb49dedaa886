/*
 * Runs the summariser's coroutines against a harness whose engine plays scripted replies and whose
 * clock the test moves by hand. The tests climb from token counts and text splitting to a single
 * summary call and then to summaries built from many chunks. Most of them push the engine's
 * replies first, run one coroutine to its end, and then check both the result and the requests the
 * engine received. The number of requests matters as much as the result, since several rules are
 * about calls that must not be made.
 */
#include "compaction/summariser.hpp"

#include <gtest/gtest.h>

#include "compaction/chunked_summary.hpp"
#include "compaction/engine_token_count.hpp"
#include "compaction_harness.hpp"

namespace zv::compaction {
namespace {

using testing::CompactionHarness;
using testing::count_reply;
using testing::kJsonReply;
using testing::run;
using testing::summary_reply;

// ------------------------------------------------------------------------------------------------ engine counts

TEST(EngineTokenCount, CountsAndSpendsTheBudgetOnTheFirstFailure) {
  struct Case {
    std::string name;
    std::string script;
    // Empty when the reply must be refused as a count.
    std::optional<std::uint64_t> count;
  };
  // Only a non-negative JSON integer under input_tokens is a count: 1234.0 is refused although its
  // value is whole, and so is -5.
  const std::vector<Case> cases = {
      {"a count", count_reply(1234), 1234},
      {"404", "@@status 404\n" + kJsonReply + "{}", std::nullopt},
      {"a float", kJsonReply + R"({"input_tokens":1234.0})", std::nullopt},
      {"negative", kJsonReply + R"({"input_tokens":-5})", std::nullopt},
      {"not JSON", kJsonReply + "oops", std::nullopt},
      {"no member", kJsonReply + R"({"tokens":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionHarness h;
    // One script is pushed, yet the successful case makes two calls and expects a count from both.
    h.engine.push_script(c.script);
    EngineCountBudget budget(*h.clock);
    auto first = run(engine_count_text(h.link, h.backend, "hello", budget));
    EXPECT_EQ(first, c.count);
    // A count leaves the budget unspent and a failure spends it, so the second call below reaches
    // the engine only after a success.
    EXPECT_EQ(budget.spent(), !c.count);
    auto second = run(engine_count_text(h.link, h.backend, "hello", budget));
    EXPECT_EQ(second.has_value(), c.count.has_value());
    EXPECT_EQ(h.posts().size(), c.count ? 2u : 1u) << "no second call under a spent budget";
  }
}

TEST(EngineTokenCount, ABudgetWithUnderTwoSecondsLeftMakesNoCallAndStaysUnspent) {
  CompactionHarness h;
  // A usable reply is waiting, so a call made by mistake would return 7 and show up in posts().
  h.engine.push_script(count_reply(7));
  EngineCountBudget budget(*h.clock);
  // The budget was created before the clock moves, so these 29 s come off its time. Too little
  // time left is a refusal and not a failure, which is why spent() must stay false.
  h.clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(run(engine_count_text(h.link, h.backend, "hello", budget)), std::nullopt);
  EXPECT_FALSE(budget.spent());
  EXPECT_TRUE(h.posts().empty());
}

TEST(EngineTokenCount, BodiesCarryOnlyWhatIsCounted) {
  CompactionHarness h;
  h.engine.push_script(count_reply(1));
  protocol::AnthropicRequest request;
  // The body must name the backend's model, "tiny", and not this one. The tool choice and the
  // token limit set below must not appear in it at all.
  request.model = "client-name";
  request.messages = {testing::text_message("user", "hi")};
  request.tool_choice = json::Value("auto");
  request.max_tokens = 100;
  EngineCountBudget budget(*h.clock);
  (void)run(engine_token_count(h.link, h.backend, request, budget));
  // Set only after the first call, so the first body shows a request without these fields and the
  // second one with them.
  request.system = json::Value("be brief");
  request.thinking = json::Value{{"type", "enabled"}};
  request.tools = json::Value::array({{{"name", "Read"}}});
  (void)run(engine_count_tokens_raw(h.link, h.backend, json::Value::array(), request, budget));
  (void)run(engine_count_text(h.link, h.backend, "just this", budget));
  // The line break, quotes and accented letter make the body sent depend on escaping, which has to
  // agree with json::dump byte for byte.
  request.messages.push_back(testing::text_message("assistant", "line\n\"quoted\" \u00e9"));
  (void)run(engine_token_count(h.link, h.backend, request, budget));
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 4u);
  // Rebuilt from the request as it stands now, with both messages, so it can be compared only with
  // the last post.
  json::Value messages = json::Value::array();
  for (const auto& message : request.messages) messages.push_back(protocol::message_to_value(message));
  EXPECT_EQ(posts[3].body, json::dump(count_request_body("tiny", std::move(messages), request)));
  EXPECT_EQ(posts[0].target, "/v1/messages/count_tokens");
  EXPECT_EQ(posts[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"tiny"})");
  // The messages come from the empty array passed to the raw call, while system, thinking and
  // tools come from the request.
  EXPECT_EQ(
      posts[1].body,
      R"({"messages":[],"model":"tiny","system":"be brief","thinking":{"type":"enabled"},"tools":[{"name":"Read"}]})");
  // Counting a bare text wraps it in one user message and takes nothing from the request.
  EXPECT_EQ(posts[2].body, R"({"messages":[{"content":"just this","role":"user"}],"model":"tiny"})");

  // With counting switched off the result is empty and the number of posts stays at four, so no
  // call was made.
  h.backend.engine_count_enabled = false;
  EXPECT_EQ(run(engine_count_text(h.link, h.backend, "x", budget)), std::nullopt);
  EXPECT_EQ(h.posts().size(), 4u);
}

// ---------------------------------------------------------------------------------------------------- chunker

TEST(SummariserChunks, SplitByLinesAndCutLongLines) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> chunks;
  };
  // A limit of 0 yields no chunks even for a text that has content. In the fourth case "abcdef" is
  // cut into two full pieces, and its line break, left over, joins "gh" to make exactly 3. In the
  // fifth, two lines of 2 fill the limit of 4 and the third starts a new chunk. With accents, the
  // first line is 5 bytes and fills the limit alone, though both lines together have only 5
  // characters; the long line is cut every 2 characters, which is 4 bytes.
  const std::vector<Case> cases = {
      {"ab\ncd\n", 0, {}},
      {"", 3, {}},
      {"ab\ncd\n", 3, {"ab\n", "cd\n"}},
      {"abcdef\ngh", 3, {"abc", "def", "\ngh"}},
      {"a\nb\nc\n", 4, {"a\nb\n", "c\n"}},
      // Two-byte characters: a short line counts its bytes, a long one its characters.
      {"\u00e9\u00e9\n\u00e9\n", 5, {"\u00e9\u00e9\n", "\u00e9\n"}},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 2, {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9\u00e9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
    auto chunks = split_text_into_summariser_chunks(c.text, c.max);
    EXPECT_EQ(chunks, c.chunks);
    // Splitting must lose and add nothing: the chunks joined in order give back the text. A limit
    // of 0 is left out because it returns no chunks.
    if (c.max != 0) {
      std::string joined;
      for (auto& chunk : chunks) joined += chunk;
      EXPECT_EQ(joined, c.text);
    }
  }
}

// ------------------------------------------------------------------------------------------------- summarize

TEST(Summarize, SendsTheFixedBodyWithTheSlotAndReadsTheSummary) {
  CompactionHarness h;
  // Slot 0 is a real slot and must be sent, not taken for an unset value.
  h.backend.id_slot = 0;
  h.engine.push_script(summary_reply("the gist"));
  settings::GuardSettings settings;
  auto summary = run(summarize(h.link, h.backend, settings, "PROMPT", "label", 0));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "the gist");
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 1u) << "a window of 0 skips the count";
  EXPECT_EQ(posts[0].target, "/v1/chat/completions");
  // The whole body is compared as text, so a changed default, an added field or another key order
  // fails here.
  EXPECT_EQ(posts[0].body,
            R"({"id_slot":0,"max_tokens":512,"messages":[{"content":"PROMPT","role":"user"}],"model":"tiny",)"
            R"("seed":20260803,"stream":false,"temperature":0})");
}

TEST(Summarize, ReportsEachFailureInItsOwnWords) {
  struct Case {
    std::string name;
    // The engine's replies in call order; empty when the refusal comes before any call.
    std::vector<std::string> scripts;  // the count reply first when the window is not 0
    std::uint64_t window;
    std::string expected;
  };
  // Longer than the 500 characters of an error body that the message keeps, so the cut and its
  // marker both show.
  const std::string long_body(800, 'x');
  // The first two cases sit on either side of the limit. A 1536-token window leaves nothing after
  // the reserve, so not even a count is made; 1537 leaves 1 usable token, and a prompt counted at
  // 2 is refused after the count.
  const std::vector<Case> cases = {
      {"window too small",
       {},
       1536,
       "this model's 1536-token window leaves no room to summarise anything once output and prompt overhead are "
       "reserved"},
      {"prompt too big",
       {count_reply(2)},
       1537,
       "the summariser prompt is 2 tokens (engine-measured) against a 1537-token window with 1 usable \u2014 it was "
       "not sent, because it could not have fitted. Large content is supposed to be chunked first (see "
       "`summarise_text_in_chunks`); reaching this means a caller skipped that."},
      {"HTTP 500",
       {"@@status 500\n" + kJsonReply + long_body},
       0,
       "Local model compaction call failed with HTTP 500 Internal Server Error: " + std::string(500, 'x') +
           "...(truncated)"},
      {"not JSON", {kJsonReply + "{oops"}, 0, "compaction response wasn't valid JSON: "},
      {"no content",
       {kJsonReply + R"({"choices":[]})"},
       0,
       "compaction response was missing choices[0].message.content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionHarness h;
    for (const auto& s : c.scripts) h.engine.push_script(s);
    auto summary = run(summarize(h.link, h.backend, settings::GuardSettings{}, "PROMPT", "label", c.window));
    ASSERT_FALSE(summary);
    // Compares only the beginning, so whatever follows, such as the JSON parser's own wording, is
    // free to vary.
    EXPECT_EQ(summary.error().substr(0, c.expected.size()), c.expected);
  }
}

TEST(Summarize, AcceptsANullContentAsAnEmptySummaryAndSendsWithoutACount) {
  CompactionHarness h;
  // The window is not 0, so a count is tried first. This reply makes it fail, and the summary must
  // be requested all the same, hence two posts.
  h.engine.push_script("@@status 404\n" + kJsonReply + "{}");
  h.engine.push_script(kJsonReply + R"({"choices":[{"message":{"content":null}}]})");
  auto summary = run(summarize(h.link, h.backend, settings::GuardSettings{}, "PROMPT", "label", 4096));
  ASSERT_TRUE(summary) << summary.error();
  // A null content is a valid empty summary, unlike a reply with no choices, which the test above
  // expects to be an error.
  EXPECT_EQ(*summary, "");
  EXPECT_EQ(h.posts().size(), 2u);
}

TEST(Summarize, TimeoutsFollowTheSettingsAndTheCalibration) {
  settings::GuardSettings settings;
  context::CompactionBackend backend;
  auto plain = summary_timeouts(backend, settings);
  EXPECT_EQ(plain.step, std::chrono::seconds(180));
  EXPECT_EQ(plain.ceiling, std::chrono::seconds(600));
  // 240 s lies between the two defaults, so a calibrated timeout shows its effect on both: the
  // step rises from 180 and the ceiling falls from 600.
  backend.timeout = std::chrono::duration<double>(240.0);
  auto calibrated = summary_timeouts(backend, settings);
  EXPECT_EQ(calibrated.step, std::chrono::seconds(240));
  EXPECT_EQ(calibrated.ceiling, std::chrono::seconds(240));
}

// Runs `task` on a thread of its own so the test can move the manual clock while it waits.
template <class T>
T run_while_advancing(CompactionHarness& h, boost::asio::awaitable<T> task, std::chrono::seconds step) {
  // Optional, so T needs no default constructor. It is filled on the runner thread and read here
  // only after the join.
  std::optional<T> result;
  std::atomic<bool> done = false;
  std::thread runner([&] {
    result.emplace(run(std::move(task)));
    done = true;
  });
  // Each time something waits on the clock, the clock moves one step on.
  while (!done) {
    // The wait gives up after 20 ms so that the loop sees done even when nothing waits on the
    // clock any more. Moving the clock without a listener could use up the time before the timeout
    // had been set.
    if (h.clock->wait_for_listeners(1, std::chrono::milliseconds(20))) h.clock->advance(step);
  }
  runner.join();
  return std::move(*result);
}

TEST(Summarize, AStalledHeadTimesOutAtTheStep) {
  CompactionHarness h;
  settings::GuardSettings settings;
  // The head never comes: the 180 s step passes with no prefill progress.
  h.engine.push_script("@@no-head\n@@stall\n");
  // A window of 0 skips the count, so the stalled script is met by the summary call itself.
  auto summary =
      run_while_advancing(h, summarize(h.link, h.backend, settings, "P", "the label", 0), std::chrono::seconds(180));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "the label timed out after 180s");
}

TEST(Summarize, AStalledBodyEndsAtTheCeiling) {
  CompactionHarness h;
  settings::GuardSettings settings;
  // The head and a first piece of the body arrive, then nothing: the body read is bound by the 600 s ceiling.
  h.engine.push_script(kJsonReply + "{\"choices\":\n@@stall\n");
  // A single advance of 600 s passes the 180 s step as well, so the error's wording is what shows
  // which limit applied.
  auto summary =
      run_while_advancing(h, summarize(h.link, h.backend, settings, "P", "the label", 0), std::chrono::seconds(600));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "the label hit its 600s absolute ceiling");
}

// ------------------------------------------------------------------------------------------ chunked summaries

TEST(ChunkedSummary, MapsChunksThenReducesThem) {
  CompactionHarness h;
  h.backend.engine_count_enabled = false;  // no counts: only summary calls reach the engine
  // Replies are used in order: two for the parts, then one for the call that merges them.
  h.engine.push_script(summary_reply("one"));
  h.engine.push_script(summary_reply("two"));
  h.engine.push_script(summary_reply("final"));
  // A 2000-token window: 464 usable, chunks of 208 characters.
  std::string text = std::string(200, 'a') + "\n" + std::string(200, 'b') + "\n";
  auto summary = run(summarise_text_in_chunks(h.link, h.backend, settings::GuardSettings{}, "L", text, 2000));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "final");
  auto posts = h.posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[0].body.find("This is part 1 of 2 of a single large document."), std::string::npos);
  EXPECT_NE(posts[1].body.find("This is part 2 of 2 of a single large document."), std::string::npos);
  // The partial summaries are joined by a blank line, which appears in the JSON body as escaped
  // line breaks.
  EXPECT_NE(posts[2].body.find("one\\n\\ntwo"), std::string::npos);
}

TEST(ChunkedSummary, RefusesWhatWouldNeedTooManyCallsOrASmallWindow) {
  CompactionHarness h;
  h.backend.engine_count_enabled = false;
  // 1536 tokens are reserved, so this window has none left even for a one-character text.
  auto small = run(summarise_text_in_chunks(h.link, h.backend, settings::GuardSettings{}, "L", "x", 1536));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(),
            "this model's 1536-token window is too small to summarise anything once output and prompt overhead are "
            "reserved");
  // 40 lines of 208 characters: 40 chunks in the first round.
  std::string text;
  // Each line fills a chunk of 208 exactly, so no two can share one and 40 calls would pass the
  // limit of 32.
  for (int i = 0; i < 40; ++i) text += std::string(207, 'z') + "\n";
  auto many = run(summarise_text_in_chunks(h.link, h.backend, settings::GuardSettings{}, "L", text, 2000));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(),
            "summarising this message would need more than 32 summariser calls (0 already made, 40 more in this "
            "round) \u2014 it is too large to compact against this model's 2000-token window. Refusing rather than "
            "holding the engine for an unbounded number of calls.");
  // Both refusals come before any summary call, so the limit is checked against the whole round
  // and not as calls are made.
  EXPECT_TRUE(h.posts().empty());
}

TEST(ChunkedSummary, VerificationSplitsAChunkTheEngineMeasuresTooLarge) {
  CompactionHarness h;
  h.engine.push_script(count_reply(400));  // the first chunk: 400 tokens against a budget of 100
  // A count of 50 is within the budget of 100 and asks for no split.
  h.engine.push_script(count_reply(50));
  EngineCountBudget budget(*h.clock);
  auto chunks = run(verify_and_split_chunks(h.link, h.backend, {std::string(80, 'a'), "short"}, 100, budget));
  // target = 80 × 100 ÷ 400 ÷ 2 = 10 characters.
  ASSERT_EQ(chunks.size(), 9u);
  // The 80 characters become eight pieces of 10, and "short" comes through whole as the ninth
  // chunk, still in last place.
  EXPECT_EQ(chunks[0], std::string(10, 'a'));
  EXPECT_EQ(chunks.back(), "short");
}

}  // namespace
}  // namespace zv::compaction
