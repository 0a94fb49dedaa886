#pragma once
// Tiny random-weight GGUF models for tests that run the real llama-server: a llama-architecture text model with
// the tokenizer of the installed vocabulary-only GGUF, and a small vision projector for it. They load in a
// fraction of a second and generate quickly, so every engine path can run for real.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::testing {

// The vocabulary-only GGUF installed by scripts/install-deps (tokenizer source of the tiny models).
// ZV_LLAMA_VOCAB in the environment names another file.
std::filesystem::path llama_vocab_gguf();

// The llama-server the tests run (/usr/local/bin/llama-server). ZV_LLAMA_SERVER in the environment names another
// binary (for trying a new build before it is installed).
std::filesystem::path llama_server_binary();

// What the tests' engine wrappers add after the gateway's own arguments: two threads on a shared machine.
inline constexpr std::string_view kEngineThreadArgs = "-t 2 -tb 2";

struct TinyModelFiles {
  std::filesystem::path model;
  std::filesystem::path projector;
};

// Writes a tiny random-weight llama-architecture model and its vision projector into `dir`
// ("<stem>.gguf" and "mmproj-<stem>.gguf") and returns their paths. Deterministic for a given seed.
// Throws std::runtime_error when the vocabulary GGUF is missing or unreadable, or a file cannot be written.
inline constexpr std::uint32_t kTinyContextLength = 8192;

struct TinyModelShape {
  // The training context, which caps the engine's per-slot context.
  std::uint32_t context_length = kTinyContextLength;
  // Every reply ends at once with the end-of-sequence token (a random model otherwise writes until its budget
  // runs out, which the gateway raises to thousands of tokens for a reasoning model).
  bool ends_replies_at_once = false;
};

TinyModelFiles write_tiny_llama_model(const std::filesystem::path& dir, const std::string& stem = "tiny",
                                      std::uint32_t seed = 1, TinyModelShape shape = {});

// The shape of the tiny models, for tests that check what the engine reports.
inline constexpr std::uint32_t kTinyEmbeddingWidth = 64;
inline constexpr std::uint32_t kTinyImageSize = 32;

}  // namespace zv::testing
