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
