#pragma once
// Helpers for the stream tests: engine chunks written in a few words, a converter fed from them, ids made
// comparable, and each protocol's events summarised one line each.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "stream/converter.hpp"
#include "util/clock.hpp"

namespace zv::stream::testing {

using json::Value;

// The tools a request declared, which the converters recognise in the engine's output.
inline const std::vector<std::string> kTools = {"get_weather", "run"};
// The Anthropic usage of a reply to a 7-token prompt that produced no output.
inline const std::string kNoUsage = R"({"input_tokens":7,"output_tokens":0})";

// ---- engine chunks (JSON text of one "data:" line)
inline std::string delta_chunk(const Value& delta) {
  return json::dump(Value{{"choices", Value::array({Value{{"delta", delta}, {"index", 0}}})}});
}
inline std::string reasoning(const std::string& text) { return delta_chunk(Value{{"reasoning_content", text}}); }
inline std::string content(const std::string& text) { return delta_chunk(Value{{"content", text}}); }
inline std::string tool_calls(const std::string& calls_json) {
  return delta_chunk(Value{{"tool_calls", json::parse(calls_json).value()}});
}
// One engine tool-call entry; empty id/name are left out.
inline std::string tool(int index, const std::string& id, const std::string& name, const std::string& arguments) {
  Value function = Value::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = arguments;
  Value entry{{"function", function}, {"index", index}};
  if (!id.empty()) {
    entry["id"] = id;
    entry["type"] = "function";
  }
  return delta_chunk(Value{{"tool_calls", Value::array({entry})}});
}
inline std::string finish(const std::string& reason) {
  return json::dump(
      Value{{"choices", Value::array({Value{{"delta", Value::object()}, {"finish_reason", reason}, {"index", 0}}})}});
}
inline std::string usage(std::uint64_t prompt, std::uint64_t completion, std::optional<std::uint64_t> cached = {}) {
  Value u{{"completion_tokens", completion}, {"prompt_tokens", prompt}};
  if (cached) u["prompt_tokens_details"] = Value{{"cached_tokens", *cached}};
  return json::dump(Value{{"choices", Value::array()}, {"usage", u}});
}

// Replaces every random version-4 UUID (8-4-4-4-12 lower-case hex) by "<uuid>".
std::string normalise_ids(std::string text);

struct EndSpec {
  EndKind kind = EndKind::Completed;
  std::string failure;
};
inline EndSpec completed() { return {}; }
inline EndSpec failed(std::string why) { return {EndKind::Failed, std::move(why)}; }
inline EndSpec aborted() { return {EndKind::Aborted, {}}; }

// One row of a converter table: the engine chunks, how reading ended and the summarised events expected.
struct Case {
  std::string name;
  std::vector<std::string> tools;
  std::vector<std::string> chunks;
  EndSpec end;
  std::vector<std::string> expected;
};

struct FinishRecord {
  int calls = 0;
  std::string status;
  std::string summary;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
};

// A manual clock whose wall time is 2023-11-14T22:13:20Z (Unix 1700000000).
std::shared_ptr<ManualClock> test_clock();

// A converter with its test inputs and clock; the finish record and the shared cells outlive it.
struct Harness {
  explicit Harness(protocol::ClientProtocol protocol, std::vector<std::string> tools = {}, std::uint64_t estimate = 7);

  // Feeds the chunks (JSON texts), ends the stream, finishes, and returns every event in order.
  std::vector<std::string> run(const std::vector<std::string>& chunks, const EndSpec& end = {});

  std::shared_ptr<FinishRecord> finish_record = std::make_shared<FinishRecord>();
  std::shared_ptr<std::atomic<bool>> output_started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> prefill = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<int> released = std::make_shared<int>(0);
  std::shared_ptr<ManualClock> clock = test_clock();
  std::unique_ptr<Converter> converter;
};

ConverterInputs test_inputs(std::vector<std::string> tools, std::uint64_t estimate,
                            std::shared_ptr<FinishRecord> record,
                            std::shared_ptr<std::atomic<bool>> output_started = nullptr,
                            std::shared_ptr<std::atomic<std::uint64_t>> prefill = nullptr,
                            std::shared_ptr<int> released = nullptr);

// One line per event, the parts that tell events apart:
//   Anthropic: "start", "block 0 text", "block 1 tool_use <id> name", "delta 0 text Hi", "delta 1 json {..}",
//              "delta 0 thinking x", "stop 0", "end end_turn {usage}", "message_stop", "error <message>"
//   Chat:      "role", "content Hi", "reasoning x", "tools [..]", "finish stop", "[DONE]", "error <message>"
//   Responses: "created", "+reasoning 0", "+summary 0", "think 0 x", "think.done 0 x", "summary.done 0",
//              "-reasoning 0 completed", "+message 1", "+part 1", "text 1 Hi", "text.done 1 Hi", "part.done 1",
//              "-message 1 completed", "+call 2 <call_id> name", "args 2 {..", "args.done 2 {..}",
//              "-call 2 incomplete {..}", "completed <status> [types] {usage}", "incomplete <reason>"
std::vector<std::string> summarise(protocol::ClientProtocol protocol, const std::vector<std::string>& events);

}  // namespace zv::stream::testing
