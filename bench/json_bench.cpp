// Parse and write of a chat request body of about 1 MiB.
#include <benchmark/benchmark.h>

#include "json/json.hpp"

namespace {

std::string make_chat_body(std::size_t target_bytes) {
  using zv::json::Writer;
  Writer w;
  w.begin_object().field("model", "claude-qw-en3627b-q4kxl-gg").field("max_tokens", 32000).field("stream", true);
  w.key("messages").begin_array();
  std::size_t turn = 0;
  while (w.str().size() < target_bytes) {
    w.begin_object().field("role", turn % 2 == 0 ? "user" : "assistant");
    w.key("content").begin_array();
    w.begin_object()
        .field("type", "text")
        .field("text",
               "Please refactor the parser so that it reports the line and column of every error. "
               "Keep the public interface stable; \"quotes\" and unicode \xc3\xa9 included.\n")
        .end_object();
    w.begin_object().field("type", "tool_use").field("id", "toolu_" + std::to_string(turn)).field("name", "Read");
    w.key("input")
        .begin_object()
        .field("file_path", "/src/json/json_parse.cpp")
        .field("limit", 2000)
        .field("offset", 1.5)
        .end_object();
    w.end_object();
    w.end_array().end_object();
    ++turn;
  }
  w.end_array().end_object();
  return w.take();
}

const std::string& body() {
  static const std::string b = make_chat_body(1 << 20);
  return b;
}

void BM_ParseChatBody(benchmark::State& state) {
  for (auto _ : state) {
    auto v = zv::json::parse(body());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ParseChatBody)->Unit(benchmark::kMillisecond);

void BM_WriteChatBody(benchmark::State& state) {
  auto v = zv::json::parse(body()).value();
  for (auto _ : state) {
    std::string out = zv::json::dump(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_WriteChatBody)->Unit(benchmark::kMillisecond);

// The string escaping alone, over 1 MiB of text: arg 0 plain ASCII prose with a newline now and then, as tool
// results and file contents are; arg 1 source code dense with quotes, backslashes, tabs and newlines; arg 2 prose
// with non-ASCII letters (written as they are).
std::string escape_input(std::int64_t kind) {
  const char* line = kind == 0   ? "The parser reports the line and column of every error it meets in the input.\n"
                     : kind == 1 ? "\tif (c == '\"' || c == '\\\\') out += \"\\\\\\\"\";\n"
                                 : "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
                                   "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e text.\n";
  std::string text;
  while (text.size() < (1u << 20)) text += line;
  return text;
}

void BM_EscapeString(benchmark::State& state) {
  const std::string text = escape_input(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    zv::json::append_escaped_string(out, text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeString)->ArgNames({"text"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// What a token estimate reads: the characters of the compact text, counted without writing it.
void BM_CountChatBodyChars(benchmark::State& state) {
  auto v = zv::json::parse(body()).value();
  for (auto _ : state) {
    auto chars = zv::json::dump_chars(v);
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_CountChatBodyChars)->Unit(benchmark::kMillisecond);

}  // namespace
