#include "support/llama_gateway_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_engine.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "support/tiny_gguf.hpp"

namespace zv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The real engine behind a wrapper that keeps it to two threads on a shared machine.
void write_engine_wrapper(const fs::path& path, const std::vector<std::string>& extra_args) {
  std::ofstream wrapper(path);
  wrapper << "#!/bin/sh\nexec " << llama_server_binary().string() << " \"$@\" -t 2 -tb 2";
  for (const auto& arg : extra_args) wrapper << " '" << arg << "'";
  wrapper << "\n";
  wrapper.close();
  fs::permissions(path, fs::perms::owner_all);
}

void copy_into_place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to);
}

}  // namespace

void LlamaGatewayFixture::TearDown() {
  if (runtime_) (void)send("POST", "/api/llama/server/stop" + model_query(), auth());
  GatewayFixture::TearDown();
}

const models::LlamaModelSpec& LlamaGatewayFixture::spec() { return models::LLAMA_CATALOG[0]; }

Headers LlamaGatewayFixture::auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }

bool LlamaGatewayFixture::place_tiny_model(std::uint32_t context_length, bool ends_replies_at_once) {
  if (!fs::exists(llama_server_binary())) {
    [] { GTEST_SKIP() << "no llama-server installed"; }();
    return false;
  }
  context_length_ = context_length;
  const auto data = dir_.path / "data";
  fs::create_directories(dir_.path / "tiny");
  const auto tiny = write_tiny_llama_model(dir_.path / "tiny", "tiny", 1, {context_length, ends_replies_at_once});
  copy_into_place(tiny.model, models::llama_catalog::model_path(data, spec()));
  copy_into_place(tiny.projector, *engine::llama::mmproj_path(data, spec()));
  fs::create_directories(dir_.path / "bin");
  write_engine_wrapper(dir_.path / "bin" / "llama-server", engine_extra_args_);
  return true;
}

engine::llama::LlamaEngineOptions LlamaGatewayFixture::engine_options() const {
  engine::llama::LlamaEngineOptions options;
  options.port_block_start = block_.first;
  options.binary_search_dirs = {dir_.path / "bin"};
  options.readiness.poll_interval = 0s;
  options.supervisor_tick = 24h;
  return options;
}

void LlamaGatewayFixture::wire_engine(gateway::GatewayConfig& config) { wire_engine(config, engine_options()); }

void LlamaGatewayFixture::wire_engine(gateway::GatewayConfig& config, engine::llama::LlamaEngineOptions options) {
  manager_ = engine::llama::wire_llama_engine(config, std::move(options));
}

void LlamaGatewayFixture::start_model() {
  const auto target = "/api/llama/server/start" + model_query() + "&context_override=" + std::to_string(context_length_);
  ASSERT_EQ(send("POST", target, auth()).status, 202u);
  // The engine loads on real time; the start task runs after the route answered.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    if (!all.empty() && all[0]["state"] != "starting" && all[0]["state"] != "stopped") {
      ASSERT_EQ(all[0]["state"], "running") << json::dump(all);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the engine never left starting";
}

std::vector<json::Value> LlamaGatewayFixture::sse_events(const std::string& body) {
  std::vector<json::Value> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    auto parsed = json::parse(body.substr(at + 6, end - at - 6));
    if (parsed) out.push_back(std::move(parsed).value());
    at = end;
  }
  return out;
}

}  // namespace zv::testing
