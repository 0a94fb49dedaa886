#pragma once
// What a running llama-server says about itself: its "/props" document (the real per-slot context, vision,
// speculative types), its prompt-processing progress lines on stderr, and the failure text of a start whose
// server never became healthy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "settings/llama_tuning.hpp"
#include "util/result.hpp"

namespace zv::engine::llama {

struct PromptProgress {
  std::optional<std::uint64_t> task_id;
  std::uint64_t n_tokens = 0;
  bool finished = false;  // progress at least 0.995
};

// The progress reading of one stderr line ("| task N ... prompt processing, n_tokens = T, ... progress = P"),
// none for any other line.
std::optional<PromptProgress> parse_prompt_processing_line(std::string_view line);

struct PropsFacts {
  std::uint64_t n_ctx_per_slot = 0;
  std::optional<bool> vision;
};

// `default_generation_settings.n_ctx` (required, a non-negative integer) and `modalities.vision` (when a
// boolean). The error is "props response was missing default_generation_settings.n_ctx: {}" with the document.
Result<PropsFacts> read_props_facts(const json::Value& props);

// "the RIZE Viraro didn't become healthy: {cause}. Real tuning flags on this attempt: {flags}".
std::string format_health_timeout_error(std::string_view cause, const settings::LlamaTuning& tuning,
                                        const std::optional<std::filesystem::path>& slot_save_dir);

}  // namespace zv::engine::llama
