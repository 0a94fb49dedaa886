#include "protocol/thread_refusal.hpp"

#include <fmt/format.h>

#include "protocol/content.hpp"
#include "protocol/error_body.hpp"
#include "util/text.hpp"

namespace zv::protocol {

namespace {

// What the thread asked the gateway to do, as the middle of the refusal's message.
std::string asked_for(const json::Value& thread) {
  if (content_block::is_type(thread, "create")) return "it cannot start a message thread";
  if (content_block::is_type(thread, "continue")) {
    const std::string* previous = content_block::string_member(thread, "previous_message_id");
    if (previous == nullptr) return "it holds no message thread to continue";
    return fmt::format("it holds no message thread to continue from {}", util::quoted_excerpt(*previous, '\''));
  }
  return "it cannot serve a request that carries `thread`";
}

}  // namespace

json::Value thread_refusal(const json::Value& thread) {
  json::Value body = error_body(
      ApiErrorKind::InvalidRequestError,
      fmt::format("This gateway keeps no conversation between requests, so {}. Send the whole conversation, with its "
                  "system prompt and tools, in every request, and leave out `thread`.",
                  asked_for(thread)));
  body["error"]["details"] =
      json::Value{{"error_code", kThreadUnsupportedCode}, {"unsupported", json::Value::array({"thread"})}};
  return body;
}

}  // namespace zv::protocol
