#include "admission/engine_bodies.hpp"

#include <gtest/gtest.h>

#include "models/llama_catalog.hpp"
#include "support/catalog_picks.hpp"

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

}  // namespace
}  // namespace zv::admission
