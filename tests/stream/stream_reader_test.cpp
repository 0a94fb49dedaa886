// Engine body bytes to text, text to lines, lines to verdicts; the read-error sentence; the event encoders.

#include "stream/stream_reader.hpp"

#include <gtest/gtest.h>

using namespace zv::stream;

namespace zv::stream {
namespace {

// The two vectors run in parallel: entry i of text_after_each is the whole text once read i has
// been pushed, so both need the same length.
struct Utf8Case {
  std::string name;
  std::vector<std::string> reads;
  std::vector<std::string> text_after_each;  // the whole text buffer after each read
  std::string carry_at_end;
};

class Utf8Incremental : public ::testing::TestWithParam<Utf8Case> {};

// Text and carry are kept across the reads of a case, since a character split between two reads is
// completed only from the bytes carried over.
TEST_P(Utf8Incremental, AppendsWholeCharactersOnly) {
  const auto& c = GetParam();
  std::string text, carry;
  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    push_utf8_incremental(text, carry, c.reads[i]);
    EXPECT_EQ(text, c.text_after_each[i]) << "after read " << i;
    // The longest character has four bytes, so an unfinished one can leave at most three waiting.
    EXPECT_LE(carry.size(), 3u);
  }
  EXPECT_EQ(carry, c.carry_at_end);
}

// An invalid byte becomes U+FFFD at once, while a tail that could still grow into a character is
// held back. The encoded surrogate ED A0 80 is no valid start of anything, so each of its three
// bytes is replaced. When a carried E2 is followed by an opening bracket, the E2 alone is replaced
// and the bracket survives. Some literals are split in two because a hex escape would otherwise
// swallow a following letter such as b or c. The names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Incremental,
    ::testing::Values(
        Utf8Case{"ascii", {"ab", "cd"}, {"ab", "abcd"}, ""},
        Utf8Case{"two_byte_split", {"a\xC3", "\xA9z"}, {"a", "a\xC3\xA9z"}, ""},
        Utf8Case{"three_byte_split", {"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC"}, ""},
        Utf8Case{"four_byte_split_three_ways", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, ""},
        Utf8Case{"invalid_byte_in_the_middle",
                 {"ab\xFF"
                  "cd"},
                 {"ab\xEF\xBF\xBD"
                  "cd"},
                 ""},
        Utf8Case{"invalid_then_incomplete_tail_is_still_carried",
                 {"a\xFF"
                  "b\xE2\x82",
                  "\xAC"},
                 {"a\xEF\xBF\xBD"
                  "b",
                  "a\xEF\xBF\xBD"
                  "b\xE2\x82\xAC"},
                 ""},
        Utf8Case{"surrogate_is_replaced", {"\xED\xA0\x80x"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}, ""},
        Utf8Case{"bad_continuation_after_carry", {"\xE2", "(x"}, {"", "\xEF\xBF\xBD(x"}, ""},
        Utf8Case{"incomplete_at_end_stays", {"ok\xF0\x9F"}, {"ok"}, "\xF0\x9F"}),
    [](const auto& info) { return info.param.name; });

// Long runs of ASCII are skipped a word at a time: a character or an invalid byte is found at every place in it.
TEST(Utf8Incremental, FindsWhatIsNotAsciiAtEveryPlaceInALongRun) {
  // Each pair gives the raw bytes and the text they must turn into. The last one is a broken start
  // whose following bracket must be kept.
  const std::pair<std::string, std::string> specials[] = {
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"}, {"\xE2(", "\xEF\xBF\xBD("},
  };
  // Nine letters are more than one eight-byte word, so plain text also has to be picked up
  // correctly after the special bytes.
  const std::string after(9, 'b');
  // Positions 0 to 17 cover each offset within two eight-byte words and the first places beyond
  // them.
  for (std::size_t at = 0; at < 18; ++at) {
    const std::string before(at, 'a');
    for (const auto& [bytes, text_of_them] : specials) {
      std::string text, carry;
      push_utf8_incremental(text, carry, before + bytes + after);
      EXPECT_EQ(text, before + text_of_them + after) << at;
      EXPECT_EQ(carry, "");
    }
    std::string text, carry;
    // The same positions with a character cut off at the end: the plain run before it must come
    // out in full and only the two unfinished bytes stay behind.
    push_utf8_incremental(text, carry, before + "\xF0\x9F");
    EXPECT_EQ(text, before);
    EXPECT_EQ(carry, "\xF0\x9F") << at;
  }
}

// Only a line feed ends a line. A carriage return stays in the line that is handed out, and
// dropping it is left to the line parsers.
TEST(EngineTextBuffer, TakesLinesAndKeepsTheUnterminatedRest) {
  EngineTextBuffer buffer;
  buffer.push("data: 1\ndata: 2\r\ndata: 3\rdata");
  EXPECT_EQ(buffer.take_line(), "data: 1");
  EXPECT_EQ(buffer.take_line(), "data: 2\r");
  EXPECT_EQ(buffer.take_line(), std::nullopt) << "a lone carriage return ends no line";
  buffer.push(": 4\n");
  // The rest kept from the first push is joined to the new bytes, with the lone carriage return
  // still in the middle.
  EXPECT_EQ(buffer.take_line(), "data: 3\rdata: 4");
  EXPECT_EQ(buffer.take_line(), std::nullopt);
  EXPECT_EQ(buffer.pending_text(), "");
  // A line over many reads, one of them ending inside a character.
  for (std::string_view read : {"data: 5", " \xC3", "\xA9", "\r"}) {
    buffer.push(read);
    EXPECT_EQ(buffer.take_line(), std::nullopt) << read;
  }
  // One push that ends the line built up over four reads, holds a complete second line and starts
  // a third. The unfinished start must survive both takes and be completed by the next push.
  buffer.push("\ndata: 6\ndata");
  EXPECT_EQ(buffer.take_line(), "data: 5 \u00e9\r");
  EXPECT_EQ(buffer.take_line(), "data: 6");
  EXPECT_EQ(buffer.take_line(), std::nullopt);
  buffer.push(": 7\n");
  EXPECT_EQ(buffer.take_line(), "data: 7");
}

struct VerdictCase {
  std::string line;
  LineKind kind;
};

class LineVerdicts : public ::testing::TestWithParam<VerdictCase> {};

// Two readers judge the same line, one giving a parsed tree and the other a chunk. They must agree
// on the kind, so a rule changed in one has to be changed in the other.
TEST_P(LineVerdicts, JudgesTheLine) {
  EXPECT_EQ(parse_cf_sse_line(GetParam().line).kind, GetParam().kind) << GetParam().line;
  EXPECT_EQ(read_engine_sse_line(GetParam().line).kind, GetParam().kind) << GetParam().line;
}

// The field name must be lower case and start the line, but the space after the colon is optional
// and trailing carriage returns are dropped. The end marker has to stand alone: with a word after
// it, it is neither the marker nor valid JSON. JSON of any type counts, even a bare string, while
// broken JSON is ignored and does not end the stream.
INSTANTIATE_TEST_SUITE_P(
    Table, LineVerdicts,
    ::testing::Values(VerdictCase{"data: [DONE]", LineKind::Done}, VerdictCase{"data:[DONE]", LineKind::Done},
                      VerdictCase{"data: [DONE]\r", LineKind::Done}, VerdictCase{"data: [DONE]\r\r", LineKind::Done},
                      VerdictCase{"data: [DONE] now", LineKind::Ignored},
                      VerdictCase{"data: {\"a\":1}\r", LineKind::Json}, VerdictCase{"data: \"text\"", LineKind::Json},
                      VerdictCase{"Data: {\"a\":1}", LineKind::Ignored},
                      VerdictCase{" data: {\"a\":1}", LineKind::Ignored}, VerdictCase{"data:", LineKind::Ignored},
                      VerdictCase{"data:   ", LineKind::Ignored}, VerdictCase{"data: {broken", LineKind::Ignored},
                      VerdictCase{"event: message", LineKind::Ignored}, VerdictCase{": keep-alive", LineKind::Ignored},
                      VerdictCase{"", LineKind::Ignored}, VerdictCase{"data", LineKind::Ignored}));

// Extra blanks before the JSON, and a blank and carriage return after it, must not keep the value
// from being parsed.
TEST(LineVerdicts, KeepsTheParsedChunk) {
  auto verdict = parse_cf_sse_line("data:  {\"choices\":[]} \r");
  ASSERT_EQ(verdict.kind, LineKind::Json);
  EXPECT_TRUE(verdict.value["choices"].is_array());
}

// The text is taken from the error's message member, else from the error itself if it is a string,
// else from its compact JSON, as with a code alone. A null error is no error, and a chunk that has
// choices is ordinary output even with an error beside them.
TEST(EngineErrorInStream, OnlyAnErrorMemberWithoutChoicesCounts) {
  struct Case {
    std::string chunk;
    std::optional<std::string> text;
  };
  const std::string prefix = "the local model server reported an error mid-response: ";
  for (const auto& c : std::vector<Case>{
           {R"({"error":{"code":500,"message":"bad tool call","type":"server_error"}})", prefix + "bad tool call"},
           {R"({"error":"out of memory"})", prefix + "out of memory"},
           {R"({"error":{"code":1}})", prefix + R"({"code":1})"},
           {R"({"error":null})", std::nullopt},
           {R"({"choices":[],"error":"x"})", std::nullopt},
           {R"({"choices":[{"delta":{"content":"error"}}]})", std::nullopt},
           {R"(["error"])", std::nullopt}}) {
    EXPECT_EQ(engine_error_in_stream(json::parse(c.chunk).value()), c.text) << c.chunk;
  }
}

// The class picks the cause and the client's own text is always kept in brackets at the end. The
// full sentences are compared, so any change of wording has to be made here too.
TEST(ReadErrorSentence, NamesTheCauseAndKeepsTheClientText) {
  EXPECT_EQ(rephrase_stream_read_error(ReadErrorClass::Connect, "refused"),
            "stream read failed mid-response: the connection to the local model server was refused or reset (refused)");
  EXPECT_EQ(rephrase_stream_read_error(ReadErrorClass::Timeout, "t"),
            "stream read failed mid-response: the connection to the local model server timed out (t)");
  EXPECT_EQ(rephrase_stream_read_error(ReadErrorClass::Body, "partial message"),
            "stream read failed mid-response: the connection to the local model server was interrupted mid-response "
            "— it may have crashed or been killed under real memory/CPU pressure (partial message)");
  EXPECT_EQ(rephrase_stream_read_error(ReadErrorClass::Other, "?"),
            "stream read failed mid-response: the connection to the local model server failed unexpectedly (?)");
}

// Members come out sorted by key, so a precedes b although b was given first. The line feed inside
// the string is written as an escape, because a raw one would end the data line early.
TEST(Encoders, WriteFieldLinesWithCompactJson) {
  json::Value v{{"b", "é/\n"}, {"a", 1.5}};
  EXPECT_EQ(sse_event("ping", v), "event: ping\ndata: {\"a\":1.5,\"b\":\"é/\\n\"}\n\n");
  EXPECT_EQ(openai_sse_event(v), "data: {\"a\":1.5,\"b\":\"é/\\n\"}\n\n");
  // The event name replaces a type already in the payload. An array has no members to hold a type,
  // so the next check expects it unchanged.
  EXPECT_EQ(responses_event("response.created", json::Value{{"type", "other"}, {"z", 0}, {"a", 0}}),
            "data: {\"a\":0,\"type\":\"response.created\",\"z\":0}\n\n");
  EXPECT_EQ(responses_event("x", json::Value::array({1})), "data: [1]\n\n");
  // A missing finish reason is written as null and not left out, so the member is present in the
  // chunk either way.
  EXPECT_EQ(json::dump(openai_chunk("id1", 5, "m", json::Value::object(), std::nullopt)),
            R"({"choices":[{"delta":{},"finish_reason":null,"index":0}],"created":5,"id":"id1","model":"m",)"
            R"("object":"chat.completion.chunk"})");
}

// Fractions are cut off, not rounded: 1999 ms is still 1s.
TEST(Encoders, DurationsAreWholeSeconds) {
  EXPECT_EQ(format_whole_seconds(std::chrono::seconds(120)), "120s");
  EXPECT_EQ(format_whole_seconds(std::chrono::milliseconds(1999)), "1s");
}

}  // namespace
}  // namespace zv::stream
