// Cost per engine chunk of each converter, from the engine's SSE text to the client's event bytes; the
// "Accounted" forms add what a finalized stream carries: the log guard feeding the throughput tracker and an
// end-of-stream action that writes the Live Log line and the context-usage reading.

#include <benchmark/benchmark.h>

#include "finalize/context_usage_tracker.hpp"
#include "finalize/throughput_tracker.hpp"
#include "log/log.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"

namespace {

using namespace zv::stream;

constexpr int kChunks = 10000;

// One chunk of answer text in the form llama-server writes it.
const std::string kLlamaServerChunk =
    R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":" world"}}],"created":1765000000,)"
    R"("id":"chatcmpl-Ab1cD2eF3gH4","model":"qwen2.5-coder-7b-instruct","system_fingerprint":"b6000-1a2b3c4d",)"
    R"("object":"chat.completion.chunk"})";

// One engine body of reasoning, answer text and a streamed tool call, as a real engine would send it.
std::string engine_body() {
  std::string body;
  for (int i = 0; i < kChunks; ++i) {
    if (i < kChunks / 4) {
      body += R"(data: {"choices":[{"delta":{"reasoning_content":"thinking about it "},"index":0}]})";
    } else if (i < kChunks * 3 / 4) {
      body += R"(data: {"choices":[{"delta":{"content":"some answer text, é "},"index":0}]})";
    } else {
      body +=
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":1}"}}]},"index":0}]})";
    }
    body += "\n\n";
  }
  body += "data: [DONE]\n\n";
  return body;
}

// An engine body of answer text only, each chunk in llama-server's form.
std::string llama_server_body() {
  std::string body;
  for (int i = 0; i < kChunks; ++i) body += "data: " + kLlamaServerChunk + "\n\n";
  return body + "data: [DONE]\n\n";
}

void stream_through(benchmark::State& state, zv::protocol::ClientProtocol protocol, bool accounted = false,
                    const std::string& body = engine_body()) {
  std::size_t bytes_out = 0;
  auto throughput = std::make_shared<zv::finalize::ThroughputTracker>();
  auto log = std::make_shared<zv::log::LogStore>();
  auto usage = std::make_shared<zv::finalize::ContextUsageTracker>();
  for (auto _ : state) {
    ConverterInputs inputs;
    inputs.model = "bench-model";
    inputs.declared_tool_names = {"run"};
    if (accounted) {
      inputs.context_window = 32768;
      inputs.prompt_token_estimate = 4000;
      inputs.throughput = throughput;
      inputs.on_finish = [log, usage](std::string status, std::string text, std::uint64_t ms,
                                      std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
        log->append(zv::log::LogRecord{.category = zv::log::LogCategory::Inference,
                                       .status = status,
                                       .summary = "bench-model → bench-model · " + text,
                                       .duration_ms = ms,
                                       .backend = "llama_cpp",
                                       .real_model = "bench-model",
                                       .input_tokens = in,
                                       .output_tokens = out});
        usage->record_context_usage(in.value_or(4000), 32768, "llama_cpp", "bench-model", "bench", {}, "bench", "fp");
      };
    }
    auto converter = make_converter(protocol, std::move(inputs), zv::system_clock());
    converter->open();
    EngineTextBuffer text;
    // Reads of 4 KiB, as the engine body arrives.
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      text.push(std::string_view(body).substr(at, 4096));
      while (auto line = text.take_line()) {
        auto verdict = read_engine_sse_line(*line);
        if (verdict.kind == LineKind::Json) converter->handle_chunk(verdict.chunk);
        for (const auto& event : converter->take_events()) bytes_out += event.size();
      }
    }
    converter->close(EndKind::Completed);
    for (const auto& event : converter->take_events()) bytes_out += event.size();
    converter->finish();
  }
  benchmark::DoNotOptimize(bytes_out);
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["time_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * kChunks),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Anthropic(benchmark::State& state) { stream_through(state, zv::protocol::ClientProtocol::Anthropic); }
void BM_Chat(benchmark::State& state) { stream_through(state, zv::protocol::ClientProtocol::OpenAiChat); }
void BM_Responses(benchmark::State& state) { stream_through(state, zv::protocol::ClientProtocol::OpenAiResponses); }

// The chunks as llama-server writes them, with the members a converter skips (the road of a chat stream from the
// real engine).
void BM_ChatLlamaServerForm(benchmark::State& state) {
  stream_through(state, zv::protocol::ClientProtocol::OpenAiChat, true, llama_server_body());
}

void BM_AnthropicAccounted(benchmark::State& state) {
  stream_through(state, zv::protocol::ClientProtocol::Anthropic, true);
}
void BM_ChatAccounted(benchmark::State& state) {
  stream_through(state, zv::protocol::ClientProtocol::OpenAiChat, true);
}
void BM_ResponsesAccounted(benchmark::State& state) {
  stream_through(state, zv::protocol::ClientProtocol::OpenAiResponses, true);
}

// Reading the members of one engine chunk as llama-server writes it: straight from its text, and through the
// parsed tree (the road of a chunk the text reader leaves to the tree).
void BM_ReadChunk(benchmark::State& state, bool through_tree) {
  const std::string& chunk = kLlamaServerChunk;
  std::size_t read = 0;
  for (auto _ : state) {
    if (through_tree) {
      auto value = zv::json::parse(chunk);
      read += engine_chunk_from_value(*value).content.size();
    } else {
      read += read_engine_chunk(chunk)->content.size();
    }
  }
  benchmark::DoNotOptimize(read);
}
BENCHMARK_CAPTURE(BM_ReadChunk, text, false);
BENCHMARK_CAPTURE(BM_ReadChunk, tree, true);

BENCHMARK(BM_Anthropic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicAccounted)->Unit(benchmark::kMillisecond);
// Streams convert side by side without sharing anything but the trackers: 8 threads against one.
BENCHMARK(BM_ChatAccounted)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ResponsesAccounted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatLlamaServerForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Responses)->Unit(benchmark::kMillisecond);

}  // namespace
