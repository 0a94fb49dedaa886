/*
 * Pins how pushed alerts are kept, replaced, dismissed and turned into JSON. The store tests push
 * alerts in a known order and read them back with list(), where the latest push stands last. A
 * second push of an equal alert takes the place of the first, so the resulting lists also show
 * which fields count towards equality.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

using namespace zv::log;

namespace zv {
namespace {

PatchAlert patch(std::string model, std::string module, std::string detail, std::string message = "m",
                 std::uint64_t at = 1) {
  return PatchAlert{std::move(model), std::move(module), std::move(detail), "0.6.17", std::move(message), at};
}

std::vector<std::string> patch_keys(const PatchAlertStore& store) {
  std::vector<std::string> out;
  for (const auto& a : store.list()) out.push_back(a.model_id + "/" + a.module + "/" + a.detail);
  return out;
}

TEST(PatchAlertStoreTest, PushReplacesAnEqualAlertAndMovesItLast) {
  PatchAlertStore store;
  store.push(patch("m1", "gemma4_exact_verify", "preconditions not met"));
  store.push(patch("m1", "other", "failed"));
  store.push(patch("m2", "gemma4_exact_verify", "preconditions not met"));
  // Equality looks at model, module and detail, not at message or time: this fourth push drops the
  // first alert and goes to the end with its new text, leaving three.
  store.push(patch("m1", "gemma4_exact_verify", "preconditions not met", "new text", 99));
  EXPECT_EQ(patch_keys(store),
            (std::vector<std::string>{"m1/other/failed", "m2/gemma4_exact_verify/preconditions not met",
                                      "m1/gemma4_exact_verify/preconditions not met"}));
  EXPECT_EQ(store.list().back().message, "new text");
  EXPECT_EQ(store.list().back().detected_at_ms, 99u);

  store.push(patch("m1", "other", "another reason"));  // differs only in detail: a second alert
  EXPECT_EQ(store.list().size(), 4u);
}

TEST(PatchAlertStoreTest, DismissAndClear) {
  PatchAlertStore store;
  store.push(patch("m1", "a", "x"));
  store.push(patch("m1", "b", "x"));
  store.push(patch("m2", "a", "x"));
  store.push(patch("m1", "c", "x"));
  EXPECT_FALSE(store.dismiss("m1", "a", "y"));
  EXPECT_TRUE(store.dismiss("m1", "b", "x"));
  EXPECT_FALSE(store.dismiss("m1", "b", "x"));
  EXPECT_EQ(patch_keys(store), (std::vector<std::string>{"m1/a/x", "m2/a/x", "m1/c/x"}));

  // An empty module list clears nothing; it doesn't stand for the whole model.
  store.clear_model_for_modules("m1", {});
  EXPECT_EQ(store.list().size(), 3u);
  // A module without an alert is passed over, and m2's alert for module a stays because the model
  // differs.
  store.clear_model_for_modules("m1", {"a", "zzz"});
  EXPECT_EQ(patch_keys(store), (std::vector<std::string>{"m2/a/x", "m1/c/x"}));
}

TEST(OrphanAlertStoreTest, OnePerEngineAndPortComparedExactly) {
  OrphanAlertStore store;
  store.push({std::string(kOrphanEngineLlama), 8080, "first", 1});
  store.push({std::string(kOrphanEngineMlx), 8080, "mlx", 2});
  store.push({std::string(kOrphanEngineLlama), 8081, "other port", 3});
  // Same engine and port as the first push, so that one goes and the MLX alert moves up to index
  // 0.
  store.push({std::string(kOrphanEngineLlama), 8080, "again", 4});
  auto alerts = store.list();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[2].message, "again");
  EXPECT_EQ(alerts[2].port, 8080);
  EXPECT_EQ(alerts[0].engine, "MLX (mlx_vlm.server)");

  EXPECT_FALSE(store.dismiss("llama_cpp", 8080));
  EXPECT_TRUE(store.dismiss("llama.cpp", 8080));
  EXPECT_FALSE(store.dismiss("llama.cpp", 8080));
  EXPECT_EQ(store.list().size(), 2u);
}

TEST(AlertJsonTest, MembersInByteOrder) {
  const PatchAlert p{"m", "mod", "why", "0.6.17", "text", 5};
  const std::string patch_json =
      R"({"detail":"why","detected_at_ms":5,"message":"text","mlx_vlm_version":"0.6.17","model_id":"m","module":"mod"})";
  // Both ways to JSON are held to one literal, so neither can change the member order alone.
  EXPECT_EQ(json::dump(to_json_value(p)), patch_json);
  EXPECT_EQ(json::to_string(p), patch_json);

  const OrphanAlert o{"llama.cpp", 65535, "held", 7};
  const std::string orphan_json = R"({"detected_at_ms":7,"engine":"llama.cpp","message":"held","port":65535})";
  EXPECT_EQ(json::dump(to_json_value(o)), orphan_json);
  EXPECT_EQ(json::to_string(o), orphan_json);
}

}  // namespace
}  // namespace zv
