/*
 * Works out what one token of context costs in KV cache from a model's config document. The path
 * version reads and parses the file, then hands the value to the JSON version, which settles
 * heads, head dimension and layer count in turn and multiplies them. Whatever cannot be read or
 * derived comes back as a failed Result with its reason. Nothing is cached, so a changed file
 * shows on the next call.
 */
#include "calibration/kv_bytes_per_token.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

namespace zv::calibration {
namespace {

// A member holding a JSON integer from 0 to 2^64 - 1; anything else counts as absent.
std::optional<std::uint64_t> count(const json::Value& section, const char* key) {
  if (!section.is_object()) return std::nullopt;
  const auto it = section.find(key);
  if (it == section.end()) return std::nullopt;
  // Tested first so that a value above 2^63 - 1 is never read through int64_t. A fraction or a
  // string falls through to absent.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool is_true(const json::Value& section, const char* key) {
  if (!section.is_object()) return false;
  const auto it = section.find(key);
  return it != section.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<std::uint64_t> kv_bytes_per_token_from_config_json(const json::Value& config) {
  const json::Value& section = config.is_object() && config.contains("text_config") ? config.at("text_config") : config;

  std::optional<std::uint64_t> kv_heads = count(section, "num_key_value_heads");
  if (!kv_heads) {
    return fail(
        "config.json is missing num_key_value_heads (checked text_config, then top level) — can't derive real "
        "KV-cache geometry");
  }

  std::optional<std::uint64_t> head_dim = count(section, "head_dim");
  if (!head_dim) {
    const auto hidden = count(section, "hidden_size");
    if (!hidden) return fail("config.json has neither head_dim nor hidden_size — can't derive head_dim");
    const auto heads = count(section, "num_attention_heads");
    if (!heads) return fail("config.json has neither head_dim nor num_attention_heads — can't derive head_dim");
    if (*heads == 0) return fail("config.json reports num_attention_heads=0 — can't derive head_dim");
    // Integer division: hidden_size 4096 over 32 heads gives 128.
    head_dim = *hidden / *heads;
  }

  // The global values replace the base ones only now, so num_key_value_heads stays mandatory even
  // where an override exists.
  if (is_true(section, "attention_k_eq_v")) {
    if (const auto global_heads = count(section, "num_global_key_value_heads")) kv_heads = global_heads;
  }
  if (const auto global_dim = count(section, "global_head_dim"); global_dim && *global_dim != 0) head_dim = global_dim;

  const auto declared_layers = count(section, "num_hidden_layers");
  const std::uint64_t shared = count(section, "num_kv_shared_layers").value_or(0);
  // Stops at 0 instead of wrapping: 30 layers with 10 shared leave 20, while 10 with 10 leave
  // none.
  const auto minus_shared = [shared](std::uint64_t layers) { return layers > shared ? layers - shared : 0; };

  std::uint64_t layers = 0;
  const auto layer_types = section.is_object() ? section.find("layer_types") : section.end();
  if (section.is_object() && layer_types != section.end() && layer_types->is_array()) {
    // Only the leading entries count, so shared layers are taken to be the last ones. With 6
    // declared and 2 shared, the first 4 entries are looked at; a non-string entry adds nothing
    // but still uses up a position.
    const std::uint64_t limit = minus_shared(declared_layers.value_or(layer_types->size()));
    std::uint64_t seen = 0;
    for (const auto& entry : *layer_types) {
      if (seen++ >= limit) break;
      if (entry.is_string() && entry.get_ref<const std::string&>() == "full_attention") ++layers;
    }
  } else if (declared_layers) {
    layers = minus_shared(*declared_layers);
  } else {
    return fail(
        "config.json has neither layer_types nor num_hidden_layers — can't derive the real full-attention layer "
        "count");
  }
  // For example 8 heads × 128 × 32 layers × 4 = 131072 bytes.
  return *kv_heads * *head_dim * layers * 4;
}

Result<std::uint64_t> kv_bytes_per_token(const std::filesystem::path& weights_dir) {
  const std::filesystem::path path = weights_dir / "config.json";
  std::error_code ec;
  // A directory gets its own error here, before the stream is tried. An error from the check
  // itself also stays in ec and skips the open.
  if (std::filesystem::is_directory(path, ec)) ec = std::make_error_code(std::errc::is_a_directory);
  std::string bytes;
  if (!ec) {
    // Cleared so that the error reported below cannot be a leftover from an earlier call; EIO
    // stands in when the stream sets none.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  if (ec) return fail(fmt::format("couldn't read {}: {} (os error {})", path.string(), ec.message(), ec.value()));
  auto doc = json::parse(bytes);
  if (!doc) return fail(fmt::format("{} isn't valid JSON: {}", path.string(), doc.error()));
  return kv_bytes_per_token_from_config_json(*doc);
}

}  // namespace zv::calibration
