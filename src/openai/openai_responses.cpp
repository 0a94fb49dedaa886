#include "openai/openai_responses.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <utility>

#include "openai/openai_chat.hpp"

namespace zv::openai {

using wire::image_block;
using wire::string_member;
using wire::text_block;

namespace {

constexpr std::string_view kResponsesRequestName = "OpenAiResponsesRequest";
// The part kinds that carry a text: what clients send, what replies hold, and the canonical text block.
constexpr std::string_view kResponsesTextKinds[] = {"input_text", "output_text", "text"};

// Whether a part without a string "type" is read all the same, as a text or an image, by the members it holds.
bool part_read_by_members(const json::Value& part) {
  return !std::holds_alternative<OpenAiResponsesOtherPart>(read_openai_responses_content_part(part));
}
constexpr protocol::content_block::PartKinds kResponsesParts{"a content part", "a string or an array of content parts",
                                                             kResponsesTextKinds, part_read_by_members};

// An item is read by the members it carries: one with a role as a message (its own check follows), one of another
// kind only with a string "type". An item without either would reach the engine as nothing, so it is refused; one
// whose kind has a name the gateway does not know passes.
bool carries_role(const json::Value& item) { return item.contains("role"); }
constexpr protocol::content_block::PartKinds kItems{"an input item", "", {}, carries_role};

// The members that the kinds and the checks read, of an item and of a part. Given twice, the check would read the
// later while the kind matching read neither, so such an object is refused as a record with a repeated field is.
constexpr std::string_view kItemMembers[] = {"type",   "call_id", "output",  "name",     "arguments",
                                             "action", "role",    "content", "namespace"};
constexpr std::string_view kPartMembers[] = {"type", "text", "image_url", "detail"};

// Members beside the fields, read only to refuse the request (openai::responses_refusal). Given twice, which one
// the client meant is unknown.
constexpr std::string_view kStoredStateMemberNames[] = {"previous_response_id", "conversation", "prompt"};

// Members beside the fields that are checked, though not kept: the engine would run without what they ask for.
constexpr protocol::CheckedMember kResponsesCheckedMembers[] = {{"top_p", protocol::MemberShape::number},
                                                                {"metadata", protocol::MemberShape::object}};

void refuse_repeated(const json::Value& value, const json::Location& location,
                     std::span<const std::string_view> names) {
  const auto* repeated = location.doc != nullptr ? location.doc->repeated_keys(value) : nullptr;
  if (repeated == nullptr) return;
  for (const std::string& key : *repeated) {
    if (std::find(names.begin(), names.end(), key) != names.end()) {
      wire::refuse(protocol::content_block::FieldFault{location.pointer(), "duplicate field `" + key + "`"});
    }
  }
}

// ------------------------------------------------------------------------------------ kind matching

// The named members of one kind, as found in an object (repeated ones were refused before any kind is tried).
// Kinds match only objects.
std::optional<std::vector<const json::Value*>> kind_members(const json::Value& value,
                                                            std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  std::vector<const json::Value*> found;
  for (std::string_view name : names) {
    auto it = value.find(std::string(name));
    found.push_back(it == value.end() ? nullptr : &*it);
  }
  return found;
}

bool all_strings(const std::vector<const json::Value*>& members, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (members[i] == nullptr || !members[i]->is_string()) return false;
  }
  return true;
}

std::string text_of(const json::Value* v) { return v->get<std::string>(); }

std::optional<OpenAiResponsesFunctionCallOutput> as_function_call_output(const json::Value& v) {
  auto m = kind_members(v, {"type", "call_id", "output"});
  if (!m || !all_strings(*m, 2) || (*m)[2] == nullptr) return std::nullopt;
  return OpenAiResponsesFunctionCallOutput{text_of((*m)[0]), text_of((*m)[1]), *(*m)[2]};
}

std::optional<OpenAiResponsesFunctionCall> as_function_call(const json::Value& v) {
  auto m = kind_members(v, {"type", "call_id", "name", "arguments", "namespace"});
  if (!m || !all_strings(*m, 4)) return std::nullopt;
  const json::Value* group = (*m)[4];
  return OpenAiResponsesFunctionCall{
      text_of((*m)[0]), text_of((*m)[1]), text_of((*m)[2]), text_of((*m)[3]),
      group != nullptr && group->is_string() ? std::optional<std::string>(text_of(group)) : std::nullopt};
}

std::optional<OpenAiResponsesLocalShellCall> as_local_shell_call(const json::Value& v) {
  auto m = kind_members(v, {"type", "call_id", "action"});
  if (!m || !all_strings(*m, 2) || (*m)[2] == nullptr) return std::nullopt;
  return OpenAiResponsesLocalShellCall{text_of((*m)[0]), text_of((*m)[1]), *(*m)[2]};
}

std::optional<OpenAiResponsesContent> as_content(const json::Value& v, const json::Location& l) {
  if (v.is_string()) return OpenAiResponsesContent{v.get<std::string>()};
  if (!v.is_array()) return std::nullopt;
  return OpenAiResponsesContent{wire::read_elements(v, l, read_openai_responses_content_part)};
}

std::optional<OpenAiResponsesMessage> as_message(const json::Value& v, const json::Location& l) {
  auto m = kind_members(v, {"role", "content"});
  if (!m || !all_strings(*m, 1) || (*m)[1] == nullptr) return std::nullopt;
  auto content = as_content(*(*m)[1], l.member("content"));
  if (!content) return std::nullopt;
  return OpenAiResponsesMessage{text_of((*m)[0]), std::move(*content)};
}

// An item that carries a role is a message: one whose role is not a string, whose content is neither a string nor
// an array, or whose parts hold a text that is not one would be dropped with the user's text in it, so it is
// refused instead; so is a user's message without content, or with an empty list of parts.
void refuse_mistyped_message(const json::Value& v, const json::Location& l) {
  auto role = v.find("role");
  if (role == v.end()) return;
  if (!role->is_string()) wire::refuse_not_a_string(*role, l.member("role").pointer());
  const json::Value* content = wire::member(v, "content");
  if (content != nullptr) {
    wire::refuse_mistyped_content(*content, l.member("content"), kResponsesParts);
  }
  if (auto fault =
          protocol::content_block::empty_user_turn(role->get_ref<const std::string&>(), content, kResponsesParts)) {
    wire::refuse(protocol::content_block::prefix_pointer(*fault, l.pointer()));
  }
}

// An item of type "message" without a role would be dropped with all it holds, whatever else stands beside it.
void refuse_roleless_message(const json::Value& v, const json::Location& l) {
  if (protocol::content_block::is_type(v, "message") && !v.contains("role")) {
    wire::refuse(protocol::content_block::FieldFault{l.pointer(), "missing field `role`"});
  }
}

// ------------------------------------------------------------------------------------ request reader

// Items and parts are matched against whole values, so a value nested too deep anywhere in `input` refuses it
// (an opaque `Other` item could not hold it). `first_unserved` receives the index of the first unserved item.
OpenAiResponsesInput read_input(const wire::Slot& slot, std::optional<std::size_t>& first_unserved) {
  wire::refuse_too_deep(slot, /*or_inside=*/true);
  json::Value& v = *slot.value;
  if (v.is_string()) return std::move(v.get_ref<std::string&>());
  if (!v.is_array()) {
    throw wire::FieldError("data did not match any variant of untagged enum OpenAiResponsesInput",
                           slot.location.pointer());
  }
  std::size_t index = 0;
  return wire::read_elements(v, slot.location, [&](const json::Value& value, const json::Location& location) {
    OpenAiResponsesInputItem item = read_openai_responses_input_item(value, location);
    if (!first_unserved && unserved_item(item)) first_unserved = index;
    ++index;
    return item;
  });
}

// A member beside the record's fields, moved out of a request given as an object; none when absent or null.
std::optional<json::Value> take_member(json::Value& request, std::string_view name) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(std::string(name));
  if (it == request.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

// A member beside the record's fields that the request gives twice, refused as a repeated field of the record is.
void refuse_repeated_stored_state_member(const json::Document& doc) {
  const auto* repeated = doc.repeated_keys(doc.root);
  if (repeated == nullptr) return;
  for (const std::string& key : *repeated) {
    if (std::find(std::begin(kStoredStateMemberNames), std::end(kStoredStateMemberNames), key) !=
        std::end(kStoredStateMemberNames)) {
      throw wire::FieldError("duplicate field `" + key + "`", "");
    }
  }
}

OpenAiResponsesRequest read_request(json::Document& doc) {
  const json::Location root(&doc);
  auto record = wire::record_slots(doc.root, root, kResponsesRequestName,
                                   {"model", "input", "instructions", "tools", "tool_choice", "stream",
                                    "max_output_tokens", "temperature", "reasoning"});
  refuse_repeated_stored_state_member(doc);
  // Present members are read first: a missing one is only refused once the record has been read whole.
  OpenAiResponsesRequest request;
  if (record["model"].value != nullptr) request.model = wire::read_string(record["model"]);
  if (record["input"].value != nullptr) request.input = read_input(record["input"], request.first_unserved_item);
  wire::refuse_mistyped(record["instructions"], protocol::MemberShape::string);
  wire::refuse_mistyped(record["tools"], protocol::MemberShape::grouped_tools);
  wire::refuse_mistyped(record["tool_choice"], protocol::MemberShape::string_or_object);
  wire::refuse_mistyped_members(record, doc.root, kResponsesCheckedMembers);
  request.instructions = wire::read_optional_string(record["instructions"]);
  request.tools = wire::read_optional_value(record["tools"]);
  request.tool_choice = wire::read_optional_value(record["tool_choice"]);
  request.stream = wire::read_bool_or_false(record["stream"]);
  request.max_output_tokens = wire::read_optional_u32(record["max_output_tokens"]);
  request.temperature = wire::read_optional_f64(record["temperature"]);
  request.reasoning = wire::read_optional_value(record["reasoning"]);
  wire::require(record, "model");
  wire::require(record, "input");
  request.previous_response_id = take_member(doc.root, "previous_response_id");
  request.conversation = take_member(doc.root, "conversation");
  request.prompt = take_member(doc.root, "prompt");
  return request;
}

// ------------------------------------------------------------------------------------ conversion helpers

json::Value one_block_message_content(json::Value block) { return json::Value::array({std::move(block)}); }

// A tool that groups others: {"type": "namespace", "name", "tools"}.
bool is_namespace(const json::Value& tool) { return protocol::content_block::is_type(tool, "namespace"); }

// The name the engine is offered a called tool under: a namespace's tool by its engine-side name, any other (or
// one of a namespace the request no longer offers) by the name the call gives.
std::string engine_tool_name(OpenAiResponsesFunctionCall& call, const protocol::ToolNamespaces& namespaces) {
  if (call.tool_namespace) {
    if (auto name = namespaces.engine_name(*call.tool_namespace, call.name)) return std::string(*name);
  }
  return std::move(call.name);
}

// The record of a user's message item, added to `turns`; none for an item of another kind, or without `turns`.
protocol::UserTurn* user_turn(const OpenAiResponsesInputItem& item, protocol::UserTurns* turns, std::size_t index) {
  const auto* message = std::get_if<OpenAiResponsesMessage>(&item);
  if (turns == nullptr || message == nullptr || message->role != "user") return nullptr;
  return &turns->turns.emplace_back(
      protocol::UserTurn{json::pointer_append(turns->list_pointer, index), std::nullopt, {}});
}

// The message an item stands for, or nothing (system/developer texts go to `system_texts`). `turn`, for a user's
// message: receives the parts that do not reach the engine.
std::optional<protocol::AnthropicMessage> item_to_message(OpenAiResponsesInputItem& item,
                                                          std::vector<std::string>& system_texts,
                                                          const protocol::ToolNamespaces& namespaces,
                                                          protocol::UserTurn* turn) {
  if (auto* output = std::get_if<OpenAiResponsesFunctionCallOutput>(&item)) {
    std::string text = output->output.is_string() ? output->output.get<std::string>() : json::dump(output->output);
    return protocol::AnthropicMessage{
        "user", one_block_message_content(json::Value{
                    {"type", "tool_result"}, {"tool_use_id", output->call_id}, {"content", std::move(text)}})};
  }
  if (auto* call = std::get_if<OpenAiResponsesFunctionCall>(&item)) {
    return protocol::AnthropicMessage{
        "assistant", one_block_message_content(wire::tool_use_block(call->call_id, engine_tool_name(*call, namespaces),
                                                                    protocol::parse_or_empty_object(call->arguments)))};
  }
  if (auto* shell = std::get_if<OpenAiResponsesLocalShellCall>(&item)) {
    return protocol::AnthropicMessage{"assistant", one_block_message_content(wire::tool_use_block(
                                                       shell->call_id, "local_shell", std::move(shell->action)))};
  }
  if (auto* message = std::get_if<OpenAiResponsesMessage>(&item)) {
    if (message->role == "system" || message->role == "developer") {
      std::string text = openai_responses_content_to_text(message->content);
      if (!text.empty()) system_texts.push_back(std::move(text));
      return std::nullopt;
    }
    json::Value blocks = openai_responses_content_to_anthropic_blocks(message->content, turn);
    if (blocks.empty()) return std::nullopt;
    return protocol::AnthropicMessage{std::move(message->role), std::move(blocks)};
  }
  return std::nullopt;  // passed over, or unserved (unserved_item): such a request is refused before it is converted
}

}  // namespace

OpenAiResponsesInputItem read_openai_responses_input_item(const json::Value& value, const json::Location& location) {
  if (auto fault = protocol::content_block::mistyped_part(value, kItems)) {
    wire::refuse(protocol::content_block::prefix_pointer(*fault, location.pointer()));
  }
  refuse_repeated(value, location, kItemMembers);
  if (auto output = as_function_call_output(value)) return std::move(*output);
  if (auto call = as_function_call(value)) return std::move(*call);
  if (auto shell = as_local_shell_call(value)) return std::move(*shell);
  refuse_roleless_message(value, location);
  refuse_mistyped_message(value, location);
  if (auto message = as_message(value, location)) return std::move(*message);
  return OpenAiResponsesOtherItem{value};
}

OpenAiResponsesInputContentPart read_openai_responses_content_part(const json::Value& value,
                                                                   const json::Location& location) {
  if (value.is_object()) refuse_repeated(value, location, kPartMembers);
  if (auto m = kind_members(value, {"text"}); m && all_strings(*m, 1)) {
    return OpenAiResponsesTextPart{text_of((*m)[0])};
  }
  if (auto m = kind_members(value, {"image_url", "detail"}); m && all_strings(*m, 1)) {
    const json::Value* detail = (*m)[1];
    if (detail == nullptr || detail->is_null()) return OpenAiResponsesImagePart{text_of((*m)[0]), std::nullopt};
    if (detail->is_string()) return OpenAiResponsesImagePart{text_of((*m)[0]), detail->get<std::string>()};
  }
  return OpenAiResponsesOtherPart{value};
}

bool unserved_item(const OpenAiResponsesInputItem& item) {
  const auto* other = std::get_if<OpenAiResponsesOtherItem>(&item);
  if (other == nullptr) return false;
  const std::string* type = string_member(other->value, "type");
  if (type != nullptr && *type == "reasoning") return false;
  // Read by its role, an item is a message (a user's without content was refused while reading).
  const bool message = type == nullptr || *type == "message";
  return !(message && carries_role(other->value));
}

Result<OpenAiResponsesRequest> parse_openai_responses_request(std::string_view body) {
  return wire::read_body<OpenAiResponsesRequest>(body, read_request);
}

// ------------------------------------------------------------------------------------ conversion

json::Value openai_responses_content_to_anthropic_blocks(const OpenAiResponsesContent& content,
                                                         protocol::UserTurn* turn) {
  json::Value blocks = json::Value::array();
  if (const auto* text = std::get_if<std::string>(&content)) {
    if (!text->empty()) blocks.push_back(protocol::content_block::text_block(*text));
    return blocks;
  }
  const auto& parts = std::get<std::vector<OpenAiResponsesInputContentPart>>(content);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<json::Value> block;
    if (const auto* t = std::get_if<OpenAiResponsesTextPart>(&parts[i])) {
      block = protocol::content_block::text_block(t->text);
    } else if (const auto* image = std::get_if<OpenAiResponsesImagePart>(&parts[i])) {
      if (auto data = parse_data_url(image->image_url)) block = image_block(std::move(*data));
      if (turn != nullptr && block) {
        // Its media type may not be an image's.
        protocol::record_block(*turn, *block, i);
      } else if (turn != nullptr) {
        turn->left_out.push_back({protocol::LeftOutKind::image_by_url, {}, protocol::part_pointer(*turn, i)});
      }
    } else if (turn != nullptr) {
      const json::Value& part = std::get<OpenAiResponsesOtherPart>(parts[i]).value;
      const std::string* type = string_member(part, "type");
      turn->left_out.push_back(
          protocol::left_out_part(part, type != nullptr ? *type : "", protocol::part_pointer(*turn, i)));
    }
    if (!block) continue;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::string openai_responses_content_to_text(const OpenAiResponsesContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::vector<std::string> texts;
  for (const auto& part : std::get<std::vector<OpenAiResponsesInputContentPart>>(content)) {
    if (const auto* t = std::get_if<OpenAiResponsesTextPart>(&part)) texts.push_back(t->text);
  }
  return protocol::join_texts(texts, "\n");
}

OpenAiResponsesTools openai_responses_tools_to_anthropic_tools(const json::Value& tools) {
  OpenAiResponsesTools out;
  if (!tools.is_array()) return out;
  // A namespace's tools stand where the namespace stands; they are named once every tool's own name is known.
  std::vector<std::string> plain_names;
  std::vector<protocol::NamespacedToolName> namespaced;
  std::vector<std::size_t> namespaced_at;
  for (const json::Value& tool : tools) {
    if (!is_namespace(tool)) {
      if (auto definition = wire::tool_definition(tool)) {
        plain_names.push_back((*definition)["name"].get<std::string>());
        out.definitions.push_back(std::move(*definition));
      }
      continue;
    }
    const std::string* group = string_member(tool, "name");
    const json::Value* grouped = wire::member(tool, "tools");
    if (group == nullptr || grouped == nullptr || !grouped->is_array()) continue;
    for (const json::Value& grouped_tool : *grouped) {
      if (is_namespace(grouped_tool)) continue;
      if (auto definition = wire::tool_definition(grouped_tool)) {
        namespaced.push_back({*group, (*definition)["name"].get<std::string>()});
        namespaced_at.push_back(out.definitions.size());
        out.definitions.push_back(std::move(*definition));
      }
    }
  }
  std::vector<std::string> engine_names = protocol::engine_names_of_namespaced_tools(plain_names, namespaced);
  for (std::size_t i = 0; i < namespaced.size(); ++i) {
    out.definitions[namespaced_at[i]]["name"] = engine_names[i];
    out.namespaces.add(std::move(engine_names[i]), std::move(namespaced[i].tool_namespace),
                       std::move(namespaced[i].name));
  }
  return out;
}

std::vector<protocol::AnthropicMessage> openai_responses_input_to_anthropic_messages(
    std::vector<OpenAiResponsesInputItem> items, std::vector<std::string>& system_texts,
    const protocol::ToolNamespaces& namespaces, protocol::UserTurns* turns) {
  std::vector<protocol::AnthropicMessage> messages;
  messages.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    protocol::UserTurn* turn = user_turn(items[i], turns, i);
    auto message = item_to_message(items[i], system_texts, namespaces, turn);
    if (!message) continue;
    if (turn != nullptr) turn->message = messages.size();
    messages.push_back(std::move(*message));
  }
  return messages;
}

protocol::AnthropicRequest openai_responses_to_anthropic_request(OpenAiResponsesRequest request) {
  protocol::RequestContext unused;
  return openai_responses_to_anthropic_request(std::move(request), unused);
}

protocol::AnthropicRequest openai_responses_to_anthropic_request(OpenAiResponsesRequest request,
                                                                 protocol::RequestContext& context,
                                                                 protocol::UserTurns* turns) {
  protocol::AnthropicRequest out;
  out.model = std::move(request.model);
  out.max_tokens = request.max_output_tokens;

  OpenAiResponsesTools tools;
  if (request.tools) tools = openai_responses_tools_to_anthropic_tools(*request.tools);

  std::vector<OpenAiResponsesInputItem> items;
  const bool text_input = std::holds_alternative<std::string>(request.input);
  if (auto* text = std::get_if<std::string>(&request.input)) {
    items.emplace_back(OpenAiResponsesMessage{"user", OpenAiResponsesContent{std::move(*text)}});
  } else {
    items = std::move(std::get<std::vector<OpenAiResponsesInputItem>>(request.input));
  }
  if (turns != nullptr) *turns = protocol::UserTurns{"/input", {}};
  std::vector<std::string> system_texts;
  out.messages = openai_responses_input_to_anthropic_messages(std::move(items), system_texts, tools.namespaces, turns);
  // A text input is the user's message itself.
  if (turns != nullptr && text_input) turns->turns.front().pointer = turns->list_pointer;

  if (request.instructions) {
    std::string system = std::move(*request.instructions);
    if (!system_texts.empty()) system += "\n\n" + protocol::join_texts(system_texts, "\n\n");
    out.system = json::Value(std::move(system));
  } else if (!system_texts.empty()) {
    out.system = json::Value(protocol::join_texts(system_texts, "\n\n"));
  }

  if (!tools.definitions.empty()) out.tools = std::move(tools.definitions);
  if (!tools.namespaces.empty()) {
    context.tool_namespaces = std::make_shared<const protocol::ToolNamespaces>(std::move(tools.namespaces));
  }
  out.tool_choice = std::move(request.tool_choice);
  out.stream = request.stream;
  if (request.reasoning) {
    if (const std::string* effort = string_member(*request.reasoning, "effort")) {
      out.output_config = json::Value{{"effort", *effort}};
    }
  }
  out.temperature = request.temperature;
  return out;
}

// ------------------------------------------------------------------------------------ non-streamed reply

namespace {

json::Value function_call_item(protocol::EngineToolCall call, const std::string& status,
                               const protocol::RequestContext& context) {
  json::Value item{{"arguments", json::dump(call.input)},
                   {"call_id", std::move(call.id)},
                   {"id", protocol::new_prefixed_id("fc_")},
                   {"status", status},
                   {"type", "function_call"}};
  protocol::write_called_tool(item, call.name, context.tool_namespaces.get());
  return item;
}

}  // namespace

json::Value from_openai_compatible_chat_response_openai_responses(std::string_view model, const json::Value& reply,
                                                                  const std::vector<std::string>& declared_tool_names,
                                                                  const protocol::RequestContext& context) {
  const protocol::EngineReplyAnswer answer = protocol::read_engine_reply_answer(reply, declared_tool_names);

  const std::string* finish = protocol::engine_finish_reason(answer);
  const bool incomplete = finish != nullptr && *finish == "length";
  const std::string status = incomplete ? "incomplete" : "completed";

  const protocol::EngineUsage usage = protocol::read_engine_usage(reply);
  const std::uint64_t input_tokens = usage.prompt_tokens.value_or(0);
  const std::uint64_t output_tokens = usage.completion_tokens.value_or(0);

  json::Value output = json::Value::array();
  std::optional<std::uint64_t> reasoning_tokens;
  if (answer.reasoning) {
    output.push_back(json::Value{
        {"id", protocol::new_prefixed_id("rs_")},
        {"summary", json::Value::array({json::Value{{"text", *answer.reasoning}, {"type", "summary_text"}}})},
        {"type", "reasoning"}});
    reasoning_tokens = protocol::reasoning_token_share(output_tokens, protocol::count_chars(*answer.reasoning),
                                                       protocol::count_chars(answer.text));
  }
  std::vector<protocol::EngineToolCall> calls = protocol::engine_tool_calls(answer, "call_");
  for (protocol::EngineToolCall& call : calls) output.push_back(function_call_item(std::move(call), status, context));
  if (calls.empty()) {
    output.push_back(json::Value{
        {"content", json::Value::array({json::Value{
                        {"annotations", json::Value::array()}, {"text", answer.text}, {"type", "output_text"}}})},
        {"id", protocol::new_prefixed_id("msg_")},
        {"role", "assistant"},
        {"status", status},
        {"type", "message"}});
  }

  json::Value out_usage = {
      {"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"total_tokens", input_tokens + output_tokens}};
  if (usage.cached_tokens) out_usage["input_tokens_details"] = {{"cached_tokens", *usage.cached_tokens}};
  if (reasoning_tokens) out_usage["output_tokens_details"] = {{"reasoning_tokens", *reasoning_tokens}};

  json::Value response = {{"created_at", unix_seconds_now()}, {"id", protocol::new_prefixed_id("resp_")},
                          {"model", std::string(model)},      {"object", "response"},
                          {"output", std::move(output)},      {"status", status},
                          {"usage", std::move(out_usage)}};
  if (incomplete) response["incomplete_details"] = {{"reason", "max_output_tokens"}};
  return response;
}

}  // namespace zv::openai
