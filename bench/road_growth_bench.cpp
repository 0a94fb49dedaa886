// How the road of a request after its body is read, and of the engine's reply, grows with its input: each benchmark
// runs one shape at n and at 10·n elements, and beside it a plain input of the same size (the anchor) at both sizes.
// On a linear road shape_growth stays near anchor_growth (about 10) and shape_over_anchor is the same at both sizes.
//   - one engine line of n bytes read 4 KiB at a time, against its bytes only gathered in the same reads;
//   - n white-space chunks held back while they may still become a tool call, against n chunks of words;
//   - a Responses body of n namespaced tools and n calls of them, against n plain tools and their calls;
//   - n namespaced tools sharing one namespaced form, against n of forms of their own;
//   - n calls of one turn answered one message at a time, or all in one message in the reverse order, against n
//     turns of one call each answered right after it; and n results that answer none of the n calls, against
//     results that do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "openai/openai_responses.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/tool_namespaces.hpp"
#include "stream/converter.hpp"
#include "stream/stream_reader.hpp"

namespace {

using zv::json::Value;
using Clock = std::chrono::steady_clock;

// One input built for a size, and what is timed on it.
struct Road {
  std::function<std::function<void()>(std::size_t)> at;
};

double seconds_of(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void growth(benchmark::State& state, std::size_t n, const Road& shape, const Road& anchor) {
  const auto shape_n = shape.at(n);
  const auto shape_10n = shape.at(10 * n);
  const auto anchor_n = anchor.at(n);
  const auto anchor_10n = anchor.at(10 * n);
  double s1 = 0, s10 = 0, a1 = 0, a10 = 0;
  for (auto _ : state) {
    s1 += seconds_of(shape_n);
    const double this_s10 = seconds_of(shape_10n);
    s10 += this_s10;
    a1 += seconds_of(anchor_n);
    a10 += seconds_of(anchor_10n);
    state.SetIterationTime(this_s10);
  }
  state.counters["n"] = static_cast<double>(n);
  state.counters["shape_growth"] = s10 / s1;
  state.counters["anchor_growth"] = a10 / a1;
  state.counters["shape_over_anchor_n"] = s1 / a1;
  state.counters["shape_over_anchor_10n"] = s10 / a10;
}

// ------------------------------------------------------------------------------------------- the engine's reply

void read_lines(const std::string& body) {
  zv::stream::EngineTextBuffer text;
  std::size_t bytes = 0;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    text.push(std::string_view(body).substr(at, 4096));
    while (auto line = text.take_line()) bytes += line->size();
  }
  benchmark::DoNotOptimize(bytes);
}

Road one_long_line() {
  return {[](std::size_t n) {
    auto body = std::make_shared<std::string>("data: {\"x\":\"" + std::string(n, 'a') + "\"}\n\n");
    return std::function<void()>([body] { read_lines(*body); });
  }};
}

// The same line's bytes only gathered into one string in the same reads: what holding a line costs at the least
// (beyond the caches, the memory it takes grows dearer than its size).
Road gathered_line() {
  return {[](std::size_t n) {
    auto body = std::make_shared<std::string>("data: {\"x\":\"" + std::string(n, 'a') + "\"}\n\n");
    return std::function<void()>([body] {
      std::string held;
      for (std::size_t at = 0; at < body->size(); at += 4096) held.append(std::string_view(*body).substr(at, 4096));
      benchmark::DoNotOptimize(held);
    });
  }};
}

void BM_EngineLineOverManyReads(benchmark::State& state) {
  growth(state, std::size_t{1} << 20, one_long_line(), gathered_line());
}
BENCHMARK(BM_EngineLineOverManyReads)->UseManualTime()->Unit(benchmark::kMillisecond);

Road chunks_of(std::string text, bool tools) {
  return {[text, tools](std::size_t n) {
    return std::function<void()>([text, tools, n] {
      zv::stream::ConverterInputs inputs;
      inputs.model = "bench-model";
      if (tools) inputs.declared_tool_names = {"run"};
      auto converter = zv::stream::make_converter(zv::protocol::ClientProtocol::OpenAiChat, std::move(inputs), nullptr);
      converter->open();
      zv::stream::EngineChunk chunk;
      chunk.has_choice = true;
      chunk.content = text;
      for (std::size_t i = 0; i < n; ++i) converter->handle_chunk(chunk);
      converter->close(zv::stream::EndKind::Completed);
      benchmark::DoNotOptimize(converter->take_events());
      converter->finish();
    });
  }};
}

void BM_HeldWhiteSpaceChunks(benchmark::State& state) {
  growth(state, 10000, chunks_of("\n", true), chunks_of("a", false));
}
BENCHMARK(BM_HeldWhiteSpaceChunks)->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------------------------------- namespaced tools

// A Responses body of n tools and a call of each with its output; the tools in one namespace, or plain.
Road responses_calls(bool namespaced) {
  return {[namespaced](std::size_t n) {
    Value tools = Value::array();
    Value grouped = Value::array();
    Value input = Value::array({Value{{"role", "user"}, {"content", "go"}}});
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "tool_" + std::to_string(i);
      const std::string id = "call_" + std::to_string(i);
      (namespaced ? grouped : tools).push_back({{"type", "function"}, {"name", name}, {"parameters", Value::object()}});
      Value call{{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", "{}"}};
      if (namespaced) call["namespace"] = "ns";
      input.push_back(std::move(call));
      input.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", "ok"}});
    }
    if (namespaced) {
      tools.push_back({{"type", "namespace"}, {"name", "ns"}, {"tools", std::move(grouped)}});
      // A plain tool of a grouped tool's name: the grouped ones are offered under their namespaced forms.
      tools.push_back({{"type", "function"}, {"name", "tool_0"}, {"parameters", Value::object()}});
    }
    auto record = std::make_shared<zv::openai::OpenAiResponsesRequest>(
        zv::openai::parse_openai_responses_request(
            zv::json::dump(Value{{"model", "m"}, {"input", input}, {"tools", tools}}))
            .value());
    return std::function<void()>([record] {
      zv::protocol::RequestContext context;
      benchmark::DoNotOptimize(zv::openai::openai_responses_to_anthropic_request(*record, context));
    });
  }};
}

void BM_NamespacedToolCalls(benchmark::State& state) {
  growth(state, 2000, responses_calls(true), responses_calls(false));
}
BENCHMARK(BM_NamespacedToolCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

Road namespaced_names(bool shared) {
  return {[shared](std::size_t n) {
    std::vector<zv::protocol::NamespacedToolName> tools;
    for (std::size_t i = 0; i < n; ++i) tools.push_back({"a", shared ? "spawn" : "spawn" + std::to_string(i)});
    // Each name is held twice: every tool takes its namespaced form.
    auto held = std::make_shared<std::vector<zv::protocol::NamespacedToolName>>(tools);
    held->insert(held->end(), tools.begin(), tools.end());
    for (std::size_t i = 0; i < held->size(); ++i) (*held)[i].tool_namespace = i < n ? "a" : "b";
    return std::function<void()>(
        [held] { benchmark::DoNotOptimize(zv::protocol::engine_names_of_namespaced_tools({}, *held)); });
  }};
}

void BM_NamespacedFormsShared(benchmark::State& state) {
  growth(state, 2000, namespaced_names(true), namespaced_names(false));
}
BENCHMARK(BM_NamespacedFormsShared)->UseManualTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------------------------------- tool results

Value tool_use(std::size_t i) {
  return {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(i)}, {"name", "f"}, {"input", Value::object()}};
}

Value tool_result(const std::string& id) { return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}; }

// How a conversation of n calls gives their results.
enum class Answers { one_message_each, all_in_one_reversed, none_match, right_after_each_call };

Road conversation(Answers answers) {
  return {[answers](std::size_t n) {
    auto request = std::make_shared<zv::protocol::AnthropicRequest>();
    auto& messages = request->messages;
    messages.push_back({"user", Value("go")});
    if (answers == Answers::right_after_each_call) {
      for (std::size_t i = 0; i < n; ++i) {
        messages.push_back({"assistant", Value::array({tool_use(i)})});
        messages.push_back({"user", Value::array({tool_result("toolu_" + std::to_string(i))})});
      }
    } else {
      Value calls = Value::array();
      for (std::size_t i = 0; i < n; ++i) calls.push_back(tool_use(i));
      messages.push_back({"assistant", std::move(calls)});
      Value all = Value::array();
      for (std::size_t i = 0; i < n; ++i) {
        const std::string id = (answers == Answers::none_match ? "other_" : "toolu_") +
                               std::to_string(answers == Answers::all_in_one_reversed ? n - 1 - i : i);
        if (answers == Answers::all_in_one_reversed) {
          all.push_back(tool_result(id));
        } else {
          messages.push_back({"user", Value::array({tool_result(id)})});
        }
      }
      if (answers == Answers::all_in_one_reversed) messages.push_back({"user", std::move(all)});
    }
    return std::function<void()>([request] {
      zv::prompt::EngineBodyParams params;
      params.model = "bench-model";
      params.context_window = std::uint64_t{1} << 40;
      benchmark::DoNotOptimize(zv::prompt::to_openai_compatible_chat_body(*request, params, {}));
    });
  }};
}

void BM_CallsAnsweredOneMessageEach(benchmark::State& state) {
  growth(state, 1000, conversation(Answers::one_message_each), conversation(Answers::right_after_each_call));
}
BENCHMARK(BM_CallsAnsweredOneMessageEach)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CallsAnsweredInOneMessage(benchmark::State& state) {
  growth(state, 10000, conversation(Answers::all_in_one_reversed), conversation(Answers::right_after_each_call));
}
BENCHMARK(BM_CallsAnsweredInOneMessage)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResultsAnsweringNoCall(benchmark::State& state) {
  growth(state, 300, conversation(Answers::none_match), conversation(Answers::one_message_each));
}
BENCHMARK(BM_ResultsAnsweringNoCall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
