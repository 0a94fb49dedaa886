#pragma once
// The KV-cache bytes per token of context of an MLX model, from the geometry its own "config.json" declares:
// KV heads × head dimension × full-attention layers × 4.

#include <cstdint>
#include <filesystem>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zv::calibration {

// Reads "config.json" in the weights directory.
Result<std::uint64_t> kv_bytes_per_token(const std::filesystem::path& weights_dir);

// The same on an already parsed document. A "text_config" member, when present, is the only section read.
Result<std::uint64_t> kv_bytes_per_token_from_config_json(const json::Value& config);

}  // namespace zv::calibration
