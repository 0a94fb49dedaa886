// Converting a long coding session (200 messages, about 1 MiB) from body bytes to the engine body.
#include <benchmark/benchmark.h>

#include <string>

#include "prompt/engine_body.hpp"
#include "protocol/anthropic_request.hpp"

namespace {

// Builds one synthetic coding session as JSON bytes and times its conversion to the engine's
// request body. The first benchmark covers the whole path, parsing and serialising included; the
// second parses once up front and times the conversion alone. The text is generated
// deterministically, so each run works on identical input.
std::string filler(std::size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Every eleventh character is a space; the others step seven letters through the alphabet.
    // Seed 'b' (98) starts at 98 % 26 = 20, giving "u", then "b", then "i".
    s += i % 11 == 10 ? ' ' : static_cast<char>('a' + (static_cast<std::size_t>(seed) + i * 7) % 26);
  }
  return s;
}

// Forms ids and names: joined("c", 3, "a") gives "c3a".
std::string joined(std::string_view a, int n, std::string_view b = "") {
  std::string s(a);
  s.append(std::to_string(n)).append(b);
  return s;
}

// 200 messages: user turns with text and tool results, assistant turns with text and two tool calls.
std::string session_body() {
  zv::json::Value messages = zv::json::Value::array();
  for (int turn = 0; turn < 100; ++turn) {
    const std::string a = joined("c", turn, "a");
    const std::string b = joined("c", turn, "b");
    zv::json::Value user = zv::json::Value::array();
    // Turn 0 has no earlier calls to answer, and the two calls of turn 99 stay unanswered.
    if (turn > 0) {
      const std::string pa = joined("c", turn - 1, "a");
      const std::string pb = joined("c", turn - 1, "b");
      // Results come in the reverse order of their calls, one as a plain string and one as a block
      // array, so both content forms are exercised.
      user.push_back({{"type", "tool_result"}, {"tool_use_id", pb}, {"content", filler(4500, 'b')}});
      user.push_back({{"type", "tool_result"},
                      {"tool_use_id", pa},
                      {"content", zv::json::Value::array({{{"type", "text"}, {"text", filler(4500, 'c')}}})}});
    }
    user.push_back({{"type", "text"}, {"text", filler(300, 'u')}});
    messages.push_back({{"role", "user"}, {"content", user}});
    zv::json::Value assistant = zv::json::Value::array();
    assistant.push_back({{"type", "thinking"}, {"thinking", filler(200, 't')}});
    assistant.push_back({{"type", "text"}, {"text", filler(150, 'r')}});
    assistant.push_back({{"type", "tool_use"},
                         {"id", a},
                         {"name", "ReadFile"},
                         {"input", {{"file_path", joined("/src/module_", turn, ".cpp")}, {"limit", 400}}}});
    assistant.push_back({{"type", "tool_use"},
                         {"id", b},
                         {"name", "RunShell"},
                         {"input", {{"command", joined("make test TEST=", turn)}, {"timeout", 120000}}}});
    messages.push_back({{"role", "assistant"}, {"content", assistant}});
  }
  zv::json::Value tools = zv::json::Value::array();
  for (int i = 0; i < 12; ++i) {
    zv::json::Value arg = {{"type", "string"}, {"pattern", "^\\w+$"}};
    zv::json::Value schema = {{"type", "object"}, {"properties", {{"arg", arg}}}};
    tools.push_back({{"name", joined("Tool", i)}, {"description", filler(800, 'd')}, {"input_schema", schema}});
  }
  // Filler adds up to 99 * 9000 + 100 * 650 + 12 * 800 + 12000 = 977,600 characters before the
  // JSON around it.
  zv::json::Value body = {{"model", "claude-vadud1"},
                          {"max_tokens", 32000},
                          {"stream", true},
                          {"system", filler(12000, 's')},
                          {"tools", tools},
                          {"messages", messages},
                          {"output_config", {{"effort", "high"}}}};
  return zv::json::dump(body);
}

void BM_AnthropicBodyToEngineBody(benchmark::State& state) {
  const std::string body = session_body();
  zv::prompt::EngineBodyParams params;
  params.model = "coder";
  params.client_max_tokens = 32000;
  params.context_window = 1'000'000;
  params.stream = true;
  params.model_thinks = true;
  for (auto _ : state) {
    // Parsed afresh in each pass, because the raw tool inputs are moved out of the result below.
    auto read = zv::protocol::parse_anthropic_body(body);
    zv::protocol::RequestContext context{
        std::make_shared<zv::protocol::RawToolInputs>(std::move(read->raw_tool_inputs))};
    auto out = zv::prompt::to_openai_compatible_chat_body(read->request, params, context);
    std::string engine_bytes = zv::json::dump(out->body);
    benchmark::DoNotOptimize(engine_bytes);
  }
  // Throughput is counted in input bytes, not in bytes of the engine body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_AnthropicBodyToEngineBody)->Unit(benchmark::kMillisecond);

void BM_CanonicalRequestToEngineBody(benchmark::State& state) {
  const std::string body = session_body();
  // Parsed outside the loop, so each pass converts the same request. The context is empty, without
  // raw tool inputs, and the result is not serialised.
  auto request = zv::protocol::parse_anthropic_request(body);
  zv::prompt::EngineBodyParams params;
  params.model = "coder";
  params.context_window = 1'000'000;
  for (auto _ : state) {
    auto out = zv::prompt::to_openai_compatible_chat_body(*request, params, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalRequestToEngineBody)->Unit(benchmark::kMillisecond);

}  // namespace
