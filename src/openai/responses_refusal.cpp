#include "openai/responses_refusal.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "protocol/content.hpp"
#include "protocol/error_body.hpp"
#include "util/text.hpp"

namespace zv::openai {

namespace {

// What a reference to stored state names, as the refusal words it.
struct StoredState {
  std::string_view kept;  // what the gateway keeps none of
  std::string_view held;  // one of them
  std::string_view use;   // what the request would have done with it
};

// A request member that refers to stored state.
struct StoredStateMember {
  std::optional<json::Value> OpenAiResponsesRequest::*value;
  std::string_view name;
  StoredState state;
};

constexpr StoredStateMember kStoredStateMembers[] = {
    {&OpenAiResponsesRequest::previous_response_id,
     "previous_response_id",
     {"earlier responses", "response", "continue from"}},
    {&OpenAiResponsesRequest::conversation, "conversation", {"conversations", "conversation", "continue from"}},
    {&OpenAiResponsesRequest::prompt, "prompt", {"prompts", "prompt", "start from"}},
};

constexpr StoredState kReferencedItem{"earlier items", "item", "look up"};

json::Value refusal(std::string param, std::string_view message) {
  json::Value body = protocol::error_body_openai(protocol::ApiErrorKind::InvalidRequestError, message);
  body["error"]["param"] = std::move(param);
  return body;
}

// The id a reference names: the string itself, or the "id" of an object.
const std::string* named_id(const json::Value& value) {
  if (value.is_string()) return &value.get_ref<const std::string&>();
  return protocol::content_block::string_member(value, "id");
}

// `instead`: what the client does in place of the reference.
json::Value stored_state_refusal(const StoredState& state, const json::Value& reference, std::string param,
                                 std::string_view instead) {
  const std::string* id = named_id(reference);
  const std::string held =
      id == nullptr ? std::string(state.held) : fmt::format("{} {}", state.held, util::quoted_excerpt(*id, '\''));
  return refusal(std::move(param), fmt::format("This gateway keeps no {}, so it holds no {} to {}. Send the whole "
                                               "conversation in `input` in every request, and {}.",
                                               state.kept, held, state.use, instead));
}

json::Value unserved_item_refusal(const json::Value& item, std::string param) {
  const std::string* type = protocol::content_block::string_member(item, "type");
  const std::string what =
      type == nullptr ? "an item without a `type`" : "an item of type " + util::quoted_excerpt(*type, '\'');
  const std::string message = fmt::format(
      "This gateway cannot use `{}`, {}. It reads messages (with `role` and `content`), `function_call` items (with "
      "`call_id`, `name` and `arguments` as strings), `function_call_output` items (with `call_id` as a string, and "
      "`output`) and `local_shell_call` items (with `call_id` as a string, and `action`), and passes over `reasoning` "
      "items.",
      param, what);
  return refusal(std::move(param), message);
}

std::optional<json::Value> item_refusal(const OpenAiResponsesRequest& request, std::size_t index) {
  const auto& items = std::get<std::vector<OpenAiResponsesInputItem>>(request.input);
  const json::Value& item = std::get<OpenAiResponsesOtherItem>(items.at(index)).value;
  std::string param = json::field_path(json::pointer_append("/input", index));
  if (protocol::content_block::is_type(item, "item_reference")) {
    return stored_state_refusal(kReferencedItem, item, std::move(param), "write out each item rather than refer to it");
  }
  return unserved_item_refusal(item, std::move(param));
}

}  // namespace

std::optional<json::Value> responses_refusal(const OpenAiResponsesRequest& request) {
  for (const StoredStateMember& member : kStoredStateMembers) {
    if (const auto& value = request.*member.value) {
      return stored_state_refusal(member.state, *value, std::string(member.name),
                                  fmt::format("leave out `{}`", member.name));
    }
  }
  if (request.first_unserved_item) return item_refusal(request, *request.first_unserved_item);
  return std::nullopt;
}

}  // namespace zv::openai
