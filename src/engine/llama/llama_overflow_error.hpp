#pragma once
// llama-server's refusal of a prompt longer than its context: a 400 whose JSON names the prompt's token count
// and the context size.

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace zv::engine::llama {

struct LlamaContextOverflow {
  std::string message;
  std::uint64_t n_prompt_tokens = 0;
  std::uint64_t n_ctx = 0;

  friend bool operator==(const LlamaContextOverflow&, const LlamaContextOverflow&) = default;
};

// Present when "error"."type" is "exceed_context_size_error" and "n_prompt_tokens" and "n_ctx" are unsigned
// integers; the message is "error"."message" when it is a text, else "context size exceeded".
std::optional<LlamaContextOverflow> parse_llama_context_overflow_error(const json::Value& body);

}  // namespace zv::engine::llama
