#include "prompt/engine_body.hpp"

#include <algorithm>
#include <deque>

#include "log/log.hpp"
#include "prompt/outstanding_calls.hpp"
#include "prompt/token_estimate.hpp"
#include "protocol/content.hpp"
#include "protocol/tool_markup.hpp"
#include "protocol/user_turns.hpp"
#include "util/text.hpp"

namespace zv::prompt {

namespace {

using json::Value;

using protocol::content_block::is_type;
using protocol::content_block::string_member;
using protocol::content_block::text_block;

// An image block, as read -> an engine image part; an image of a media type that is not an image's adds a note; one
// without source data or media type, and a block of another kind, yield nothing.
std::optional<Value> image_part(const protocol::EnginePart& block, std::vector<std::string>& image_notes) {
  if (block.kind == protocol::PartKind::image) {
    return Value{{"image_url", {{"url", "data:" + *block.media_type + ";base64," + *block.text}}},
                 {"type", "image_url"}};
  }
  if (block.left_out.kind == protocol::LeftOutKind::image_media_type && block.media_type != nullptr) {
    image_notes.push_back("image block dropped — media_type " + util::quoted_excerpt(*block.media_type, '\'') +
                          " isn't a valid image MIME type (expected to match ^image/[a-z0-9.+-]+$)");
  }
  return std::nullopt;
}

Value tool_call(const Value& block, const protocol::RequestContext& context) {
  const std::string* name = protocol::content_block::string_member(block, "name");
  auto input_it = block.find("input");
  const Value input = input_it != block.end() ? *input_it : Value::object();
  const std::string* given_id = string_member(block, "id");
  std::string id = given_id != nullptr ? *given_id : protocol::new_prefixed_id("call_");
  // The client's own text keeps the argument order the model produced, so the engine's prompt cache still hits.
  // Values are compared through their written forms: the JSON library's == takes 1 and 1.0 for equal.
  std::string canonical = json::dump(input);
  std::optional<std::string> arguments;
  if (given_id != nullptr) {
    if (auto raw = protocol::lookup_raw_tool_input(context, *given_id)) {
      auto parsed = json::parse(*raw);
      if (parsed && json::dump(*parsed) == canonical) arguments = std::string(*raw);
    }
  }
  return Value{{"function",
                {{"arguments", arguments ? std::move(*arguments) : std::move(canonical)},
                 {"name", name != nullptr ? *name : ""}}},
               {"id", std::move(id)},
               {"type", "function"}};
}

// A tool result's "content" as text: a string as is, the string "text" members of a list joined with "\n",
// "" for absent or null, the compact JSON text of anything else.
std::string tool_result_text(const Value& block) {
  auto content = block.find("content");
  if (content == block.end() || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return json::dump(*content);
  return protocol::content_block::joined_texts(*content);
}

struct ToolResult {
  std::string text;  // with "[Tool error] " ahead of a failed tool's output
  Value image_parts = Value::array();
};

ToolResult tool_result(const Value& block, bool forward_images, std::vector<std::string>& image_notes) {
  ToolResult result{.text = tool_result_text(block)};
  auto content = block.find("content");
  if (forward_images && content != block.end() && content->is_array()) {
    for (const auto& element : *content) {
      if (!protocol::content_block::is_type(element, "image")) continue;
      if (auto part = image_part(protocol::read_engine_part(element), image_notes)) {
        result.image_parts.push_back(std::move(*part));
      }
    }
  }
  auto is_error = block.find("is_error");
  if (is_error != block.end() && is_error->is_boolean() && is_error->get<bool>()) {
    result.text = "[Tool error] " + result.text;
  }
  return result;
}

// The tool message of a result that answers a call.
Value tool_message(ToolResult result, const std::string& answered_id) {
  Value message = {{"role", "tool"}, {"tool_call_id", answered_id}};
  if (result.image_parts.empty()) {
    message["content"] = std::move(result.text);
    return message;
  }
  Value parts = Value::array();
  if (!result.text.empty()) parts.push_back(protocol::content_block::text_block(std::move(result.text)));
  for (auto& part : result.image_parts) parts.push_back(std::move(part));
  message["content"] = std::move(parts);
  return message;
}

// A result that answers no outstanding call reaches the model as words of its turn: chat templates refuse a tool
// message that does not follow its call, or leave its output out.
std::string unanswered_result_words(const std::string* id, std::string_view text) {
  std::string words = names_a_call(id) ? "Tool result for tool_use_id " + util::debug_str(*id)
                                       : std::string("Tool result with no tool_use_id");
  words += " (it answers no outstanding call):";
  if (!text.empty()) words.append("\n").append(text);
  return words;
}

std::string_view json_kind(const Value& v) {
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  return "an object";
}

// Appends a note to a content value: a list gains a text block, a string gains "\n\n" and the note, null or
// nothing becomes the note, anything else becomes its JSON text, "\n\n" and the note.
void append_text_to_content(Value& content, std::string_view text) {
  if (content.is_array()) {
    content.push_back(protocol::content_block::text_block(std::string(text)));
  } else if (content.is_string()) {
    content.get_ref<std::string&>().append("\n\n").append(text);
  } else if (content.is_null()) {
    content = std::string(text);
  } else {
    content = json::dump(content) + "\n\n" + std::string(text);
  }
}

// Whether a message of this role joins the one of the same role right before it: the user's turn and the model's
// reach the engine as one message each, however the client split them (a text item and the calls beside it, two
// items in a row). A tool result stays a message of its own.
bool joins_its_turn(std::string_view role) { return role == "user" || role == "assistant"; }

bool is_empty_text(const Value& content) {
  return content.is_null() || (content.is_string() && content.get_ref<const std::string&>().empty());
}

// A content as a list of parts: a text becomes one text part.
Value content_parts(Value content) {
  if (content.is_array()) return content;
  Value parts = Value::array();
  if (content.is_string()) parts.push_back(text_block(std::move(content.get_ref<std::string&>())));
  return parts;
}

// Appends the content of the next message of a turn to the content before it: texts are joined with "\n", as the
// texts of one message are, and an empty one adds nothing; with images, parts follow parts, and a text part right
// after a text part joins it.
void join_content(Value& into, Value next) {
  if (is_empty_text(next)) return;
  if (is_empty_text(into)) {
    into = std::move(next);
    return;
  }
  if (into.is_string() && next.is_string()) {
    into.get_ref<std::string&>().append("\n").append(next.get_ref<const std::string&>());
    return;
  }
  Value parts = content_parts(std::move(into));
  for (auto& part : content_parts(std::move(next))) {
    Value* last_text = !parts.empty() && is_type(parts.back(), "text") ? &parts.back()["text"] : nullptr;
    if (last_text != nullptr && last_text->is_string() && is_type(part, "text") && part["text"].is_string()) {
      last_text->get_ref<std::string&>().append("\n").append(part["text"].get_ref<const std::string&>());
      continue;
    }
    parts.push_back(std::move(part));
  }
  into = std::move(parts);
}

bool has_role(const Value& message, std::string_view role) {
  const std::string* own = string_member(message, "role");
  return own != nullptr && *own == role;
}

// Whether the model's message is the last of the conversation, so that a message of the model's joins it.
bool ends_in_a_turn_of_the_model(const Value& conversation) {
  return !conversation.empty() && has_role(conversation.back(), "assistant");
}

// Whether the conversation ends in the user's words of a turn that answers calls: a user message right after the
// model's calls or after a result. The turn's results go before those words, right after the calls they answer.
bool ends_in_words_after_calls(const Value& conversation) {
  if (conversation.size() < 2 || !has_role(conversation.back(), "user")) return false;
  const Value& before = conversation[conversation.size() - 2];
  if (has_role(before, "tool")) return true;
  auto calls = before.find("tool_calls");
  return has_role(before, "assistant") && calls != before.end() && calls->is_array() && !calls->empty();
}

// Adds an engine message to the conversation, joining it to the one before it when both are of one turn. A tool
// message that would follow the user's words of its own turn (the client sent them in a message before the result's)
// goes in before them: chat templates read a call's results only right after it.
void add_engine_message(Value& conversation, Value message) {
  if (has_role(message, "tool") && ends_in_words_after_calls(conversation)) {
    conversation.insert(conversation.end() - 1, std::move(message));
    return;
  }
  if (!conversation.empty()) {
    Value& last = conversation.back();
    const std::string* role = string_member(message, "role");
    const std::string* last_role = string_member(last, "role");
    if (role != nullptr && last_role != nullptr && *role == *last_role && joins_its_turn(*role)) {
      join_content(last["content"], std::move(message["content"]));
      if (auto calls = message.find("tool_calls"); calls != message.end()) {
        Value& joined = last["tool_calls"];
        if (!joined.is_array()) joined = Value::array();
        for (auto& call : *calls) joined.push_back(std::move(call));
      }
      return;
    }
  }
  conversation.push_back(std::move(message));
}

std::optional<Value> engine_tool_choice(const Value& choice) {
  if (choice.is_string()) {
    const auto& s = choice.get_ref<const std::string&>();
    if (s == "auto" || s == "none" || s == "required") return choice;
    return std::nullopt;
  }
  const std::string* type = protocol::content_block::string_member(choice, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "auto") return Value("auto");
  if (*type == "none") return Value("none");
  if (*type == "any") return Value("required");
  if (*type == "tool") {
    if (const std::string* name = string_member(choice, "name")) {
      return Value{{"type", "function"}, {"function", {{"name", *name}}}};
    }
    return std::nullopt;
  }
  if (*type == "function") return choice;
  return std::nullopt;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string overflow_refusal(std::uint64_t estimate, std::string_view model, std::uint64_t window, bool tools) {
  std::string text = "This conversation (~" + std::to_string(estimate) +
                     " estimated tokens) doesn't leave enough room in " + std::string(model) + "'s " +
                     std::to_string(window) + "-token context window for a real response, even after compaction.";
  if (tools) {
    text +=
        " This request also declares tools, which need a bigger reply budget than plain text: a model that reasons "
        "before it calls a tool spends the budget on reasoning first, so a call cut short mid-reasoning comes back as "
        "an empty message with no tool call at all.";
  }
  text += " Start a new conversation, or trim this one manually, and try again.";
  return text;
}

}  // namespace

// ------------------------------------------------------------------------------------ message conversion

std::vector<std::string> tool_use_ids_in_issued_order(const Value& content) {
  std::vector<std::string> ids;
  if (!content.is_array()) return ids;
  for (const auto& block : content) {
    if (!protocol::content_block::is_type(block, "tool_use")) continue;
    if (const std::string* id = protocol::content_block::string_member(block, "id")) ids.push_back(*id);
  }
  return ids;
}

namespace {

EngineMessages message_to_engine_messages(const protocol::AnthropicMessage& message, OutstandingCalls& outstanding,
                                          bool forward_images, const protocol::RequestContext& context) {
  EngineMessages out;
  const Value& content = message.content;
  if (content.is_null()) return out;
  if (content.is_string()) {
    if (!protocol::is_blank(content.get_ref<const std::string&>())) {
      out.messages.push_back(Value{{"content", content}, {"role", message.role}});
    }
    return out;
  }
  if (!content.is_array()) {
    out.messages.push_back(Value{{"content", json::dump(content)}, {"role", message.role}});
    out.notes.push_back("message with role " + util::quoted_excerpt(message.role, '\'') +
                        " had non-string, non-array content (" + std::string(json_kind(content)) +
                        ") — forwarded its raw JSON as plain text instead of silently dropping the message");
    return out;
  }

  // Which results answer a call is known before the walk: a result that answers none becomes words of the main
  // message, where its block stands among the texts.
  std::vector<const std::string*> result_ids;
  for (const auto& block : content) {
    if (is_type(block, "tool_result")) result_ids.push_back(string_member(block, "tool_use_id"));
  }
  const ResultMatch match = result_ids.empty() ? ResultMatch{} : outstanding.answer(result_ids, out.notes);

  std::vector<std::string_view> pieces;  // the blocks' own texts, joined once
  std::deque<std::string> result_words;  // the words of the results that answer no call, which `pieces` points into
  bool words = false;                    // a piece that is not blank
  Value tool_calls = Value::array();
  Value image_parts = Value::array();
  std::vector<std::optional<Value>> tool_messages(result_ids.size());
  std::vector<std::string> image_notes;
  std::size_t result_index = 0;
  for (const auto& block : content) {
    // The blocks left out here are those the check of the clients' user messages counts as left out.
    const protocol::EnginePart part = protocol::read_engine_part(block);
    switch (part.kind) {
      case protocol::PartKind::text:
        words = words || !protocol::is_blank(*part.text);
        pieces.push_back(*part.text);
        break;
      case protocol::PartKind::tool_use: tool_calls.push_back(tool_call(block, context)); break;
      case protocol::PartKind::tool_result: {
        const std::size_t r = result_index++;
        ToolResult result = tool_result(block, forward_images, image_notes);
        if (match.answers_a_call[r]) {
          tool_messages[r] = tool_message(std::move(result), *result_ids[r]);
          break;
        }
        words = true;
        pieces.push_back(result_words.emplace_back(unanswered_result_words(result_ids[r], result.text)));
        for (auto& image : result.image_parts) image_parts.push_back(std::move(image));
        break;
      }
      case protocol::PartKind::image:
      case protocol::PartKind::left_out:
        // Images are looked at (and a bad media type noted) only when they are forwarded.
        if (!forward_images) break;
        if (auto image = image_part(part, image_notes)) image_parts.push_back(std::move(*image));
        break;
    }
  }

  // A message with no words, image or call is no message: not even an empty one is sent.
  std::optional<Value> main_message;
  if (words || !tool_calls.empty() || !image_parts.empty()) {
    Value& main = main_message.emplace(Value{{"role", message.role}});
    if (!image_parts.empty()) {
      Value parts = Value::array();
      if (!pieces.empty()) parts.push_back(protocol::content_block::text_block(protocol::join_texts(pieces, "\n")));
      for (auto& part : image_parts) parts.push_back(std::move(part));
      main["content"] = std::move(parts);
    } else if (pieces.empty()) {
      main["content"] = nullptr;
    } else {
      main["content"] = protocol::join_texts(pieces, "\n");
    }
    if (!tool_calls.empty()) main["tool_calls"] = std::move(tool_calls);
  }
  // The results come right after the calls they answer, so before the words and images of their turn, whatever the
  // blocks' order (a client's reminder may ride on the turn of the results): chat templates read a call's results
  // only right after it. A message that makes calls keeps them ahead of any result.
  const bool calls_first = main_message && main_message->contains("tool_calls");
  if (calls_first) out.messages.push_back(std::move(*main_message));
  for (std::size_t r : match.in_call_order) out.messages.push_back(std::move(*tool_messages[r]));
  if (main_message && !calls_first) out.messages.push_back(std::move(*main_message));
  for (auto& note : image_notes) out.notes.push_back(std::move(note));
  return out;
}

}  // namespace

EngineMessages anthropic_message_to_openai_compatible(const protocol::AnthropicMessage& message,
                                                      std::vector<std::string>& outstanding_tool_use_ids,
                                                      bool forward_images, const protocol::RequestContext& context) {
  OutstandingCalls outstanding;
  for (std::string& id : outstanding_tool_use_ids) outstanding.issue(std::move(id));
  EngineMessages out = message_to_engine_messages(message, outstanding, forward_images, context);
  outstanding_tool_use_ids = outstanding.ids();
  return out;
}

// ------------------------------------------------------------------------------------ tool schemas

std::optional<Value> translate_tools(const Value& tool) {
  const std::string* name = protocol::content_block::string_member(tool, "name");
  if (name == nullptr) return std::nullopt;
  const std::string* description = string_member(tool, "description");
  auto schema_it = tool.find("input_schema");
  Value schema = schema_it != tool.end() ? *schema_it : Value{{"type", "object"}, {"properties", Value::object()}};
  sanitize_schema_patterns(schema);
  return Value{
      {"type", "function"},
      {"function",
       {{"name", *name}, {"description", description != nullptr ? *description : ""}, {"parameters", schema}}}};
}

namespace {

// Regex escapes the engines' grammar conversion understands.
bool is_accepted_escape(char c) {
  static constexpr std::string_view accepted = "\"$()*+./?DSW[\\]^dnrstuwx{|}";
  return accepted.find(c) != std::string_view::npos;
}

bool pattern_is_supported(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    // A lone backslash at the very end escapes nothing; no engine regex can compile it.
    if (i + 1 == pattern.size()) return false;
    if (!is_accepted_escape(pattern[i + 1])) return false;
    ++i;
  }
  return true;
}

bool is_large_limit(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 2000;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 2000;
  return false;
}

}  // namespace

void sanitize_schema_patterns(Value& schema) {
  if (schema.is_array()) {
    for (auto& element : schema) sanitize_schema_patterns(element);
    return;
  }
  if (!schema.is_object()) return;
  if (auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
    if (!pattern_is_supported(it->get_ref<const std::string&>())) schema.erase(it);
  }
  for (const char* limit : {"maxLength", "maxItems"}) {
    if (auto it = schema.find(limit); it != schema.end() && is_large_limit(*it)) schema.erase(it);
  }
  for (auto& [key, value] : schema.items()) sanitize_schema_patterns(value);
}

// ------------------------------------------------------------------------------------ reasoning effort

std::string_view reasoning_level_name(ReasoningLevel level) {
  switch (level) {
    case ReasoningLevel::Off: return "off";
    case ReasoningLevel::Low: return "low";
    case ReasoningLevel::Medium: return "medium";
    case ReasoningLevel::High: return "high";
  }
  return "off";
}

std::optional<ReasoningLevel> normalize_reasoning_effort(std::string_view text) {
  const std::string t = util::ascii_lower(util::trim_ws(text));
  if (t.empty()) return std::nullopt;
  if (t == "off" || t == "none") return ReasoningLevel::Off;
  if (t == "minimal" || t == "low") return ReasoningLevel::Low;
  if (t == "medium") return ReasoningLevel::Medium;
  if (t == "high" || t == "xhigh" || t == "max") return ReasoningLevel::High;
  return std::nullopt;
}

ResolvedReasoningEffort resolve_reasoning_effort(const protocol::AnthropicRequest& request,
                                                 std::optional<std::string_view> effort_cap) {
  ResolvedReasoningEffort r;
  if (request.output_config) {
    if (const std::string* effort = protocol::content_block::string_member(*request.output_config, "effort");
        effort != nullptr && !util::trim_ws(*effort).empty()) {
      r.requested = normalize_reasoning_effort(*effort);
      r.requested_unrecognised = !r.requested.has_value();
    }
  }
  if (!r.requested && request.thinking) {
    if (const std::string* type = protocol::content_block::string_member(*request.thinking, "type");
        type != nullptr && *type == "enabled") {
      r.requested = ReasoningLevel::High;
    }
  }
  std::optional<ReasoningLevel> cap = effort_cap ? normalize_reasoning_effort(*effort_cap) : std::nullopt;
  if (r.requested) {
    r.applied = cap && *cap < *r.requested ? *cap : *r.requested;
  } else {
    r.applied = cap;
  }
  return r;
}

void enable_openai_stream_usage(Value& body) {
  auto it = body.find("stream");
  if (it != body.end() && it->is_boolean() && it->get<bool>()) body["stream_options"] = {{"include_usage", true}};
}

void apply_reasoning_effort_high_remap(Value& body, std::optional<std::string_view> replacement) {
  if (!replacement) return;
  const std::string* effort = protocol::content_block::string_member(body, "reasoning_effort");
  if (effort != nullptr && *effort == "high") body["reasoning_effort"] = std::string(*replacement);
}

void apply_mlx_sampling_defaults(Value& body, const std::optional<models::MlxSamplingDefaults>& defaults) {
  if (!defaults) return;
  if (!body.contains("temperature")) body["temperature"] = defaults->temperature;
  body["top_p"] = defaults->top_p;
  body["top_k"] = defaults->top_k;
  if (defaults->presence_penalty) body["presence_penalty"] = *defaults->presence_penalty;
  if (defaults->min_p) body["min_p"] = *defaults->min_p;
  if (defaults->repetition_penalty) body["repetition_penalty"] = *defaults->repetition_penalty;
}

// ------------------------------------------------------------------------------------ engine body

Result<EngineBody> to_openai_compatible_chat_body(const protocol::AnthropicRequest& request,
                                                  const EngineBodyParams& params,
                                                  const protocol::RequestContext& context) {
  EngineBody result;
  std::vector<std::string>& notes = result.notes;

  // Tools.
  Value tools = Value::array();
  std::size_t declared = 0;
  if (request.tools && request.tools->is_array()) {
    declared = request.tools->size();
    for (const auto& tool : *request.tools) {
      if (auto translated = translate_tools(tool)) tools.push_back(std::move(*translated));
    }
  }
  const bool tools_present = !tools.empty();

  // Reply budget.
  std::uint64_t estimate = estimate_request_fixed_overhead_tokens(request);
  for (const auto& message : request.messages) estimate += estimate_message_tokens(message);
  const std::uint64_t minimum = tools_present ? (params.model_thinks ? 5120 : 1024) : (params.model_thinks ? 4096 : 64);
  std::uint64_t available = 0;
  if (params.context_window) {
    available = saturating_sub(saturating_sub(*params.context_window, estimate), 6144);
    if (available < minimum)
      return fail(overflow_refusal(estimate, params.model, *params.context_window, tools_present));
  } else {
    available = std::max<std::uint64_t>(4096, minimum);
  }
  std::uint64_t max_tokens = params.client_max_tokens.value_or(available);
  if (params.model_thinks) max_tokens = std::max(max_tokens, minimum);
  max_tokens = std::min(max_tokens, available);
  if (max_tokens == 0) max_tokens = 1;

  // Budget and tool notes.
  if (declared > tools.size()) {
    std::size_t left_out = declared - tools.size();
    notes.push_back(std::to_string(left_out) + " of " + std::to_string(declared) + " declared tool" +
                    (declared != 1 ? "s" : "") + " could not be translated (missing or non-string `name`) and " +
                    (left_out == 1 ? "was" : "were") + " silently excluded from the request sent to the model.");
  }
  if (params.model_thinks && params.client_max_tokens && max_tokens > *params.client_max_tokens) {
    notes.push_back(
        "'" + params.model +
        "' reasons before answering and can spend its whole reply budget on that alone — the requested max_tokens (" +
        std::to_string(*params.client_max_tokens) + ") was raised to " + std::to_string(max_tokens) +
        " so a real answer, not an empty one, can come back.");
  }

  // Messages.
  std::vector<std::string> system_texts;
  if (auto text = protocol::system_text(request.system)) system_texts.push_back(std::move(*text));
  Value converted = Value::array();
  // Its notes are Live Log lines: one that lists more calls than a line keeps is written as the line keeps it.
  OutstandingCalls outstanding(log::kMaxSummaryBytes);
  std::size_t non_system_seen = 0;
  bool last_conversion_produced = false;
  for (const auto& message : request.messages) {
    if (message.role == "system" || message.role == "developer") {
      std::string text = protocol::extract_content(message.content).text;
      if (text.empty()) continue;
      if (non_system_seen == 0 || !last_conversion_produced) {
        system_texts.push_back(std::move(text));
      } else {
        append_text_to_content(converted.back()["content"], text);
      }
      continue;
    }
    ++non_system_seen;
    EngineMessages engine = message_to_engine_messages(message, outstanding, params.forward_images, context);
    last_conversion_produced = !engine.messages.empty();
    // The calls a result can answer are those of the model's turn right before it, as chat templates read a call's
    // results only right after it: a new turn of the model's (one that joins no message of the model's) ends the
    // calls of the turns before.
    if (message.role == "assistant" && last_conversion_produced && !ends_in_a_turn_of_the_model(converted)) {
      outstanding.clear();
    }
    for (auto& m : engine.messages) add_engine_message(converted, std::move(m));
    for (auto& note : engine.notes) notes.push_back(std::move(note));
    if (message.role == "assistant" && message.content.is_array()) {
      for (auto& id : tool_use_ids_in_issued_order(message.content)) outstanding.issue(std::move(id));
    }
  }
  Value messages = Value::array();
  if (!system_texts.empty()) {
    messages.push_back(Value{{"content", protocol::join_texts(system_texts, "\n\n")}, {"role", "system"}});
  }
  for (auto& m : converted) messages.push_back(std::move(m));

  // Body.
  Value body = Value::object();
  body["model"] = params.model;
  body["messages"] = std::move(messages);
  body["max_tokens"] = max_tokens;
  if (params.stream) body["stream"] = true;
  if (request.temperature) body["temperature"] = *request.temperature;

  // Tool choice.
  if (tools_present) {
    body["tools"] = std::move(tools);
    if (request.tool_choice) {
      if (auto choice = engine_tool_choice(*request.tool_choice)) {
        body["tool_choice"] = std::move(*choice);
      } else {
        notes.push_back("The client sent a `tool_choice` Zorvane doesn't recognize (" +
                        util::plain_excerpt(json::dump(*request.tool_choice)) +
                        ") — it was not forwarded, so the model chose tools freely instead.");
      }
    }
  }

  // Reasoning.
  std::optional<std::string_view> cap;
  if (params.effort_cap) cap = *params.effort_cap;
  ResolvedReasoningEffort effort = resolve_reasoning_effort(request, cap);
  if (effort.applied == ReasoningLevel::Off) {
    body["chat_template_kwargs"] = {{"enable_thinking", false}};
  } else if (effort.applied) {
    body["reasoning_effort"] = std::string(reasoning_level_name(*effort.applied));
  }

  result.body = std::move(body);
  return result;
}

// ------------------------------------------------------------------------------------ appended notes

void inject_grounding_note(protocol::AnthropicRequest& request, std::string_view note) {
  if (!request.system) {
    request.system = Value(std::string(note));
    return;
  }
  append_text_to_content(*request.system, note);
}

std::optional<std::string> extract_appended_note(const std::optional<Value>& before,
                                                 const std::optional<Value>& after) {
  if (!after) return std::nullopt;
  if (!before) {
    if (after->is_string()) return after->get<std::string>();
    if (after->is_array() && after->size() == 1) {
      if (const std::string* text = protocol::content_block::string_member((*after)[0], "text")) return *text;
    }
    return std::nullopt;
  }
  if (before->is_array() && after->is_array()) {
    if (after->size() != before->size() + 1) return std::nullopt;
    if (const std::string* text = protocol::content_block::string_member(after->back(), "text")) return *text;
    return std::nullopt;
  }
  if (before->is_string() && after->is_string()) {
    const auto& b = before->get_ref<const std::string&>();
    const auto& a = after->get_ref<const std::string&>();
    if (a.size() >= b.size() + 2 && a.starts_with(b) && a.compare(b.size(), 2, "\n\n") == 0) {
      return a.substr(b.size() + 2);
    }
  }
  return std::nullopt;
}

void append_note_to_newest_user_message(protocol::AnthropicRequest& request, std::string_view note) {
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role != "user") continue;
    append_text_to_content(it->content, note);
    return;
  }
}

}  // namespace zv::prompt
