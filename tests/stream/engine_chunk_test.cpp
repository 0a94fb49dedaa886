// The engine chunk read straight from its text against the same chunk read from its parsed tree: every chunk
// the text reader takes must read the same both ways; the ones it leaves to the tree are the ones it cannot
// read with certainty; text the parser refuses is never taken.

#include "stream/engine_chunk.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "stream/stream_reader.hpp"

namespace zv::stream {
namespace {

// Feeds a table of chunk texts to the direct text reader and to the JSON parser plus tree
// converter, and compares what comes out. A table entry also names its expected outcome, which
// decides the checks made in the first test. The same entry then goes through the line reader
// behind a "data: " prefix. The second test looks entries up by name in the same table and
// compares single fields with literal values, so a name is also a key. The helpers turn a chunk
// into one line for failure messages, with "-" for an absent optional.
template <class T>
std::string shown(const std::optional<T>& v) {
  if (!v) return "-";
  std::ostringstream out;
  out << *v;
  return out.str();
}

// Used only for failure messages; equality is decided by the chunk's own operator==. Doubles are
// written with the stream's default six significant digits, so two chunks can print alike and
// still compare unequal.
std::string describe(const EngineChunk& c) {
  std::ostringstream out;
  out << "choice=" << c.has_choice << " content=[" << c.content << "] reasoning=" << shown(c.reasoning)
      << " finish=" << shown(c.finish_reason) << " tool_calls=";
  // An absent list prints "-", while a list that is present but empty prints nothing after the
  // equals sign, so the two states stay apart in the message.
  if (c.tool_calls) {
    for (const auto& t : *c.tool_calls) {
      out << "{" << t.index << " id=" << shown(t.id) << " name=" << shown(t.name) << " args=" << shown(t.arguments)
          << "}";
    }
  } else {
    out << "-";
  }
  // The has_usage and has_timings flags are printed beside the optional numbers, so a difference
  // in a flag alone is visible too.
  out << " usage=" << c.has_usage << "/" << shown(c.prompt_tokens) << "/" << shown(c.completion_tokens) << "/"
      << shown(c.cached_tokens) << " timings=" << c.has_timings << "/" << shown(c.timings.prompt_ms) << "/"
      << shown(c.timings.predicted_ms) << "/" << shown(c.timings.prompt_n) << "/" << shown(c.timings.predicted_n) << "/"
      << shown(c.timings.draft_n) << "/" << shown(c.timings.draft_n_accepted)
      << " progress=" << shown(c.progress_processed) << "/" << shown(c.progress_total)
      << " error=" << shown(c.engine_error);
  return out.str();
}

// Text means both readers accept and must agree. Tree means the parser accepts but
// read_engine_chunk returns nothing. Refused means the parser fails and read_engine_chunk returns
// nothing. The line reader must report Json for the first two and Ignored for the last.
enum class Path { Text, Tree, Refused };

struct Case {
  // Shown in the failure trace and used as the lookup key in read(), where the first match wins,
  // so keep names unique.
  std::string name;
  // The bare JSON text; the test itself adds the "data: " prefix for the line reader.
  std::string text;
  Path path;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      // What llama-server sends.
      {"first chunk",
       R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],)"
       R"("created":1765000000,"id":"chatcmpl-Ab1","model":"tiny","system_fingerprint":"b6000-1a2b3c",)"
       R"("object":"chat.completion.chunk"})",
       Path::Text},
      {"content", R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":" world"}}],"created":1})",
       Path::Text},
      {"escapes",
       R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t \u0000 \u001f \u00e9 \u65e5 \ud83d\ude00 \uFFFF"}}]})",
       Path::Text},
      {"raw unicode", "{\"choices\":[{\"delta\":{\"content\":\"é 日本 😀 \xef\xbf\xbd\"}}]}", Path::Text},
      {"reasoning", R"({"choices":[{"delta":{"reasoning_content":"Let me think"}}]})", Path::Text},
      {"empty reasoning and content", R"({"choices":[{"delta":{"reasoning_content":"","content":""}}]})", Path::Text},
      {"tool call opens",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_x1","type":"function",)"
       R"("function":{"name":"Bash","arguments":""}}]},"finish_reason":null,"index":0}]})",
       Path::Text},
      {"argument fragment",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\": \"a\\\\b\\n\"}"}}]}}]})",
       Path::Text},
      {"odd tool-call entries",
       R"({"choices":[{"delta":{"tool_calls":[1,null,{"index":-1,"id":""},{"index":2.0,"function":"f"},)"
       R"({"index":18446744073709551616,"function":{"name":null,"arguments":7}},{"index":3,"function":{}},)"
       R"({"index":18446744073709551615,"id":"x","function":{"name":"n"}}]}}]})",
       Path::Text},
      {"tool_calls not an array", R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", Path::Text},
      {"finish", R"({"choices":[{"finish_reason":"tool_calls","index":0,"delta":{}}],"created":2})", Path::Text},
      {"finish reason not a string", R"({"choices":[{"finish_reason":1,"delta":{}}]})", Path::Text},
      {"usage and timings",
       R"({"choices":[],"created":3,"usage":{"completion_tokens":12,"prompt_tokens":40,"total_tokens":52,)"
       R"("prompt_tokens_details":{"cached_tokens":8}},"timings":{"cache_n":8,"prompt_n":32,"prompt_ms":12.345,)"
       R"("prompt_per_token_ms":0.38578125,"prompt_per_second":2592.1425,"predicted_n":12,"predicted_ms":80.5e0,)"
       R"("predicted_per_second":149.068,"draft_n":4,"draft_n_accepted":3}})",
       Path::Text},
      {"odd usage numbers",
       R"({"usage":{"prompt_tokens":-1,"completion_tokens":1.0,"prompt_tokens_details":{"cached_tokens":-0}},)"
       R"("timings":{"prompt_ms":12,"predicted_ms":-0,"prompt_n":18446744073709551616,"predicted_n":"3",)"
       R"("draft_n":null,"draft_n_accepted":1E2,"extra":-9223372036854775809}})",
       Path::Text},
      {"negative timings", R"({"usage":{},"timings":{"prompt_ms":-3,"predicted_ms":-1.5e-3}})", Path::Text},
      {"usage null", R"({"usage":null,"timings":null})", Path::Text},
      {"usage not an object", R"({"usage":5,"timings":[1]})", Path::Text},
      {"details not an object", R"({"usage":{"prompt_tokens_details":3,"prompt_tokens":2}})", Path::Text},
      {"prompt progress", R"({"prompt_progress":{"total":100,"cache":0,"processed":50,"time_ms":3}})", Path::Text},
      {"prompt progress not an object", R"({"prompt_progress":[50,100]})", Path::Text},
      {"prompt progress half", R"({"prompt_progress":{"processed":50}})", Path::Text},
      // Repeated keys: the later one wins, as in the tree.
      {"content twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Path::Text},
      {"content then null", R"({"choices":[{"delta":{"content":"a","content":null}}]})", Path::Text},
      {"delta twice", R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"},"delta":{}}]})", Path::Text},
      {"delta then a string", R"({"choices":[{"delta":{"content":"a"},"delta":"x"}]})", Path::Text},
      {"choices twice", R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", Path::Text},
      {"usage then null", R"({"usage":{"prompt_tokens":3},"usage":null})", Path::Text},
      {"index and function twice",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"index":"x","function":{"name":"a"},"function":{}}]}}]})",
       Path::Text},
      {"finish twice", R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", Path::Text},
      // Members the converters never read, and shapes around the ones they do.
      {"extra members",
       R"({"id":"x","logprobs":{"content":[{"token":"a","bytes":[97],"top":[[1,2],{"k":[true,false,null]}]}]},)"
       R"("n":-1.5e-300,"z":[],"o":{},"choices":[{"delta":{"content":"x","extra":{"content":"y"}},)"
       R"("logprobs":null}],"tail":"\u00e9\"}"})",
       Path::Text},
      {"escaped key", R"({"choices":[{"delta":{"cont\u0065nt":"k","conten\u0074\u0000":"no"}}]})", Path::Text},
      {"white space", " {\n \"choices\" :\t[ { \"delta\" : { \"content\" : \"w\" } } , 1 ] \r\n} ", Path::Text},
      {"choices not an array", R"({"choices":{"0":{"delta":{"content":"a"}}}})", Path::Text},
      {"choices empty", R"({"choices":[]})", Path::Text},
      {"choice not an object", R"({"choices":[3,{"delta":{"content":"a"}}]})", Path::Text},
      {"delta not an object", R"({"choices":[{"delta":"text"}]})", Path::Text},
      {"empty object", "{}", Path::Text},
      // Left to the tree.
      {"error object", R"({"error":{"code":500,"message":"bad tool call","type":"server_error"}})", Path::Tree},
      {"error string", R"({"error":"out of memory"})", Path::Tree},
      {"error beside choices", R"({"choices":[{"delta":{"content":"a"}}],"error":"x"})", Path::Tree},
      {"error null", R"({"error":null})", Path::Tree},
      {"number content", R"({"choices":[{"delta":{"content":42}}]})", Path::Tree},
      {"float content", R"({"choices":[{"delta":{"content":1.50}}]})", Path::Tree},
      {"list content", R"({"choices":[{"delta":{"content":[{"text":"a"}]}}]})", Path::Tree},
      {"not an object", R"([{"choices":[]}])", Path::Tree},
      {"a string", R"("text")", Path::Tree},
      {"nested deeper than the reader goes", "{\"x\":" + std::string(70, '[') + std::string(70, ']') + "}", Path::Tree},
      {"float underflow", R"({"x":1e-400,"choices":[{"delta":{"content":"a"}}]})", Path::Tree},
      // Refused by the parser, never taken.
      {"trailing comma in object", R"({"choices":[],})", Path::Refused},
      {"trailing comma in array", R"({"choices":[{},]})", Path::Refused},
      {"missing comma", R"({"choices":[] "id":1})", Path::Refused},
      {"missing colon", R"({"choices" []})", Path::Refused},
      {"unquoted key", R"({choices:[]})", Path::Refused},
      {"single quotes", R"({'choices':[]})", Path::Refused},
      {"unterminated string", R"({"choices":[{"delta":{"content":"abc}}]})", Path::Refused},
      {"control character", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", Path::Refused},
      {"bad escape", R"({"choices":[{"delta":{"content":"\x41"}}]})", Path::Refused},
      {"short hex escape", R"({"choices":[{"delta":{"content":"\u00e"}}]})", Path::Refused},
      {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud83d"}}]})", Path::Refused},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\ude00"}}]})", Path::Refused},
      {"high surrogate then other", R"({"x":"\ud83d\u0041"})", Path::Refused},
      {"invalid utf-8", "{\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}", Path::Refused},
      {"overlong utf-8", "{\"x\":\"\xc0\xaf\"}", Path::Refused},
      {"encoded surrogate", "{\"x\":\"\xed\xa0\x80\"}", Path::Refused},
      {"invalid utf-8 in a key", "{\"\xfe\":1}", Path::Refused},
      {"leading zero", R"({"usage":{"prompt_tokens":01}})", Path::Refused},
      {"bare fraction point", R"({"usage":{"prompt_tokens":1.}})", Path::Refused},
      {"bare minus", R"({"x":-})", Path::Refused},
      {"plus sign", R"({"x":+1})", Path::Refused},
      {"bare exponent", R"({"x":1e})", Path::Refused},
      {"float overflow", R"({"x":1e400})", Path::Refused},
      {"broken literal", R"({"x":tru})", Path::Refused},
      {"capital literal", R"({"x":True})", Path::Refused},
      {"nan", R"({"x":NaN})", Path::Refused},
      {"two objects", R"({"choices":[]}{"choices":[]})", Path::Refused},
      {"trailing text", R"({"choices":[]} x)", Path::Refused},
      {"unclosed", R"({"choices":[{"delta":{"content":"a"}})", Path::Refused},
      {"mismatched brackets", R"({"choices":[{"delta":{}]})", Path::Refused},
      {"empty", "", Path::Refused},
  };
  return table;
}

TEST(EngineChunkReaders, TheTextReaderAgreesWithTheTree) {
  for (const Case& c : cases()) {
    // All entries share one test body, so the trace is what tells which entry a failure belongs
    // to.
    SCOPED_TRACE(c.name + ": " + c.text);
    const std::optional<EngineChunk> fast = read_engine_chunk(c.text);
    // Parsed separately from the text reader, so it serves as the reference for both the verdict
    // and the values.
    const auto tree = json::parse(c.text);
    switch (c.path) {
      case Path::Text:
        // Both results are dereferenced below, so these two must be ASSERTs. A failure here leaves
        // the whole test function, and the entries after it are not run.
        ASSERT_TRUE(tree.ok()) << tree.error();
        ASSERT_TRUE(fast.has_value());
        // Compared with EXPECT_TRUE so that the message can show both chunks through describe() on
        // separate lines.
        EXPECT_TRUE(*fast == engine_chunk_from_value(*tree))
            << "text: " << describe(*fast) << "\ntree: " << describe(engine_chunk_from_value(*tree));
        break;
      case Path::Tree:
        EXPECT_TRUE(tree.ok());
        // The streamed message is evaluated only when the expectation fails, which is when fast
        // holds a value, so the dereference never touches an empty optional.
        EXPECT_FALSE(fast.has_value()) << describe(*fast);
        break;
      case Path::Refused:
        EXPECT_FALSE(tree.ok());
        EXPECT_FALSE(fast.has_value()) << describe(*fast);
        break;
    }
    // The line reader takes the same road and gives the same chunk.
    const ChunkLine line = read_engine_sse_line("data: " + c.text);
    // Tree entries must come back as Json too: the line reader still delivers a chunk where
    // read_engine_chunk gave none.
    EXPECT_EQ(line.kind, c.path == Path::Refused ? LineKind::Ignored : LineKind::Json);
    // The tree may be dereferenced only if parsing worked; the kind is tested again because a
    // failed EXPECT above does not stop the loop.
    if (tree.ok() && line.kind == LineKind::Json) {
      EXPECT_TRUE(line.chunk == engine_chunk_from_value(*tree));
    }
  }
}

// Reads a table entry by name with the text reader, once, and hands out the stored chunk
// afterwards.
const EngineChunk& read(const std::string& name) {
  // A std::map does not move its elements on insertion, so references returned earlier stay valid.
  // The test below relies on this: it holds on to calls, usage and odd while it reads further
  // entries.
  static std::map<std::string, EngineChunk> read_chunks;
  auto it = read_chunks.find(name);
  if (it != read_chunks.end()) return it->second;
  for (const Case& c : cases()) {
    // value() throws if the text reader declines, so only entries marked Path::Text can be asked
    // for. The right side is evaluated before the map slot is created, so a throw leaves no empty
    // chunk behind.
    if (c.name == name) return read_chunks[name] = read_engine_chunk(c.text).value();
  }
  // A misspelt name ends the test with an exception instead of comparing against a default chunk.
  throw std::runtime_error("no case " + name);
}

// Both readers agreeing proves nothing if both are wrong: what a few chunks must read as.
TEST(EngineChunkReaders, ReadWhatTheChunkSays) {
  EXPECT_EQ(read("escapes").content, "a\"b\\c/d\b\f\n\r\t " + std::string(1, '\0') + " \x1f é 日 😀 \xef\xbf\xbf");
  EXPECT_EQ(read("raw unicode").content, "é 日本 😀 \xef\xbf\xbd");
  // A null content reads as the empty string, since content is not optional; has_choice on the
  // next line shows that a choice was there.
  EXPECT_EQ(read("first chunk").content, "");
  EXPECT_TRUE(read("first chunk").has_choice);
  EXPECT_EQ(read("reasoning").reasoning, "Let me think");
  // Reasoning is optional, and an empty string counts as absent.
  EXPECT_EQ(read("empty reasoning and content").reasoning, std::nullopt);

  const auto& calls = read("odd tool-call entries").tool_calls.value();
  // Entries that are not objects, here 1 and null, keep their place in the list as default deltas,
  // so seven entries give seven deltas.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], ToolCallDelta{});
  // An index of -1 and an empty id are both dropped, which leaves the default delta.
  EXPECT_EQ(calls[2], ToolCallDelta{});
  // 2^64 does not fit the index, a null name is absent, and arguments given as the number 7 are
  // not taken as text.
  EXPECT_EQ(calls[4], ToolCallDelta{});
  EXPECT_EQ(calls[5], (ToolCallDelta{3, std::nullopt, std::nullopt, std::nullopt}));
  // 2^64 - 1 is the largest index that fits and must survive exactly, without a detour through a
  // double.
  EXPECT_EQ(calls[6], (ToolCallDelta{18446744073709551615ull, "x", "n", std::nullopt}));
  // Exactly one level of escaping is removed. The result is itself JSON text, so the backslash and
  // the n of its newline escape remain two characters.
  EXPECT_EQ(read("argument fragment").tool_calls.value().at(0).arguments, "{\"path\": \"a\\\\b\\n\"}");

  const EngineChunk& usage = read("usage and timings");
  // An empty choices array counts as no choice.
  EXPECT_FALSE(usage.has_choice);
  EXPECT_EQ(usage.prompt_tokens, 40u);
  EXPECT_EQ(usage.completion_tokens, 12u);
  EXPECT_EQ(usage.cached_tokens, 8u);
  EXPECT_EQ(usage.timings.prompt_ms, 12.345);
  EXPECT_EQ(usage.timings.predicted_ms, 80.5);
  EXPECT_EQ(usage.timings.draft_n_accepted, 3u);
  const EngineChunk& odd = read("odd usage numbers");
  // Token counts take plain non-negative integers: -1, 1.0 and -0 all read as absent, even though
  // 1.0 is a whole number.
  EXPECT_EQ(odd.prompt_tokens, std::nullopt);
  EXPECT_EQ(odd.completion_tokens, std::nullopt);
  EXPECT_EQ(odd.cached_tokens, std::nullopt);
  // Durations are looser than counts: the integer 12 is accepted and becomes 12.0.
  EXPECT_EQ(odd.timings.prompt_ms, 12.0);
  EXPECT_EQ(odd.timings.prompt_n, std::nullopt);

  EXPECT_EQ(read("content twice").content, "b");
  // The later null clears the earlier "a"; it is not skipped as if the key were missing.
  EXPECT_EQ(read("content then null").content, "");
  // The second delta replaces the first as a whole and is not merged with it, so the empty object
  // also removes the reasoning "r".
  EXPECT_EQ(read("delta twice").reasoning, std::nullopt);
  EXPECT_FALSE(read("choices twice").has_choice);
  EXPECT_FALSE(read("usage then null").has_usage);
  EXPECT_EQ(read("escaped key").content, "k");
  // Only content directly inside the delta counts; the ones under logprobs and extra are passed
  // over.
  EXPECT_EQ(read("extra members").content, "x");
  EXPECT_EQ(read("white space").content, "w");
  EXPECT_EQ(read("prompt progress").progress_processed, 50u);
  EXPECT_EQ(read("prompt progress").progress_total, 100u);
}

TEST(EngineChunkReaders, AnErrorChunkCarriesTheFailureText) {
  // The text reader leaves error objects to the tree, so this goes through the line reader to
  // reach the failure text.
  const ChunkLine line = read_engine_sse_line(R"(data: {"error":{"code":500,"message":"bad tool call"}})");
  ASSERT_EQ(line.kind, LineKind::Json);
  EXPECT_EQ(line.chunk.engine_error, "the local model server reported an error mid-response: bad tool call");
  // With a choices member beside the error, even an empty array, no failure text is set.
  EXPECT_EQ(read_engine_sse_line(R"(data: {"choices":[],"error":"x"})").chunk.engine_error, std::nullopt);
}

}  // namespace
}  // namespace zv::stream
