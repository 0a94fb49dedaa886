#include "openai/chained_response_refusal.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "protocol/content.hpp"
#include "protocol/error_body.hpp"
#include "util/text.hpp"

namespace zv::openai {

namespace {

// A member that continues stored state, and how the refusal names what the gateway would have had to keep.
struct ChainingMember {
  std::optional<json::Value> OpenAiResponsesRequest::*value;
  std::string_view name;
  std::string_view kept;  // what the gateway keeps none of
  std::string_view held;  // one of them
};

constexpr ChainingMember kChainingMembers[] = {
    {&OpenAiResponsesRequest::previous_response_id, "previous_response_id", "earlier responses", "response"},
    {&OpenAiResponsesRequest::conversation, "conversation", "conversations", "conversation"},
};

// The id the member names: the string itself, or the "id" of an object.
const std::string* named_id(const json::Value& value) {
  if (value.is_string()) return &value.get_ref<const std::string&>();
  return protocol::content_block::string_member(value, "id");
}

json::Value refusal(const ChainingMember& member, const json::Value& value) {
  const std::string* id = named_id(value);
  const std::string held =
      id == nullptr ? std::string(member.held) : fmt::format("{} {}", member.held, util::quoted_excerpt(*id, '\''));
  json::Value body = protocol::error_body_openai(
      protocol::ApiErrorKind::InvalidRequestError,
      fmt::format("This gateway keeps no {}, so it holds no {} to continue from. Send the whole conversation in "
                  "`input` in every request, and leave out `{}`.",
                  member.kept, held, member.name));
  body["error"]["param"] = member.name;
  return body;
}

}  // namespace

std::optional<json::Value> chained_response_refusal(const OpenAiResponsesRequest& request) {
  for (const ChainingMember& member : kChainingMembers) {
    if (const auto& value = request.*member.value) return refusal(member, *value);
  }
  return std::nullopt;
}

}  // namespace zv::openai
