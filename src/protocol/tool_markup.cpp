#include "protocol/tool_markup.hpp"

#include <algorithm>
#include <cstdint>

#include "protocol/content.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::protocol {

namespace {

using content_block::member;
using content_block::string_member;
using json::Value;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

bool starts_with_marker_or_is_its_beginning(std::string_view t, std::string_view marker) {
  return t.starts_with(marker) || marker.starts_with(t);
}

}  // namespace

bool is_plausible_tool_markup_prefix(std::string_view text) {
  std::string_view t = util::trim_ws_start(text);
  if (t.empty() || t.front() == '{') return true;
  return starts_with_marker_or_is_its_beginning(t, kToolCallOpen) ||
         starts_with_marker_or_is_its_beginning(t, kFunctionOpen);
}

bool is_unparsed_tool_markup(std::string_view text) {
  std::string_view t = util::trim_ws_start(text);
  return t.starts_with(kToolCallOpen) || t.starts_with(kFunctionOpen);
}

std::optional<std::string> trailing_prose_after_tool_markup(std::string_view text) {
  if (!is_unparsed_tool_markup(text)) return std::nullopt;
  std::size_t end = 0;
  bool found = false;
  for (std::string_view marker : {kToolCallClose, kFunctionClose}) {
    std::size_t at = text.rfind(marker);
    if (at == std::string_view::npos) continue;
    end = std::max(end, at + marker.size());
    found = true;
  }
  if (!found) return std::string();
  return std::string(util::trim_ws_start(text.substr(end)));
}

Value parse_or_empty_object(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : Value::object();
}

Value parse_openai_tool_call_arguments(const Value& function) {
  if (const Value* arguments = member(function, "arguments")) {
    if (arguments->is_object() && !arguments->empty()) return *arguments;
    if (arguments->is_string()) return parse_or_empty_object(arguments->get_ref<const std::string&>());
  }
  return Value::object();
}

std::optional<TextToolCall> json_object_as_tool_call(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  return TextToolCall{name->get<std::string>(), parse_openai_tool_call_arguments(value)};
}

std::optional<TextToolCall> json_text_as_tool_call(std::string_view text,
                                                   const std::vector<std::string>& declared_tool_names) {
  std::string_view trimmed = util::trim_ws(text);
  if (trimmed.empty() || declared_tool_names.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  auto call = json_object_as_tool_call(*parsed);
  if (!call) return std::nullopt;
  if (std::find(declared_tool_names.begin(), declared_tool_names.end(), call->name) == declared_tool_names.end()) {
    return std::nullopt;
  }
  return call;
}

ThinkSplit extract_inline_think_block(std::optional<std::string_view> reasoning, std::string_view text) {
  if (reasoning) return ThinkSplit{std::string(*reasoning), std::string(text)};
  std::string_view t = util::trim_ws_start(text);
  if (!t.starts_with(kThinkOpen)) return ThinkSplit{std::nullopt, std::string(text)};
  std::string_view rest = t.substr(kThinkOpen.size());
  std::size_t close = rest.find(kThinkClose);
  if (close != std::string_view::npos) {
    std::string_view thought = util::trim_ws(rest.substr(0, close));
    std::string answer(util::trim_ws_start(rest.substr(close + kThinkClose.size())));
    if (thought.empty()) return ThinkSplit{std::nullopt, std::move(answer)};
    return ThinkSplit{std::string(thought), std::move(answer)};
  }
  std::string_view thought = util::trim_ws(rest);
  if (thought.empty()) return ThinkSplit{std::nullopt, std::string(text)};
  return ThinkSplit{std::string(thought), std::string()};
}

// ------------------------------------------------------------------------------------ engine reply

std::optional<std::uint64_t> engine_count(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t reasoning_token_share(std::uint64_t total, std::uint64_t reasoning_chars, std::uint64_t answer_chars) {
  __extension__ using u128 = unsigned __int128;
  const u128 whole = static_cast<u128>(reasoning_chars) + answer_chars;
  if (whole == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<u128>(total) * reasoning_chars / whole);
}

EngineReplyAnswer read_engine_reply_answer(const Value& reply, const std::vector<std::string>& declared_tool_names) {
  EngineReplyAnswer answer;
  if (const Value* choices = member(reply, "choices"); choices != nullptr && choices->is_array() && !choices->empty()) {
    answer.choice = &(*choices)[0];
  }
  const Value* message = answer.choice != nullptr ? member(*answer.choice, "message") : nullptr;
  const Value* content = message != nullptr ? member(*message, "content") : nullptr;

  std::optional<std::string_view> engine_reasoning;
  if (message != nullptr) {
    if (const std::string* r = string_member(*message, "reasoning_content"); r != nullptr && !r->empty()) {
      engine_reasoning = *r;
    }
  }
  ThinkSplit split = extract_inline_think_block(engine_reasoning, content_value_to_text(content));
  answer.reasoning = std::move(split.reasoning);
  answer.text = std::move(split.text);

  answer.native_calls = message != nullptr ? member(*message, "tool_calls") : nullptr;
  if (answer.native_calls != nullptr && (!answer.native_calls->is_array() || answer.native_calls->empty())) {
    answer.native_calls = nullptr;
  }
  if (answer.native_calls == nullptr) {
    if (content != nullptr) answer.content_call = json_object_as_tool_call(*content);
    if (!answer.content_call) answer.content_call = json_text_as_tool_call(answer.text, declared_tool_names);
    if (!answer.content_call) {
      if (auto prose = trailing_prose_after_tool_markup(answer.text)) answer.text = std::move(*prose);
    }
  }
  return answer;
}

const std::string* engine_finish_reason(const EngineReplyAnswer& answer) {
  return answer.choice != nullptr ? string_member(*answer.choice, "finish_reason") : nullptr;
}

EngineToolCall read_engine_tool_call(const Value& call, std::string_view id_prefix) {
  const std::string* id = string_member(call, "id");
  const Value* function = member(call, "function");
  const std::string* name = function != nullptr ? string_member(*function, "name") : nullptr;
  return EngineToolCall{id != nullptr ? *id : new_prefixed_id(id_prefix), name != nullptr ? *name : std::string(),
                        parse_openai_tool_call_arguments(function != nullptr ? *function : Value())};
}

std::vector<EngineToolCall> engine_tool_calls(const EngineReplyAnswer& answer, std::string_view id_prefix) {
  std::vector<EngineToolCall> calls;
  if (answer.native_calls != nullptr) {
    calls.reserve(answer.native_calls->size());
    for (const Value& call : *answer.native_calls) calls.push_back(read_engine_tool_call(call, id_prefix));
  } else if (answer.content_call) {
    calls.push_back(EngineToolCall{new_prefixed_id(id_prefix), answer.content_call->name, answer.content_call->input});
  }
  return calls;
}

EngineUsage read_engine_usage(const Value& reply) {
  const Value* usage = member(reply, "usage");
  if (usage == nullptr) return {};
  const Value* details = member(*usage, "prompt_tokens_details");
  return EngineUsage{engine_count(member(*usage, "prompt_tokens")), engine_count(member(*usage, "completion_tokens")),
                     engine_count(details != nullptr ? member(*details, "cached_tokens") : nullptr)};
}

}  // namespace zv::protocol
