// A catalog check, against a loopback stand-in of the update service, that replaces the built-in row of the model
// the real llama-server serves with the tiny GGUF: the clients set up with the row's aliases go on reaching the
// model under them. A replaced row stays replaced for the rest of the process, so these tests have a program of
// their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "models/manifest_fixtures.hpp"
#include "platform/fixed_machine.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/stand_in_service.hpp"

namespace zv::engine::llama {
namespace {

class CatalogUpdateE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    // The entry takes the row's place with the row's file name and memory figures: the tiny model placed for the
    // row serves it, started at the tiny model's context.
    auto entry = testing::llama_entry(spec().id, "replaced-v1");
    entry["display_name"] = "Replaced by a catalog update";
    entry["gguf_filename"] = spec().gguf_filename;
    entry["gguf_architecture"] = "llama";
    entry["context_length"] = testing::kClientContext;
    entry["required_ram_bytes"] = spec().required_ram_bytes;
    entry["kv_bytes_per_token"] = *spec().kv_bytes_per_token;
    entry["engine_channel"]["tag"] = models::default_llama_engine_build().tag;
    service_.reply("GET", "/adapter-manifest/latest.json",
                   http::Response::json(200, testing::document(testing::Json::array({entry})).dump()));
    context::GatewayConfig config;
    machine_->set_total(std::uint64_t{1} << 40);
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = true, .update_service_url = service_.base_url()},
                          std::move(config));
  }

  testing::Reply post(const std::string& path, const std::string& body) { return send("POST", path, auth(), body); }

  // The rows GET /v1/models lists for the model's catalog id.
  std::vector<json::Value> listed_rows() {
    const auto list = json::parse(send("GET", "/v1/models", auth()).body).value();
    std::vector<json::Value> rows;
    for (const auto& row : list["data"]) {
      if (row["native_id"] == spec().id) rows.push_back(row);
    }
    return rows;
  }

  testing::StandInService service_;
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

TEST_F(CatalogUpdateE2E, TheReplacedRowsAliasesReachTheRunningModel) {
  const models::LlamaModelSpec& row = spec();
  const auto checked = send("POST", "/api/adapter-manifest/check", auth());
  ASSERT_EQ(checked.status, 200u);
  const auto result = json::parse(checked.body).value();
  ASSERT_EQ(result["applied_ids"], json::Value::array({row.id})) << checked.body;
  const models::LlamaModelSpec* replacement = models::llama_catalog::find_spec(row.id);
  ASSERT_NE(replacement, &row);
  EXPECT_EQ(replacement->display_name, "Replaced by a catalog update");
  start_model();

  const auto listed = listed_rows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], row.claude_alias);
  EXPECT_EQ(listed[0]["codex_alias"], row.codex_alias);

  const auto messages = post("/v1/messages", R"({"model":")" + row.claude_alias +
                                                 R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(messages.status, 200u) << messages.body;
  EXPECT_EQ(json::parse(messages.body).value()["type"], "message");
  const auto chatted =
      post("/v1/chat/completions",
           R"({"model":")" + row.codex_alias + R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chatted.status, 200u) << chatted.body;
  EXPECT_EQ(json::parse(chatted.body).value()["model"], row.codex_alias);
  const auto answered =
      post("/v1/responses", R"({"model":")" + row.codex_alias + R"(","max_output_tokens":8,"input":"hi"})");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(json::parse(answered.body).value()["status"], "completed") << answered.body;
}

}  // namespace
}  // namespace zv::engine::llama
