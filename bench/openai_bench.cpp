// Reading and converting a long coding session (200 messages, about 1 MiB) sent as a Chat Completions body and
// as a Responses body: body bytes -> request record -> canonical request.
#include <benchmark/benchmark.h>

#include <string>

#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"

namespace {

using zv::json::Value;

// Generates the same kind of long session in two wire formats and times how each becomes a
// canonical request. chat_body and responses_body share the filler, the numbering and the tool
// schema, so the two inputs stay close in size and content. Each benchmark builds its body once,
// then parses and converts it in every pass, and finally passes the size and message count to
// report_size.
std::string filler(std::size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Spaces fall at positions 10, 21, 32 and so on. Seed 's' (115) starts at 115 % 26 = 11,
    // giving "l", then "s", then "z". As 7 and 26 share no factor, the steps reach all the
    // letters.
    s += i % 11 == 10 ? ' ' : static_cast<char>('a' + (static_cast<std::size_t>(seed) + i * 7) % 26);
  }
  return s;
}

// numbered("call_", 7) gives "call_7".
std::string numbered(std::string_view prefix, int n) { return std::string(prefix) + std::to_string(n); }

// Used by both bodies, so a change here alters both inputs alike. Only "path" is required and
// described; "limit" is a bare optional integer.
Value parameters() {
  return {{"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", filler(120, 'p')}}}, {"limit", {{"type", "integer"}}}}},
          {"required", Value::array({"path"})}};
}

// 200 messages: the system prompt, the user's task, then 99 turns of an assistant message with text and one tool
// call followed by the call's result; with ten tools about 1 MiB in all.
constexpr int kTurns = 99;

// Filler comes to 99 * (300 + 9700) + 12000 + 400 + 10 * (800 + 120) = 1,011,600 characters,
// nearly all of it in the tool results.
std::string chat_body() {
  Value messages = Value::array();
  messages.push_back({{"role", "system"}, {"content", filler(12000, 's')}});
  messages.push_back({{"role", "user"}, {"content", Value::array({{{"type", "text"}, {"text", filler(400, 'u')}}})}});
  for (int turn = 0; turn < kTurns; ++turn) {
    // The same id goes on the call and on its result; it is what ties the two messages together.
    const std::string id = numbered("call_", turn);
    // Arguments travel as a string holding JSON, so they are dumped here and their quotes are
    // escaped again when the whole body is dumped.
    messages.push_back(
        {{"role", "assistant"},
         {"content", filler(300, 'a')},
         {"tool_calls",
          Value::array(
              {{{"id", id},
                {"type", "function"},
                {"function",
                 {{"name", "read_file"},
                  {"arguments", zv::json::dump(Value{{"path", numbered("src/module_", turn)}, {"limit", 400}})}}}}})}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", filler(9700, 'r')}});
  }
  Value tools = Value::array();
  for (int i = 0; i < 10; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", numbered("tool_", i)},
                       {"description", filler(800, 'd')},
                       {"parameters", parameters()},
                       {"strict", false}}}});
  }
  return zv::json::dump(Value{{"model", "coder"},
                              {"stream", true},
                              {"stream_options", {{"include_usage", true}}},
                              {"max_completion_tokens", 32000},
                              {"reasoning_effort", "high"},
                              {"tools", tools},
                              {"tool_choice", "auto"},
                              {"messages", messages}});
}

// The same session as Responses items: developer instructions, the user's task, 99 calls and their outputs.
std::string responses_body() {
  // Two opening messages and 99 pairs make 200 items, as many as the chat body has messages.
  Value input = Value::array();
  input.push_back({{"type", "message"},
                   {"role", "developer"},
                   {"content", Value::array({{{"type", "input_text"}, {"text", filler(12000, 's')}}})}});
  input.push_back({{"type", "message"},
                   {"role", "user"},
                   {"content", Value::array({{{"type", "input_text"}, {"text", filler(400, 'u')}}})}});
  for (int turn = 0; turn < kTurns; ++turn) {
    const std::string id = numbered("call_", turn);
    // A call is an item of its own here, with no assistant message or text around it.
    input.push_back({{"type", "function_call"},
                     {"call_id", id},
                     {"name", "read_file"},
                     {"arguments", zv::json::dump(Value{{"path", numbered("src/module_", turn)}, {"limit", 400}})}});
    // 10000 characters rather than 9700 make up for the 300 of assistant text that the chat body
    // has in each turn.
    input.push_back({{"type", "function_call_output"}, {"call_id", id}, {"output", filler(10000, 'r')}});
  }
  Value tools = Value::array();
  for (int i = 0; i < 10; ++i) {
    // Name, description and parameters sit directly on the tool, where the chat format nests them
    // under "function".
    tools.push_back({{"type", "function"},
                     {"name", numbered("tool_", i)},
                     {"description", filler(800, 'd')},
                     {"strict", false},
                     {"parameters", parameters()}});
  }
  // An eleventh tool with only a type: it has no name or schema, so the reader has to accept an
  // entry of a different shape.
  tools.push_back({{"type", "web_search"}});
  return zv::json::dump(Value{{"model", "coder"},
                              {"stream", true},
                              {"input", input},
                              {"tools", tools},
                              {"tool_choice", "auto"},
                              {"parallel_tool_calls", true},
                              {"reasoning", {{"effort", "high"}, {"summary", "auto"}}},
                              {"store", false},
                              {"include", Value::array({"reasoning.encrypted_content"})}});
}

// Runs after the timing loop, when the iteration count is final. Throughput refers to the incoming
// body; the message count is that of the converted request.
void report_size(benchmark::State& state, const std::string& body, std::size_t messages) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["canonical_messages"] = static_cast<double>(messages);
}

void BM_ChatCompletionsBodyToCanonical(benchmark::State& state) {
  const std::string body = chat_body();
  // Kept outside the loop so the last pass's count can be reported; it stays 0 if the first parse
  // fails.
  std::size_t messages = 0;
  for (auto _ : state) {
    // The conversion consumes the record by move, so each pass needs a new one and parsing is part
    // of the measured time.
    auto record = zv::openai::parse_openai_chat_completions_request(body);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      break;
    }
    zv::protocol::AnthropicRequest request =
        zv::openai::openai_chat_completions_to_anthropic_request(std::move(record).value());
    messages = request.messages.size();
    benchmark::DoNotOptimize(request);
  }
  report_size(state, body, messages);
}
BENCHMARK(BM_ChatCompletionsBodyToCanonical)->Unit(benchmark::kMillisecond);

void BM_ResponsesBodyToCanonical(benchmark::State& state) {
  const std::string body = responses_body();
  std::size_t messages = 0;
  for (auto _ : state) {
    auto record = zv::openai::parse_openai_responses_request(body);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      // Leaves the loop but still reaches report_size below.
      break;
    }
    zv::protocol::AnthropicRequest request =
        zv::openai::openai_responses_to_anthropic_request(std::move(record).value());
    // Read from the converted request, so it counts canonical messages and not the 200 input
    // items.
    messages = request.messages.size();
    benchmark::DoNotOptimize(request);
  }
  report_size(state, body, messages);
}
BENCHMARK(BM_ResponsesBodyToCanonical)->Unit(benchmark::kMillisecond);

}  // namespace
