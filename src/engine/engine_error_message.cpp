#include "engine/engine_error_message.hpp"

#include "json/json.hpp"
#include "log/log.hpp"
#include "protocol/content.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::engine {

namespace {

using protocol::content_block::member;
using protocol::content_block::string_member;

// The message a JSON error body carries, or none.
std::optional<std::string> json_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  const json::Value* error = member(*parsed, "error");
  for (const std::string* message : {error != nullptr ? string_member(*error, "message") : nullptr,
                                     string_member(*parsed, "message"), string_member(*parsed, "detail")}) {
    if (message != nullptr) return *message;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> engine_error_message(std::string_view body) {
  std::optional<std::string> message = json_error_message(body);
  if (!message || util::trim_ws(*message).empty()) message = util::lossy_utf8(body);
  const std::string_view said = util::trim_ws(*message);
  if (said.empty()) return std::nullopt;
  return util::ends_within_bytes(said, log::kMaxDetailBytes);
}

}  // namespace zv::engine
