#pragma once
// Recovering tool calls and reasoning that a model wrote into its answer text: plain JSON tool calls,
// unparsed "<tool_call>" / "<function=" markup, and a leading "<think>...</think>" block; and the reading of an
// engine's non-streamed chat-completion reply that every client protocol's reply builder starts from. Stateless
// free functions shared by the non-streamed reply converters and the streaming converters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv::protocol {

struct TextToolCall {
  std::string name;
  json::Value input;
};

// True while the text held so far (leading whitespace ignored) may still turn out to be a tool call:
// nothing yet, a "{", or a beginning of / text starting with "<tool_call>" or "<function=".
bool is_plausible_tool_markup_prefix(std::string_view text);

// True when the text, leading whitespace removed, begins with "<tool_call>" or "<function=".
bool is_unparsed_tool_markup(std::string_view text);

// For text that begins with unparsed markup: the prose after the last closing marker, leading whitespace
// removed ("" when no closing marker occurs). Nothing for text that does not begin with markup.
std::optional<std::string> trailing_prose_after_tool_markup(std::string_view text);

// {"name": string, "arguments": ...} -> a call (the name is not checked).
std::optional<TextToolCall> json_object_as_tool_call(const json::Value& value);

// The trimmed text parsed as exactly one JSON document holding a call to one of the declared tools.
std::optional<TextToolCall> json_text_as_tool_call(std::string_view text,
                                                   const std::vector<std::string>& declared_tool_names);

struct ThinkSplit {
  std::optional<std::string> reasoning;
  std::string text;
};
// When the engine gave no reasoning, a leading "<think>...</think>" block of the text becomes the reasoning.
ThinkSplit extract_inline_think_block(std::optional<std::string_view> reasoning, std::string_view text);

// The text read as one whole JSON document, or {} when it is not one.
json::Value parse_or_empty_object(std::string_view text);

// A native tool call's "function" object -> its input: "arguments" when a non-empty object, a string parsed as
// JSON (any value; {} when it does not parse), {} in every other case.
json::Value parse_openai_tool_call_arguments(const json::Value& function);

// ------------------------------------------------------------------------------------ engine reply

// Non-negative JSON integer -> its value; anything else (absent, negative, float, string) nothing.
std::optional<std::uint64_t> engine_count(const json::Value* value);

// floor(total × reasoning_chars ÷ (reasoning_chars + answer_chars)) without overflow; 0 when both are 0.
std::uint64_t reasoning_token_share(std::uint64_t total, std::uint64_t reasoning_chars, std::uint64_t answer_chars);

// What every client protocol's non-streamed reply takes from an engine's chat-completion reply: the first
// choice, the reasoning and answer after the inline think-block split, and the tool calls (native ones, else one
// written in the content). Without any call, answer text that begins with unparsed tool-call markup is already
// cut to the prose after it. `choice` and `native_calls` point into the reply, which must outlive the answer.
struct EngineReplyAnswer {
  const json::Value* choice = nullptr;  // the first choice, when there is one
  std::optional<std::string> reasoning;
  std::string text;
  const json::Value* native_calls = nullptr;  // a non-empty list, or nullptr
  std::optional<TextToolCall> content_call;   // only without native calls
};
EngineReplyAnswer read_engine_reply_answer(const json::Value& reply,
                                           const std::vector<std::string>& declared_tool_names);

// The first choice's string "finish_reason", or nullptr.
const std::string* engine_finish_reason(const EngineReplyAnswer& answer);

// One tool call of the engine's reply: its id, its function's name and its input.
struct EngineToolCall {
  std::string id;
  std::string name;
  json::Value input;
};
// One native tool call: its string "id" (else `id_prefix` and a fresh UUID), its function's string "name" (else
// empty) and its arguments as parse_openai_tool_call_arguments reads them.
EngineToolCall read_engine_tool_call(const json::Value& call, std::string_view id_prefix = "call_");
// Every call of the answer, in order: its native calls, else its content call (with a fresh id), else none.
std::vector<EngineToolCall> engine_tool_calls(const EngineReplyAnswer& answer, std::string_view id_prefix);

// The engine's "usage" counts, each only when a non-negative integer.
struct EngineUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::uint64_t> cached_tokens;  // "prompt_tokens_details"."cached_tokens"
};
EngineUsage read_engine_usage(const json::Value& reply);

}  // namespace zv::protocol
