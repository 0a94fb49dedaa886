/*
 * Recognises llama-server's context-overflow refusal in a parsed JSON body and extracts its two
 * token counts and message. Any mismatch in shape gives none rather than an error.
 */
#include "engine/llama/llama_overflow_error.hpp"

namespace zv::engine::llama {

namespace {

// A count that is negative, fractional or a string is treated just like a missing one.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<LlamaContextOverflow> parse_llama_context_overflow_error(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto type = error->find("type");
  if (type == error->end() || !type->is_string() || type->get<std::string>() != "exceed_context_size_error") {
    return std::nullopt;
  }
  auto prompt = unsigned_member(*error, "n_prompt_tokens");
  auto ctx = unsigned_member(*error, "n_ctx");
  // This tests presence, not value: a reported count of 0 is still accepted.
  if (!prompt || !ctx) return std::nullopt;
  auto message = error->find("message");
  return LlamaContextOverflow{
      message != error->end() && message->is_string() ? message->get<std::string>() : "context size exceeded", *prompt,
      *ctx};
}

}  // namespace zv::engine::llama
