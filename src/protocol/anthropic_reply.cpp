/*
 * Turns an engine reply into one message object in three steps: content blocks, stop reason, then
 * usage. The parsed answer feeds all three, and the tool calls drawn from it decide both the
 * blocks and the stop reason. Blocks go out as thinking, text, then tool calls.
 */
#include "protocol/anthropic_reply.hpp"

#include "protocol/content.hpp"
#include "protocol/tool_markup.hpp"

namespace zv::protocol {

using json::Value;

Value from_openai_compatible_chat_response(std::string_view model, const Value& reply,
                                           const std::vector<std::string>& declared_tool_names,
                                           std::uint64_t fallback_input_tokens, std::uint64_t fallback_output_tokens) {
  const EngineReplyAnswer answer = read_engine_reply_answer(reply, declared_tool_names);

  Value blocks = Value::array();
  if (answer.reasoning) blocks.push_back(Value{{"thinking", *answer.reasoning}, {"type", "thinking"}});
  // With content_call set the text is not shown as a block, yet its characters still count in the
  // token split below.
  if (!answer.text.empty() && !answer.content_call) blocks.push_back(content_block::text_block(answer.text));
  const std::vector<EngineToolCall> calls = engine_tool_calls(answer, "toolu_");
  for (const EngineToolCall& call : calls) {
    blocks.push_back(content_block::tool_use_block(call.id, call.name, call.input));
  }
  // Keeps the content list from going out empty when the reply yields no block.
  if (blocks.empty()) blocks.push_back(content_block::text_block(""));

  std::string stop_reason = "end_turn";
  // Tool calls outrank the finish reason: a reply with a call that ended on "length" still reports
  // tool_use. Finish reasons other than "length" leave end_turn.
  if (!calls.empty()) {
    stop_reason = "tool_use";
  } else if (const std::string* finish = engine_finish_reason(answer); finish != nullptr && *finish == "length") {
    stop_reason = "max_tokens";
  }

  const EngineUsage engine_usage = read_engine_usage(reply);
  // Each count falls back on its own, so a reported prompt count can stand beside an estimated
  // completion count.
  const std::uint64_t input_tokens = engine_usage.prompt_tokens.value_or(fallback_input_tokens);
  const std::uint64_t output_tokens = engine_usage.completion_tokens.value_or(fallback_output_tokens);
  Value usage = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  if (engine_usage.cached_tokens) usage["cache_read_input_tokens"] = *engine_usage.cached_tokens;
  if (answer.reasoning) {
    const std::size_t reasoning_chars = count_chars(*answer.reasoning);
    const std::size_t answer_chars = count_chars(answer.text);
    // Reasoning can be present but empty; with no answer text either, there are no characters to
    // divide the tokens by, and both split fields are left out.
    if (reasoning_chars + answer_chars != 0) {
      const std::uint64_t reasoning_tokens = reasoning_token_share(output_tokens, reasoning_chars, answer_chars);
      usage["reasoning_output_tokens"] = reasoning_tokens;
      // Taken as the remainder so that the two parts add up to output_tokens exactly; the
      // subtraction is unsigned and relies on a share no larger than the total.
      usage["answer_output_tokens"] = output_tokens - reasoning_tokens;
    }
  }

  return Value{{"content", std::move(blocks)},
               {"id", new_prefixed_id("msg_")},
               {"model", std::string(model)},
               {"role", "assistant"},
               {"stop_reason", std::move(stop_reason)},
               {"stop_sequence", nullptr},
               {"type", "message"},
               {"usage", std::move(usage)}};
}

}  // namespace zv::protocol
