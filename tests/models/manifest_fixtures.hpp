#pragma once
// Small catalog entries for the catalog tests: one valid llama.cpp entry and one valid MLX entry, as JSON to
// be changed per case, and a way to read them back through the real document reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "models/adapter_manifest_fetch.hpp"

namespace zv::testing {

using Json = nlohmann::ordered_json;

inline const std::string kDigest = std::string(64, 'a');

inline Json llama_entry(const std::string& id, const std::string& content_version = "v1") {
  return Json{
      {"schema_version", "1"},
      {"content_version", content_version},
      {"id", id},
      {"gguf_architecture", "qwen3"},
      {"repo_id", "org/repo"},
      {"display_name", "Test GGUF"},
      {"gguf_filename", "model.gguf"},
      {"size_bytes", 1000},
      {"required_ram_bytes", 2000},
      {"context_length", 4096},
      {"quantization", "Q4_K_M"},
      {"params_string", "7B"},
      {"family", "test"},
      {"engine", "llama"},
      {"role", "primary"},
      {"reasoning_capable", true},
      {"engine_channel",
       {{"tag", "b1"},
        {"download_base", "https://github.com/ggml-org/llama.cpp/releases/download/b1"},
        {"macos_aarch64", {{"filename", "llama-b1-bin-macos-arm64.tar.gz"}, {"sha256", kDigest}, {"size_bytes", 5}}}}},
      {"required_core_capabilities", Json::array()},
  };
}

inline Json mlx_entry(const std::string& id, const std::string& content_version = "v1") {
  Json e = llama_entry(id, content_version);
  e["engine"] = "mlx";
  e.erase("engine_channel");
  e["prefill_step_size"] = 2048;
  return e;
}

inline Json document(const Json& entries) { return Json{{"schema_version", "1"}, {"entries", entries}}; }

// Reads one entry through the document reader; fails the test when it is refused.
inline models::AdapterManifestEntry read_entry(const Json& entry) {
  auto doc = models::parse_adapter_manifest_document(document(Json::array({entry})).dump());
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error());
  if (!doc.ok()) return {};
  return doc->entries.at(0);
}

}  // namespace zv::testing
