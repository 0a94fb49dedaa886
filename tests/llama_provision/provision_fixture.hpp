#pragma once
// A gateway with the llama.cpp engine and GGUF set-up wired in, the model hub and the engine-release host
// standing in on loopback, and catalog entries whose files that hub serves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../models/manifest_fixtures.hpp"
#include "engine/llama/llama_engine.hpp"
#include "json/json.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "llama_provision/provisioning.hpp"
#include "models/catalog_index.hpp"
#include "support/gateway_fixture.hpp"
#include "support/stand_in_hub.hpp"
#include "support/wait_until.hpp"
#include "test_files.hpp"

namespace zv::llama_provision {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deterministic bytes standing for a model file.
// A release archive "<name>" holding "<top>/llama-server" (a script running `exec_line`), and any extra members
// made by `extra` inside the staging directory, packed with the system tar.
inline std::string make_release_archive(const fs::path& scratch, const std::string& top, const std::string& exec_line,
                                        const std::string& extra = "") {
  const auto stage = scratch / ("stage-" + top);
  fs::remove_all(stage);
  fs::create_directories(stage / top);
  std::ofstream(stage / top / "llama-server") << "#!/bin/sh\n" << exec_line << "\n";
  fs::permissions(stage / top / "llama-server", fs::perms::owner_read | fs::perms::owner_write);  // no exec bit yet
  const auto archive = scratch / (top + ".tar.gz");
  const std::string command = "cd '" + stage.string() + "' && " + (extra.empty() ? "" : extra + " && ") + "tar -czf '" +
                              archive.string() + "' *";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not pack " << archive;
  std::ifstream in(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProvisionGateway : public testing::GatewayFixture {
 protected:
  void SetUp() override {}  // each test starts the gateway with its options

  void start_provisioning(LlamaProvisionOptions options = {}, engine::llama::LlamaEngineOptions engine_options = {}) {
    context::GatewayConfig config;
    config.hub_base_url = hub.base_url();
    config.engine_release_base_url = hub.base_url() + "/releases";
    engine_options.supervisor_tick = 24h;
    manager = engine::llama::wire_llama_engine(config, engine_options);
    provisioning = wire_llama_provisioning(config, manager, std::move(options));
    start(std::move(config));
  }

  // A fetched GGUF entry whose weights (`size` bytes) the hub serves; its engine build has `tag`.
  std::string add_entry(const std::string& id, std::size_t size, const std::string& tag,
                        std::optional<std::string> archive_sha = std::nullopt, std::uint64_t archive_size = 0) {
    auto json = testing::llama_entry(id);
    json["repo_id"] = "org/" + id;
    json["gguf_filename"] = "weights.gguf";
    json["size_bytes"] = size;
    json["gguf_architecture"] = "llama";
    json["context_length"] = 16384;
    json["reasoning_capable"] = false;
    json["engine_channel"]["tag"] = tag;
    json["engine_channel"]["download_base"] = "https://github.com/ggml-org/llama.cpp/releases/download/" + tag;
    json["engine_channel"]["macos_x86_64"] = {{"filename", "llama-" + tag + "-bin-macos-x64.tar.gz"},
                                              {"sha256", archive_sha.value_or(testing::kDigest)},
                                              {"size_bytes", archive_size}};
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(json)};
    auto applied = models::instance().apply_entries(std::move(entries));
    EXPECT_EQ(applied.size(), 1u);
    weights[id] = file_bytes(size, static_cast<int>(id.size()));
    hub.put_file(weights_path(id), weights[id]);
    return id;
  }
  static std::string weights_path(const std::string& id) { return "/org/" + id + "/resolve/main/weights.gguf"; }
  fs::path weights_dest(const std::string& id) { return ctx().app_data_dir / "models" / id / "weights.gguf"; }

  testing::Headers auth() { return {{"x-api-key", key()}}; }
  testing::Reply call(const std::string& method, const std::string& route, const std::string& id) {
    return send(method, route + "?model_id=" + id, auth());
  }
  json::Value status_of(const std::string& id) {
    return json::parse(call("GET", "/api/llama/provision/status", id).body).value();
  }
  // Polls the status route until the step is reached (at most 30 s of real time); the last status.
  json::Value wait_for_step(const std::string& id, const std::string& step) {
    json::Value last;
    if (!testing::wait_until([&] { return (last = status_of(id))["step"] == step; }, 30s)) {
      ADD_FAILURE() << "never reached " << step << ": " << json::dump(last);
    }
    return last;
  }
  std::vector<std::string> summaries(const std::string& category = "llama_provision") {
    std::vector<std::string> out;
    for (const auto& e : log_lines_with(category)) out.push_back(e.summary);
    return out;
  }
  bool logged(const std::string& summary, const std::string& category = "llama_provision") {
    for (const auto& s : summaries(category)) {
      if (s == summary) return true;
    }
    return false;
  }

  testing::StandInHub hub;
  std::shared_ptr<engine::llama::LlamaServerManager> manager;
  std::shared_ptr<LlamaProvisioning> provisioning;
  std::map<std::string, std::string> weights;
};

}  // namespace zv::llama_provision
