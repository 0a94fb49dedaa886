// The three client request readers, each fed the same bytes as its route would receive them: a body is either
// refused with a sentence that an error body can carry, or converts to an engine body that is valid JSON, in
// which every replayed tool call's arguments are themselves valid JSON.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "openai/responses_refusal.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/error_body.hpp"
#include "protocol/user_turns.hpp"

using zv::fuzz::require;

namespace {

void check_refusal(const std::string& text, std::string_view reader) {
  require(!text.empty(), "a refusal says why", reader);
  // The refusal travels to the client inside an error body.
  const std::string body =
      zv::json::dump(zv::protocol::error_body(zv::protocol::ApiErrorKind::InvalidRequestError, text));
  require(zv::json::parse(body).ok(), "the refusal's error body is valid JSON", body);
}

// The route refuses a request whose user message, or whole conversation, would reach the engine as nothing; one it
// lets through gives the engine at least one message besides the system prompt.
void check_engine_body(const zv::protocol::AnthropicRequest& request, const zv::protocol::UserTurns& turns,
                       const zv::protocol::RequestContext& context, std::uint64_t context_window) {
  const zv::protocol::TurnCheck turn_check = zv::protocol::check_user_turns(request, turns);
  if (turn_check.refusal) {
    check_refusal(*turn_check.refusal, "user turns");
    return;
  }
  zv::prompt::EngineBodyParams params;
  params.model = "fuzz-model";
  if (request.max_tokens) params.client_max_tokens = *request.max_tokens;
  params.context_window = context_window;
  params.stream = request.stream;
  params.model_thinks = (context_window & 1) != 0;
  auto built = zv::prompt::to_openai_compatible_chat_body(request, params, context);
  if (!built.ok()) {
    check_refusal(built.error(), "engine body");
    return;
  }
  zv::prompt::enable_openai_stream_usage(built->body);
  const std::string text = zv::json::dump(built->body);
  auto parsed = zv::json::parse(text);
  require(parsed.ok(), "the engine body is valid JSON", text);
  const auto& messages = parsed->find("messages");
  require(messages != parsed->end() && messages->is_array(), "the engine body carries its messages", text);
  require(std::any_of(messages->begin(), messages->end(),
                      [](const zv::json::Value& message) { return message.value("role", "") != "system"; }),
          "the engine is sent a message besides the system prompt", text);
  for (const auto& message : *messages) {
    const auto calls = message.find("tool_calls");
    if (calls == message.end()) continue;
    for (const auto& call : *calls) {
      const std::string& arguments = call.at("function").at("arguments").get_ref<const std::string&>();
      require(zv::json::parse(arguments).ok(), "replayed tool-call arguments are valid JSON", arguments);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Small windows reach the overflow refusal, large ones the whole conversion.
  const std::uint64_t context_window = size % 3 == 0 ? 64 + size : std::uint64_t{1} << 20;

  if (auto anthropic = zv::protocol::parse_anthropic_body(body); anthropic.ok()) {
    zv::protocol::RequestContext context;
    context.raw_tool_inputs = std::make_shared<const zv::protocol::RawToolInputs>(anthropic->raw_tool_inputs);
    for (const auto& [id, raw] : anthropic->raw_tool_inputs) {
      require(zv::json::parse(raw).ok(), "a captured tool input is valid JSON", raw);
    }
    require(anthropic->user_turns == zv::protocol::anthropic_user_turns(anthropic->request),
            "the reader records the user messages as the check reads them", body);
    check_engine_body(anthropic->request, anthropic->user_turns, context, context_window);
  } else {
    check_refusal(anthropic.error(), "messages");
  }

  if (auto chat = zv::openai::parse_openai_chat_completions_request(body); chat.ok()) {
    zv::protocol::UserTurns turns;
    auto request = zv::openai::openai_chat_completions_to_anthropic_request(std::move(chat).value(), &turns);
    check_engine_body(request, turns, {}, context_window);
  } else {
    check_refusal(chat.error(), "chat completions");
  }

  if (auto responses = zv::openai::parse_openai_responses_request(body); responses.ok()) {
    // Asked by the endpoint first; it reads the item the reader noted.
    (void)zv::openai::responses_refusal(*responses);
    zv::protocol::UserTurns turns;
    zv::protocol::RequestContext context;
    auto request = zv::openai::openai_responses_to_anthropic_request(std::move(responses).value(), context, &turns);
    check_engine_body(request, turns, context, context_window);
  } else {
    check_refusal(responses.error(), "responses");
  }
  return 0;
}
