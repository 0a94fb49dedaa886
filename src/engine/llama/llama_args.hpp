#pragma once
// The llama-server command line: the effective tuning of one load, the argument list built from the model's
// catalog spec, the tuning and the per-load values, the tuning's flags, the model's files on disk, and the
// upstream-defect mitigation that switches the host-RAM prompt cache off.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "settings/llama_tuning.hpp"

namespace zv::engine::llama {

// The tuning's flags, in command-line order.
std::vector<std::string> llama_tuning_args(const settings::LlamaTuning& tuning,
                                           const std::optional<std::filesystem::path>& slot_save_dir);

// The flags joined with single spaces, never with a slot directory.
std::string llama_tuning_signature(const settings::LlamaTuning& tuning);

struct LaunchFiles {
  std::filesystem::path model;
  std::optional<std::filesystem::path> mmproj;
  std::optional<std::filesystem::path> drafter;
};

std::vector<std::string> llama_server_args(const models::LlamaModelSpec& spec, const LaunchFiles& files,
                                           const settings::LlamaTuning& tuning,
                                           const std::optional<std::filesystem::path>& slot_save_dir,
                                           std::uint16_t port, std::optional<std::uint64_t> context_override,
                                           std::optional<std::uint32_t> ngl_override);

std::optional<std::filesystem::path> mmproj_path(const std::filesystem::path& data_dir,
                                                 const models::LlamaModelSpec& spec);
std::optional<std::filesystem::path> spec_draft_model_path(const std::filesystem::path& data_dir,
                                                           const models::LlamaModelSpec& spec);

// A known upstream llama.cpp defect and the builds it affects.
struct UpstreamDefect {
  std::uint32_t issue = 0;
  std::uint32_t observed_in = 0;
  std::optional<std::uint32_t> fixed_in;
  bool retired = false;
};
// llama.cpp #27148: the RAM-backed prompt cache can restore an unrelated conversation's KV cache.
inline constexpr UpstreamDefect kDefect27148{27148, 10276, std::nullopt, false};

bool mitigation_engaged_for_tag(const UpstreamDefect& defect, std::string_view build_tag);

// `default_generation_settings.params["speculative.types"]` when it is a string.
std::optional<std::string> real_props_spec_types(const json::Value& props);

}  // namespace zv::engine::llama
