// KV-cache bytes per token from the model's own config.json.
#include "calibration/kv_bytes_per_token.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::calibration {
namespace {

// Checks how the KV-cache size per token follows from a model's config.json, first on parsed JSON
// and then on a weights directory. The size is KV heads × head dimension × counted layers × 4, and
// the accepted table varies where each factor comes from. The refusal table fixes the error text
// for missing or unusable fields and the order in which they are looked at. layer_types builds the
// long attention lists the first table needs.
std::string layer_types(int total, int full_every) {
  std::string out = "[";
  for (int i = 0; i < total; ++i) {
    if (i > 0) out += ",";
    // The full entry closes each group: (48, 6) puts one at 5, 11 and so on up to 47, eight in
    // total, and (35, 1) makes each entry full.
    out += (i % full_every == full_every - 1) ? R"("full_attention")" : R"("sliding_attention")";
  }
  return out + "]";
}

TEST(KvBytesPerToken, GeometryFromConfig) {
  struct Case {
    std::string config;
    std::uint64_t expected;
  };
  // Some rows traced: 4096 / 32 gives head dimension 128, so 8 × 128 × 36 × 4 = 147456; 4100 / 32
  // is cut to 128 as well. With layer_types only the full entries count, so 48 layers with 8 full
  // ones give 8 × 256 × 8 × 4 = 65536. Sharing 40 of 35 layers ends at 0 and must not wrap around
  // below zero.
  const std::vector<Case> cases = {
      {R"({"num_key_value_heads":1,"head_dim":1,"num_hidden_layers":1,)"
       R"("text_config":{"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":32}})",
       131072},
      {R"({"hidden_size":4096,"num_attention_heads":32,"num_key_value_heads":8,"num_hidden_layers":36})", 147456},
      {R"({"hidden_size":4100,"num_attention_heads":32,"num_key_value_heads":8,"num_hidden_layers":1})", 8 * 128 * 4},
      {R"({"num_key_value_heads":8,"head_dim":256,"num_hidden_layers":48,"layer_types":)" + layer_types(48, 6) + "}",
       65536},
      // Entries that are not exactly "full_attention" do not count.
      {R"({"num_key_value_heads":1,"head_dim":1,"num_hidden_layers":4,)"
       R"("layer_types":["full_attention","Full_attention",7,null]})",
       4},
      // Shared KV layers: only the first 35 - 20 entries are looked at; with 40 shared none are.
      {R"({"num_key_value_heads":1,"head_dim":1,"num_hidden_layers":35,"num_kv_shared_layers":20,"layer_types":)" +
           layer_types(35, 1) + "}",
       15 * 4},
      {R"({"num_key_value_heads":1,"head_dim":1,"num_hidden_layers":35,"num_kv_shared_layers":40,"layer_types":)" +
           layer_types(35, 1) + "}",
       0},
      {R"({"num_key_value_heads":2,"head_dim":1,"layer_types":["full_attention","full_attention"]})", 16},
      {R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":10,"num_kv_shared_layers":4})", 8 * 128 * 6 * 4},
      // Global KV heads only with attention_k_eq_v true; global_head_dim either way, unless 0.
      {R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":1,"attention_k_eq_v":true,)"
       R"("num_global_key_value_heads":1})",
       128 * 4},
      {R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":1,"attention_k_eq_v":false,)"
       R"("num_global_key_value_heads":1})",
       8 * 128 * 4},
      {R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":1,"global_head_dim":512})", 8 * 512 * 4},
      {R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":1,"global_head_dim":0})", 8 * 128 * 4},
  };
  for (const auto& c : cases) {
    const auto result = kv_bytes_per_token_from_config_json(json::parse(c.config).value());
    ASSERT_TRUE(result.ok()) << c.config << " -> " << result.error();
    EXPECT_EQ(*result, c.expected) << c.config;
  }
}

TEST(KvBytesPerToken, RefusalsInCheckingOrder) {
  constexpr char NO_KV_HEADS[] =
      "config.json is missing num_key_value_heads (checked text_config, then top level) — can't derive real "
      "KV-cache geometry";
  struct Case {
    std::string config;
    std::string error;
  };
  // A text_config object is used in place of the top level, not merged with it: the second row has
  // 8 heads at the top but still counts as missing them. 8.0 and -8 aren't accepted as counts, and
  // a layer_types that is a string counts as absent.
  const std::vector<Case> cases = {
      {R"({"num_hidden_layers":1})", NO_KV_HEADS},
      {R"({"num_key_value_heads":8,"text_config":{"head_dim":128}})", NO_KV_HEADS},
      {R"({"num_key_value_heads":8.0,"head_dim":128,"num_hidden_layers":1})", NO_KV_HEADS},
      {R"({"num_key_value_heads":-8,"head_dim":128,"num_hidden_layers":1})", NO_KV_HEADS},
      {R"({"num_key_value_heads":8,"num_attention_heads":32})",
       "config.json has neither head_dim nor hidden_size — can't derive head_dim"},
      {R"({"num_key_value_heads":8,"hidden_size":4096})",
       "config.json has neither head_dim nor num_attention_heads — can't derive head_dim"},
      {R"({"num_key_value_heads":8,"hidden_size":4096,"num_attention_heads":0})",
       "config.json reports num_attention_heads=0 — can't derive head_dim"},
      {R"({"num_key_value_heads":8,"head_dim":128,"layer_types":"full_attention"})",
       "config.json has neither layer_types nor num_hidden_layers — can't derive the real full-attention layer "
       "count"},
      {"[1,2]", NO_KV_HEADS},
  };
  for (const auto& c : cases) {
    // Each config is valid JSON, so value() succeeds and the refusal comes from the geometry step.
    const auto result = kv_bytes_per_token_from_config_json(json::parse(c.config).value());
    ASSERT_FALSE(result.ok()) << c.config;
    EXPECT_EQ(result.error(), c.error) << c.config;
  }
}

TEST(KvBytesPerToken, ReadsTheWeightsDirectory) {
  testing::TempDir dir;
  const auto missing = kv_bytes_per_token(dir.path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "couldn't read " + (dir.path / "config.json").string() + ": No such file or directory (os error 2)");

  std::ofstream(dir.path / "config.json") << "{\"num_key_value_heads\": 8,";
  const auto broken = kv_bytes_per_token(dir.path);
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after the
  // colon open.
  EXPECT_EQ(broken.error().rfind((dir.path / "config.json").string() + " isn't valid JSON: ", 0), 0u) << broken.error();

  // Reopening the file truncates the broken text; the new geometry gives 8 × 128 × 32 × 4 =
  // 131072.
  std::ofstream(dir.path / "config.json") << R"({"num_key_value_heads":8,"head_dim":128,"num_hidden_layers":32})";
  EXPECT_EQ(kv_bytes_per_token(dir.path).value(), 131072u);
}

}  // namespace
}  // namespace zv::calibration
