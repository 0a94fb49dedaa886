#pragma once
// What an engine said when it refused a request: the message of its error answer, kept for the Live Log line's
// detail, so that the line shows the engine's own reason beside the gateway's short text.

#include <optional>
#include <string>
#include <string_view>

namespace zv::engine {

// The message of an engine's error body, at most log::kMaxDetailBytes long (a longer one keeps its first and last
// characters around a note of its length): the text of "error"."message" (llama-server), of a top-level "message",
// or of "detail" (the MLX engine), when the body is a JSON object holding one that is not blank; otherwise the
// body's own text. None for a body of nothing but white space.
std::optional<std::string> engine_error_message(std::string_view body);

}  // namespace zv::engine
