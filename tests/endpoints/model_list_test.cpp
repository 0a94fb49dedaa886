// The model list of GET "/v1/models".
#include "endpoints/model_list.hpp"

#include <algorithm>

#include "endpoints/fake_engine.hpp"
#include "support/catalog_picks.hpp"

using namespace zv::endpoints;

namespace zv::testing {
namespace {

class ModelListTest : public ::testing::Test {
 protected:
  std::vector<std::string> native_ids(const json::Value& body) {
    std::vector<std::string> out;
    for (const auto& e : body["data"]) out.push_back(e["native_id"].get<std::string>());
    return out;
  }
  const json::Value* entry(const json::Value& body, const std::string& native) {
    for (const auto& e : body["data"]) {
      if (e["native_id"] == native) return &e;
    }
    return nullptr;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
};

TEST_F(ModelListTest, IdleListHoldsEveryGeneralCatalogModelMlxFirst) {
  const json::Value body = model_list_body(*ctx_->state, {}, {});
  std::vector<std::string> expected;
  for (const auto& s : models::MLX_CATALOG) {
    if (s.role != models::ModelRole::support_only) expected.push_back("models/" + s.dir_name);
  }
  for (const auto& s : models::LLAMA_CATALOG) {
    if (s.role != models::ModelRole::support_only) expected.push_back(s.id);
  }
  EXPECT_EQ(native_ids(body), expected);
  EXPECT_LT(expected.size(), models::MLX_CATALOG.size() + models::LLAMA_CATALOG.size())
      << "the vision-support model is left out";
  EXPECT_EQ(body["object"], "list");

  // One entry in full: exactly seven members in byte order.
  const auto& llama = gguf();
  const json::Value* e = entry(body, llama.id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(json::dump(*e), R"({"codex_alias":")" + llama.codex_alias + R"(","context_length":)" +
                                std::to_string(llama.context_length / llama.n_slots) + R"(,"created":0,"id":")" +
                                llama.claude_alias + R"(","native_id":")" + llama.id +
                                R"(","object":"model","owned_by":"zorvane-gguf"})");
  EXPECT_EQ((*entry(body, "models/" + mlx().dir_name))["owned_by"], "zorvane-mlx");
}

TEST_F(ModelListTest, RunningRowsComeFirstAndOnlyOnce) {
  models::Model mlx_row = models::mlx_catalog::model_row(models::MLX_CATALOG[1]);
  mlx_row.context_length.reset();  // a running row without a figure lists null
  models::Model llama_row = models::llama_catalog::model_row(models::LLAMA_CATALOG[2], 65536, false);
  models::Model embedding = llama_row;
  embedding.name = "embedder";
  embedding.is_embedding = true;
  const json::Value body = model_list_body(*ctx_->state, {mlx_row}, {llama_row, embedding});
  const auto ids = native_ids(body);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], mlx_row.name);
  EXPECT_EQ(ids[1], llama_row.name);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), mlx_row.name), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), llama_row.name), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "embedder"), 0);
  EXPECT_TRUE(body["data"][0]["context_length"].is_null());
  EXPECT_EQ(body["data"][1]["context_length"], 65536);
}

TEST(PerRequestContextLength, SlotsShareTheNativeContext) {
  struct Case {
    std::uint64_t native;
    std::uint32_t slots;
    std::uint64_t per_request;
  } cases[] = {{131072, 4, 32768}, {131072, 0, 131072}, {131072, 1, 131072}, {262144, 3, 87381}};
  for (const auto& c : cases) {
    EXPECT_EQ(per_request_context_length(c.native, c.slots), c.per_request) << c.native << "/" << c.slots;
  }
}

TEST_F(ModelListTest, DisabledModelsAreListedNowhere) {
  const auto& running = mlx();
  const auto& idle = gguf();
  for (const auto* alias : {&running.claude_alias, &idle.claude_alias}) {
    ASSERT_TRUE(
        ctx_->state->disable_model_with_llama_context_override(*alias, state::DisableReason::manual, std::nullopt)
            .ok());
  }
  const json::Value body = model_list_body(*ctx_->state, {models::mlx_catalog::model_row(running)}, {});
  EXPECT_EQ(entry(body, "models/" + running.dir_name), nullptr);
  EXPECT_EQ(entry(body, idle.id), nullptr);
}

TEST_F(ModelListTest, SupportOnlyRunningRowIsNotListed) {
  const auto& support_only = mlx_support_only();
  const json::Value body = model_list_body(*ctx_->state, {models::mlx_catalog::model_row(support_only)}, {});
  EXPECT_EQ(entry(body, mlx_path(support_only)), nullptr);
}

}  // namespace
}  // namespace zv::testing
