#include "admission/engine_bodies.hpp"

#include <gtest/gtest.h>

#include "context/app_ctx.hpp"
#include "models/llama_catalog.hpp"
#include "state/app_state.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::admission {
namespace {

models::LlamaModelSpec reduced_context_spec() {
  models::LlamaModelSpec spec = zv::testing::gguf();
  spec.required_ram_bytes = 40'000'000'000;
  spec.context_length = 262'144;
  spec.kv_bytes_per_token = 65'536;
  spec.drafter.reset();
  return spec;
}

TEST(RequiredRam, ReducedContextAndItsRefusals) {
  const auto spec = reduced_context_spec();
  struct Case {
    std::optional<std::uint64_t> context;
    std::uint32_t cache_mib;
    std::variant<RequiredRam, ErrorAnswer> expected;
  };
  const ErrorAnswer out_of_range{400,
                                 "context_override must be between 1 and this model's catalog context length "
                                 "(262144)"};
  for (const Case& c : std::vector<Case>{
           {65'536, 0, RequiredRam{27'115'098'112, 27'115'098'112}},
           {65'536, 4096, RequiredRam{27'115'098'112, 27'115'098'112}},  // the prompt cache is off on every build
           {std::nullopt, 2048, RequiredRam{40'000'000'000, 40'000'000'000}},
           {262'145, 0, out_of_range},
           {0, 0, out_of_range},
       }) {
    EXPECT_EQ(resolve_required_ram_bytes(spec, c.context, c.cache_mib), c.expected);
  }

  auto unscaled = spec;
  unscaled.kv_bytes_per_token.reset();
  const ErrorAnswer no_estimate{400,
                                "This model has no known reduced-context RAM estimate \u2014 its memory scaling with "
                                "context isn't verified, so a smaller context can't be safely offered."};
  EXPECT_EQ(resolve_required_ram_bytes(unscaled, 1000, 0), (std::variant<RequiredRam, ErrorAnswer>(no_estimate)));
  EXPECT_TRUE(std::holds_alternative<RequiredRam>(resolve_required_ram_bytes(unscaled, std::nullopt, 0)));
  auto tiny = spec;
  tiny.required_ram_bytes = 1;
  EXPECT_EQ(resolve_required_ram_bytes(tiny, 1000, 0), (std::variant<RequiredRam, ErrorAnswer>(no_estimate)));
}

TEST(RequiredRam, CatalogResolvers) {
  EXPECT_TRUE(std::holds_alternative<const models::LlamaModelSpec*>(resolve_llama_spec(zv::testing::gguf().id)));
  EXPECT_EQ(std::get<ErrorAnswer>(resolve_llama_spec("nope")),
            (ErrorAnswer{404, "'nope' is not a real RIZE Viraro catalog entry"}));
  EXPECT_EQ(std::get<ErrorAnswer>(resolve_mlx_spec("nope")),
            (ErrorAnswer{404, "'nope' is not a real MLX catalog entry"}));
}

TEST(EngineModelRows, CompletedFromTheStateWhateverTheyHeld) {
  zv::testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto ctx = zv::testing::make_test_ctx(dir.path, clock);
  const auto& disabled = zv::testing::gguf();
  const auto& plain = models::LLAMA_CATALOG[1];
  clock->advance(std::chrono::milliseconds(1234));
  ASSERT_TRUE(ctx->state
                  ->disable_model_with_llama_context_override(
                      disabled.claude_alias, state::DisableReason::auto_failure_escalation, std::nullopt)
                  .ok());
  ASSERT_TRUE(ctx->state->set_reasoning_effort_override(plain.claude_alias, "low").ok());

  models::Model first = models::llama_catalog::model_row(disabled, std::nullopt, false);
  first.reasoning_effort_override = "high";  // none is stored for it
  models::Model second = models::llama_catalog::model_row(plain, std::nullopt, false);
  second.disabled = true;
  second.disabled_reason = "manual";
  second.disabled_at_ms = 1;
  complete_model_row(*ctx->state, first);
  complete_model_row(*ctx->state, second);

  EXPECT_TRUE(first.disabled);
  EXPECT_EQ(first.disabled_reason, "auto_failure_escalation");
  EXPECT_EQ(first.disabled_at_ms, clock->now_unix_ms());
  EXPECT_EQ(first.reasoning_effort_override, std::nullopt);
  EXPECT_FALSE(second.disabled);
  EXPECT_EQ(second.disabled_reason, std::nullopt);
  EXPECT_EQ(second.disabled_at_ms, std::nullopt);
  EXPECT_EQ(second.reasoning_effort_override, "low");
}

}  // namespace
}  // namespace zv::admission
