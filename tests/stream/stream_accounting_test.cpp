// The stream accounting: output-token notes, usage and progress steps, and the log guard's hand-off.

#include "stream/stream_test_util.hpp"

using namespace zv::stream;

namespace zv::stream::testing {
namespace {

using namespace std::chrono_literals;
using Sample = std::pair<std::uint64_t, std::chrono::milliseconds>;

// Keeps what the converter reports so a test can compare it. Decode samples are both summed and
// listed, so a test can check the total without caring how time split it. The prompt fields hold
// only the latest sample, and prompt_samples shows whether there was more than one.
class CountingTracker : public ThroughputSink {
 public:
  void record_decode_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override {
    decoded += tokens;
    decode_samples.emplace_back(tokens, elapsed);
  }
  void record_prompt_sample(std::uint64_t tokens, std::chrono::milliseconds elapsed) override {
    ++prompt_samples;
    prompt_tokens = tokens;
    prompt_elapsed = elapsed;
  }
  std::uint64_t decoded = 0;
  std::vector<Sample> decode_samples;
  int prompt_samples = 0;
  std::uint64_t prompt_tokens = 0;
  std::chrono::milliseconds prompt_elapsed{0};
};

// One scripted engine reply. The tools are the names the converter is told about, which decides
// whether text that looks like a call is held back. The notes are the expected sum over all decode
// samples, not the number of samples.
struct NoteCase {
  std::string name;
  std::vector<std::string> tools;
  std::vector<std::string> chunks;
  std::uint64_t notes;
  bool tool_call_seen;
};

class OutputNotes : public ::testing::TestWithParam<NoteCase> {};

// The notes feed only the throughput samples; the tracker's total shows what was noted.
TEST_P(OutputNotes, CountEngineChunksThatCarriedText) {
  const auto& c = GetParam();
  // The expected counts are the same for all three client protocols, so each case runs through
  // every converter with its own tracker and record.
  for (auto protocol : {protocol::ClientProtocol::Anthropic, protocol::ClientProtocol::OpenAiChat,
                        protocol::ClientProtocol::OpenAiResponses}) {
    auto tracker = std::make_shared<CountingTracker>();
    auto record = std::make_shared<FinishRecord>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    ConverterInputs inputs = test_inputs(c.tools, 7, record, started);
    inputs.throughput = tracker;
    auto converter = make_converter(protocol, std::move(inputs), test_clock());
    converter->open();
    for (const auto& chunk : c.chunks) converter->handle_chunk(json::parse(chunk).value());
    converter->close(EndKind::Completed);
    EXPECT_EQ(converter->guard().tool_call_seen, c.tool_call_seen);
    converter->finish();
    // The sum is complete only after close and finish, because notes that have not yet filled a
    // sampling interval are handed over at the end of the stream.
    EXPECT_EQ(tracker->decoded, c.notes) << static_cast<int>(protocol);
    // The flag follows the notes: a reply made only of tool calls ends with it still false,
    // although the one prompt sample below is reported even then.
    EXPECT_EQ(started->load(), c.notes > 0) << static_cast<int>(protocol);
    EXPECT_EQ(tracker->prompt_samples, 1);
  }
}

const std::vector<std::string> kRunTool = {"run"};

// The prompt sample, the decode samples (one per half second of output) and the elapsed time handed to the
// finish action all read the converter's clock.
TEST(ThroughputSamples, FollowTheConvertersClock) {
  auto clock = test_clock();
  auto tracker = std::make_shared<CountingTracker>();
  auto record = std::make_shared<FinishRecord>();
  ConverterInputs inputs = test_inputs({}, 7, record);
  // Putting the start 2 s in the past makes the first chunk, fed without a pause, arrive 2000 ms
  // into the request.
  inputs.start = clock->now_monotonic() - 2s;
  inputs.throughput = tracker;
  auto converter = make_converter(protocol::ClientProtocol::OpenAiChat, std::move(inputs), clock);
  converter->open();
  // The pause comes before the chunk, so each chunk is handled at the already advanced time. The
  // four chunks arrive 0, 300, 600 and 700 ms after the stream is opened.
  auto feed_after = [&](std::chrono::milliseconds pause, const std::string& text) {
    clock->advance(pause);
    converter->handle_chunk(json::parse(content(text)).value());
  };
  feed_after(0ms, "a");
  // At 300 ms the half second since the first sample is not yet over, so "b" waits. At 600 ms "c"
  // joins it and both go out as the sample {2, 600ms}.
  feed_after(300ms, "b");
  feed_after(300ms, "c");
  feed_after(100ms, "d");
  // No chunk follows this step, so the last sample can only come from the end of the stream. It
  // covers "d" alone and spans 100 + 50 = 150 ms since the previous sample.
  clock->advance(50ms);
  converter->close(EndKind::Completed);
  converter->finish();
  EXPECT_EQ(tracker->prompt_samples, 1);
  EXPECT_EQ(tracker->prompt_elapsed, 2000ms) << "from the request's start to the first output";
  // The first decode sample counts from the request's start; later ones from the previous sample.
  EXPECT_EQ(tracker->decode_samples, (std::vector<Sample>{{1, 2000ms}, {2, 600ms}, {1, 150ms}}));
  // The 2000 ms before the stream was opened plus 300 + 300 + 100 + 50 ms of clock steps.
  EXPECT_EQ(record->elapsed_ms, 2750u);
}

// Notes count engine chunks, not events sent to the client: two blanks held back until "x" arrives
// still make 3. Text that turns out to be a complete call to a declared tool counts 0 and sets
// tool_call_seen, while the unfinished markup case counts its 2 chunks and leaves the flag unset.
// The lambda at the end turns each case name into the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputNotes,
    ::testing::Values(
        NoteCase{"reasoning_and_text_one_each", {}, {reasoning("r"), content("a"), content("b")}, 3, false},
        NoteCase{
            "released_held_text_counts_its_chunks", kRunTool, {content(" "), content(" "), content("x")}, 3, false},
        NoteCase{"text_tool_call_is_never_noted",
                 kRunTool,
                 {content("{\"name\":\"run\","), content("\"arguments\":{}}")},
                 0,
                 true},
        NoteCase{"markup_is_noted_without_prose", kRunTool, {content("<tool_call>"), content("{}")}, 2, false},
        NoteCase{"engine_tool_calls_note_nothing",
                 {},
                 {tool(0, "c", "run", "{"), tool(0, "", "", "\"a\""), tool(0, "", "", ":1}")},
                 0,
                 true}),
    [](const auto& info) { return info.param.name; });

// handle_chunk's answer moves the frame's last-token instant: only generated content that went out counts.
TEST(LastTokenInstant, MovesOnlyForContentThatWentOut) {
  // The expected answer is kept per protocol because one chunk can produce generated output in one
  // and none in another. A call opened with empty arguments counts only in the chat converter.
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::string chunk;
    bool anthropic, chat, responses;
  };
  for (const auto& c :
       std::vector<Case>{{"progress_only", {}, R"({"prompt_progress":{"processed":1,"total":9}})", false, false, false},
                         {"reasoning", {}, reasoning("r"), true, true, true},
                         {"answer_text", {}, content("a"), true, true, true},
                         {"held_back_text", kRunTool, content("<tool_"), false, false, false},
                         {"released_text", kRunTool, content("Hi"), true, true, true},
                         {"call_opened_without_arguments", {}, tool(0, "c", "run", ""), false, true, false},
                         {"call_fragment", {}, tool(0, "c", "run", "{}"), true, true, true},
                         {"usage_and_finish_only", {}, finish("stop"), false, false, false}}) {
    for (auto [protocol, expected] : {std::pair{protocol::ClientProtocol::Anthropic, c.anthropic},
                                      std::pair{protocol::ClientProtocol::OpenAiChat, c.chat},
                                      std::pair{protocol::ClientProtocol::OpenAiResponses, c.responses}}) {
      // Each row gets a fresh converter, so text held back by one row, such as "<tool_", cannot be
      // released in the next.
      Harness h(protocol, c.tools);
      h.converter->open();
      EXPECT_EQ(h.converter->handle_chunk(json::parse(c.chunk).value()), expected)
          << c.name << " " << static_cast<int>(protocol);
    }
  }
}

// Each usage object replaces the whole set of counts, so a field that is absent or unusable
// becomes empty instead of keeping its older value. Only a null usage leaves the set as it was.
TEST(UsageStep, ReplacesAllCountsAtOnceAndSkipsNull) {
  Harness h(protocol::ClientProtocol::Anthropic);
  h.converter->open();
  auto feed = [&](const std::string& text) { h.converter->handle_chunk(json::parse(text).value()); };
  feed(usage(100, 20, 64));
  // This is a reference into the converter, so the checks further down see each later chunk's
  // effect without fetching the guard again.
  auto& g = h.converter->guard();
  EXPECT_EQ(g.reported_prompt_tokens, 100u);
  EXPECT_EQ(g.reported_cached_tokens, 64u);
  feed(R"({"usage":null})");
  EXPECT_EQ(g.reported_cached_tokens, 64u) << "null usage changes nothing";
  // The fields are judged one by one: 100.0 is refused as a prompt count, yet the 3 beside it is
  // taken.
  feed(R"({"usage":{"prompt_tokens":100.0,"completion_tokens":3}})");
  EXPECT_EQ(g.reported_prompt_tokens, std::nullopt) << "a float is no count";
  EXPECT_EQ(g.reported_completion_tokens, 3u);
  EXPECT_EQ(g.reported_cached_tokens, std::nullopt) << "a later usage without details clears the cached count";
}

// Timings are read only from a chunk that also carries a usage object, and an empty object is
// enough. Within them the bad field is dropped alone: draft_n of -1 stays empty while prompt_n
// becomes 40.
TEST(UsageStep, TimingsOnlyWithUsageAndOnlyInTheAnthropicConverter) {
  const std::string timings = R"("timings":{"prompt_ms":12,"predicted_ms":3.5,"prompt_n":40,"draft_n":-1})";
  Harness anthropic(protocol::ClientProtocol::Anthropic);
  anthropic.converter->handle_chunk(json::parse("{" + timings + "}").value());
  EXPECT_EQ(anthropic.converter->guard().timings.prompt_ms, std::nullopt);
  anthropic.converter->handle_chunk(json::parse(R"({"usage":{},)" + timings + "}").value());
  const auto& g = anthropic.converter->guard();
  EXPECT_EQ(g.timings.prompt_ms, 12.0);
  EXPECT_EQ(g.timings.predicted_ms, 3.5);
  EXPECT_EQ(g.timings.prompt_n, 40u);
  EXPECT_EQ(g.timings.draft_n, std::nullopt);

  Harness chat(protocol::ClientProtocol::OpenAiChat);
  // This is the chunk that filled the guard's timings above, so the empty result here comes from
  // the protocol and not from the input.
  chat.converter->handle_chunk(json::parse(R"({"usage":{},)" + timings + "}").value());
  EXPECT_EQ(chat.converter->guard().timings.prompt_ms, std::nullopt);
}

// The processed count takes the upper 32 bits and the total the lower 32, so a single load yields
// a pair that belongs together. For 5 of 10 the cell holds (5 << 32) | 10.
TEST(ProgressStep, StoresProcessedAndTotalInOneCell) {
  struct Case {
    std::string progress;
    std::uint64_t expected;
  };
  // A value that no accepted row produces, so a cell left alone can be told from one that was
  // written.
  const std::uint64_t before = 99;
  // A missing total, a negative number or a fraction rejects the whole pair. In the last row
  // 4294967303 is 2^32 + 7, so the total's lower 32 bits are 7.
  for (const auto& c : std::vector<Case>{{R"({"processed":5,"total":10})", (5ull << 32) | 10},
                                         {R"({"processed":5})", before},
                                         {R"({"processed":-1,"total":10})", before},
                                         {R"({"processed":1.5,"total":10})", before},
                                         {R"({"processed":1,"total":4294967303})", (1ull << 32) | 7}}) {
    Harness h(protocol::ClientProtocol::OpenAiChat);
    h.prefill->store(before);
    h.converter->handle_chunk(json::parse(R"({"prompt_progress":)" + c.progress + "}").value());
    EXPECT_EQ(h.prefill->load(), c.expected) << c.progress;
  }
}

// A null reason on a later chunk does not erase "length", but a later string does replace it.
TEST(FinishReasonStep, LastStringWins) {
  Harness h(protocol::ClientProtocol::OpenAiChat);
  h.converter->handle_chunk(json::parse(finish("length")).value());
  h.converter->handle_chunk(json::parse(R"({"choices":[{"delta":{},"finish_reason":null}]})").value());
  EXPECT_EQ(h.converter->guard().engine_finish_reason, "length");
  h.converter->handle_chunk(json::parse(finish("stop")).value());
  EXPECT_EQ(h.converter->guard().engine_finish_reason, "stop");
}

// The end says how the stream is closed after the chunks, and the status is what the finish action
// should receive for that combination.
struct HandOffCase {
  std::string name;
  std::vector<std::string> chunks;
  EndSpec end;
  std::string status;
};

// The parametrised tests are registered under the prefix Cases/, so the plain TEST with the same
// suite name below does not clash with this fixture.
class HandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(HandOff, ReportsTheStatusOnceAndReleasesTheRegistration) {
  const auto& c = GetParam();
  Harness h(protocol::ClientProtocol::Anthropic);
  h.run(c.chunks, c.end);
  EXPECT_EQ(h.finish_record->calls, 1);
  EXPECT_EQ(h.finish_record->status, c.status);
  EXPECT_EQ(*h.released, 1);
  // Destroying the converter gives the guard a second occasion to report, and the count has to
  // stay at 1.
  h.converter.reset();
  EXPECT_EQ(h.finish_record->calls, 1) << "dropping after finish records nothing more";
}

// The status depends on more than the way the stream ended: a completed stream whose engine reason
// was "length" is a "warn", not "ok".
INSTANTIATE_TEST_SUITE_P(Cases, HandOff,
                         ::testing::Values(HandOffCase{"ok", {content("a"), usage(10, 1)}, completed(), "ok"},
                                           HandOffCase{"length", {finish("length")}, completed(), "warn"},
                                           HandOffCase{"error", {}, failed("boom"), "error"},
                                           HandOffCase{"aborted", {}, aborted(), "aborted"}),
                         [](const auto& info) { return info.param.name; });

// Without a usage chunk the counts reach the finish action as empty, not as zero, and only the
// summary text prints them as 0.
TEST(HandOff, PassesReportedCountsToTheFinishAction) {
  Harness h(protocol::ClientProtocol::OpenAiChat);
  h.run({usage(100, 20)});
  EXPECT_EQ(h.finish_record->input, 100u);
  EXPECT_EQ(h.finish_record->output, 20u);
  Harness none(protocol::ClientProtocol::OpenAiChat);
  none.run({});
  EXPECT_EQ(none.finish_record->input, std::nullopt);
  EXPECT_NE(none.finish_record->summary.find("0 in / 0 out tokens"), std::string::npos);
}

// Here finish is never called, so the report comes from destroying the converter. Whether
// close(Completed) ran before that decides between "ok" and an error that names the early end.
TEST(DropHandling, ReportsEndedEarlyUnlessTheEngineStreamCompleted) {
  Harness mid(protocol::ClientProtocol::OpenAiChat);
  mid.converter->open();
  mid.converter->handle_chunk(json::parse(content("a")).value());
  mid.converter.reset();
  EXPECT_EQ(mid.finish_record->status, "error");
  EXPECT_NE(mid.finish_record->summary.find(kStreamEndedEarly), std::string::npos);
  EXPECT_EQ(*mid.released, 1);

  Harness after_end(protocol::ClientProtocol::OpenAiChat);
  after_end.converter->open();
  after_end.converter->close(EndKind::Completed);
  after_end.converter.reset();
  EXPECT_EQ(after_end.finish_record->status, "ok");
}

// Index 1 carries an empty fragment and must leave no entry, hence a size of 1. The arguments at
// index 0 stop after the colon, which is not valid JSON, so the call counts as cut.
TEST(CutTest, EveryConverterRecordsNonEmptyFragmentsForTheLog) {
  for (auto protocol : {protocol::ClientProtocol::Anthropic, protocol::ClientProtocol::OpenAiChat,
                        protocol::ClientProtocol::OpenAiResponses}) {
    Harness h(protocol);
    h.run({tool(0, "c", "run", "{\"a\":"), tool(1, "d", "run", ""), finish("length")});
    const auto& arguments = h.converter->guard().per_index_arguments;
    EXPECT_EQ(arguments.size(), 1u) << static_cast<int>(protocol);
    EXPECT_TRUE(h.converter->guard().tool_call_cut_mid_arguments()) << static_cast<int>(protocol);
  }
}

// With no arguments recorded nothing is cut. One unparsable index is enough for true even if the
// others are fine; surrounding blanks are accepted, and so is JSON that is not an object, such as
// [1].
TEST(CutTest, AnyIndexWhoseArgumentsDoNotParse) {
  auto clock = test_clock();
  auto guard = StreamLogGuard(clock, 0, clock->now_monotonic(), nullptr, false, 0, nullptr, nullptr);
  EXPECT_FALSE(guard.tool_call_cut_mid_arguments());
  guard.per_index_arguments[0] = " {\"a\":1} ";
  guard.per_index_arguments[3] = "[1,";
  EXPECT_TRUE(guard.tool_call_cut_mid_arguments());
  guard.per_index_arguments[3] = "[1]";
  EXPECT_FALSE(guard.tool_call_cut_mid_arguments());
}

}  // namespace
}  // namespace zv::stream::testing
