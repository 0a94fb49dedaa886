#pragma once
// Recovering tool calls and reasoning that a model wrote into its answer text: plain JSON tool calls,
// unparsed "<tool_call>" / "<function=" markup, and a leading "<think>...</think>" block. Stateless free
// functions shared by the non-streamed reply converters and the streaming converters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zv {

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

// A native tool call's "function" object -> its input: "arguments" when a non-empty object, a string parsed as
// JSON (any value; {} when it does not parse), {} in every other case.
json::Value parse_openai_tool_call_arguments(const json::Value& function);

// Unicode White_Space trimming of UTF-8 text.
std::string_view trim_start_whitespace(std::string_view text);
std::string_view trim_whitespace(std::string_view text);

}  // namespace zv
