#pragma once
// The few members of one engine chunk (an OpenAI-style "chat.completion.chunk" as llama-server streams it) that
// the converters read, taken either straight from the chunk's text or from its parsed tree. The text reader
// builds no tree: it reads the members it knows in place and steps over (while checking) the rest; any chunk it
// cannot read with certainty (an error object, a non-string content, text the parser would refuse, ...) is left
// to the tree reader, so both always give the same chunk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "stream/engine_timings.hpp"

namespace zv::stream {

// One entry of the delta's "tool_calls" array; an entry that is not an object reads as index 0 and nothing else.
struct ToolCallDelta {
  std::uint64_t index = 0;               // "index" when a non-negative integer, else 0
  std::optional<std::string> id;         // "id" when a non-empty string
  std::optional<std::string> name;       // "function"."name" when a string
  std::optional<std::string> arguments;  // "function"."arguments" when a string

  bool operator==(const ToolCallDelta&) const = default;
};

struct EngineChunk {
  // "choices" is a non-empty array: its element 0 is the choice read below.
  bool has_choice = false;
  std::string content;                                   // the delta's "content" as text
  std::optional<std::string> reasoning;                  // a non-empty "reasoning_content" string
  std::optional<std::vector<ToolCallDelta>> tool_calls;  // the delta's "tool_calls" when an array
  std::optional<std::string> finish_reason;              // the choice's "finish_reason" when a string

  // "usage" is present and not null; the counts are non-negative integers where given.
  bool has_usage = false;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> cached_tokens;  // "prompt_tokens_details"."cached_tokens"

  // "timings" is present (whatever its value).
  bool has_timings = false;
  EngineTimings timings;

  // "prompt_progress" is an object holding both counts.
  std::optional<std::uint64_t> progress_processed;
  std::optional<std::uint64_t> progress_total;

  // The chunk reports a failure of the engine itself: the stream's failure text.
  std::optional<std::string> engine_error;

  bool operator==(const EngineChunk&) const = default;
};

// From the parsed tree (engine_error included).
EngineChunk engine_chunk_from_value(const json::Value& chunk);
// From the chunk's JSON text; nothing when the text must go through the tree reader.
std::optional<EngineChunk> read_engine_chunk(std::string_view text);

}  // namespace zv::stream
