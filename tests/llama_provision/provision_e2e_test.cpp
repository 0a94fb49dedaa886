// The whole road from Set up to the first token: a catalog entry whose tiny GGUF the loopback hub serves and
// whose engine build the loopback release host serves (a wrapper around the machine's real llama-server) is
// set up over the dashboard route, loaded, and answers a client request.
#include "endpoints/endpoints.hpp"
#include "provision_fixture.hpp"
#include "support/port_block.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

namespace zv::llama_provision {
namespace {

constexpr std::uint32_t kContext = 16384;

class ProvisionE2E : public ProvisionGateway {
 protected:
  void TearDown() override {
    if (runtime_ && !id_.empty()) (void)send("POST", "/api/llama/server/stop?model_id=" + id_, auth());
    ProvisionGateway::TearDown();
  }
  testing::PortBlock block_;
  std::string id_;
};

TEST_F(ProvisionE2E, SetUpThenLoadAnswersAClientRequest) {
  if (!fs::exists(testing::llama_server_binary())) GTEST_SKIP() << "no llama-server installed";
  fs::create_directories(dir_.path / "tiny");
  const auto tiny = testing::write_tiny_llama_model(dir_.path / "tiny", "tiny", 1, {kContext, true});
  std::ifstream in(tiny.model, std::ios::binary);
  const std::string gguf(std::istreambuf_iterator<char>(in), {});
  const auto archive = make_release_archive(
      dir_.path, "llama-b778",
      "exec " + testing::llama_server_binary().string() + " \"$@\" " + std::string(testing::kEngineThreadArgs));

  id_ = add_entry("zv-prov-e2e", gguf.size(), "b778", sha256_hex(archive), archive.size());
  hub.put_file(weights_path(id_), gguf);
  hub.put_file("/releases/llama-b778-bin-macos-x64.tar.gz", archive);

  LlamaProvisionOptions options;
  options.engine.slot = EngineArchiveSlot::macos_x86_64;
  engine::llama::LlamaEngineOptions engine_options;
  engine_options.port_block_start = block_.first;
  engine_options.binary_search_dirs = {dir_.path / "no-machine-build"};
  engine_options.readiness.poll_interval = 0s;
  extra_routes_.push_back(endpoints::client_endpoint_routes());
  start_provisioning(options, engine_options);

  ASSERT_EQ(call("POST", "/api/llama/provision", id_).status, 202u);
  wait_for_step(id_, "done");
  EXPECT_TRUE(fs::exists(ctx().app_data_dir / "llama-engine" / "b778" / "llama-b778" / "llama-server"));
  EXPECT_TRUE(logged("RIZE Viraro ('b778') downloaded and verified \u2014 ready.", "llama_server"));

  // Auto-load of a named model is off in this gateway (only the Vadud1 pick loads itself), so the model is loaded
  // the way the Local Models panel does, through the server route, on real time.
  ASSERT_EQ(call("POST", "/api/llama/server/start", id_).status, 202u);
  std::string state;
  testing::wait_until(
      [&] {
        auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
        state = all.empty() ? "" : all[0]["state"].get<std::string>();
        return state == "running" || state == "failed";
      },
      120s);
  ASSERT_EQ(state, "running") << summaries("llama_server").front();
  const auto alias = models::llama_catalog::find_spec(id_)->claude_alias;
  auto headers = auth();
  headers.emplace_back("content-type", "application/json");
  auto reply = send("POST", "/v1/messages", headers,
                    R"({"model":")" + alias + R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto message = json::parse(reply.body).value();
  EXPECT_EQ(message["type"], "message");
  EXPECT_GT(message["usage"]["input_tokens"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace zv::llama_provision
