// The pure parts behind the llama routes and status: the load's memory figure, the route query, the resident
// memory reading, binary resolution and the status record's JSON form.
#include "engine/llama/llama_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::engine::llama {
namespace {

namespace fs = std::filesystem;

// Checks the pure functions with tables of inputs and expected results, without starting an
// engine. The memory test feeds a hand-made spec to the estimator and expects either a byte figure
// or an exact refusal text. The others cover the query parser, the resident memory reader and the
// JSON text of a status record, and share no state.
TEST(RequiredRam, ContextOverridesAndTheirRefusals) {
  models::LlamaModelSpec spec;
  spec.engine_build = &models::default_llama_engine_build();
  spec.required_ram_bytes = 40'000;
  spec.context_length = 1'000;
  spec.kv_bytes_per_token = 10;
  const std::string range = "context_override must be between 1 and this model's catalog context length (1000)";
  const std::string unknown =
      "This model has no known reduced-context RAM estimate \u2014 its memory scaling with context isn't verified, so "
      "a smaller context can't be safely offered.";
  struct Case {
    std::optional<std::uint64_t> override_tokens;
    std::optional<std::uint64_t> kv;
    std::variant<std::uint64_t, std::string> expected;
  };
  // The estimate swaps the native context's share for the reduced one: 40000 − 10 × 1000 + 10 ×
  // 500 = 35000. With 100 bytes per token the first step would be 40000 − 100000, so the estimate
  // is refused. An unknown figure is refused even when the override equals the native length.
  const std::vector<Case> cases = {
      {std::nullopt, 10, std::uint64_t{40'000}},  // the defect mitigation leaves out the host cache
      {1'000, 10, std::uint64_t{40'000}},
      {500, 10, std::uint64_t{35'000}},
      {0, 10, range},
      {1'001, 10, range},
      {1'000, std::nullopt, unknown},
      {500, 100, unknown},  // base − KV × native below zero
  };
  for (const auto& c : cases) {
    spec.kv_bytes_per_token = c.kv;
    auto got = resolve_required_ram_bytes(spec, c.override_tokens, 4096);
    if (const auto* bytes = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

// A negative override is an error, not a missing value, and percent-encoding in the id is decoded.
TEST(ModelIdQuery, ReadsIdAndOverride) {
  EXPECT_EQ(read_llama_model_id_query(std::nullopt).error(), "missing field `model_id`");
  EXPECT_EQ(read_llama_model_id_query("context_override=5").error(), "missing field `model_id`");
  EXPECT_FALSE(read_llama_model_id_query("model_id=a&context_override=-1").ok());
  auto query = read_llama_model_id_query("model_id=a%20b&context_override=4096");
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->model_id, "a b");
  EXPECT_EQ(query->context_override, 4096u);
}

TEST(ResidentMemory, PsStyleKibReading) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  // The two overflows end differently. Twenty nines do not fit 64 bits and give no reading;
  // 18014398509481984 is 2^54, which parses, but times 1024 it is 2^64, one past the maximum, so
  // the result is capped there.
  const std::vector<Case> cases = {
      {"  123456 \n", 123456ull * 1024},
      {"+7", 7168},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"18014398509481984", ~0ull},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rss_kib(c.text), c.bytes) << c.text;
  // Reads this test's own process; value_or(0) makes a failed reading fail the check.
  EXPECT_GT(read_process_rss_bytes(::getpid()).value_or(0), 0u);
}

// Unset optionals are written as null, so their keys stay in place. Comparing just the start and
// the end leaves the requested tuning's own fields out of the check.
TEST(ServerStatusJson, DeclaredOrderWithTuning) {
  ServerStatus status;
  status.state = settings::ServerState::running;
  status.model_id = "m";
  status.load_generation = 2;
  status.real_n_ctx_per_slot = 65536;
  status.tuning = ActiveTuning{settings::LlamaTuning{}, {"-t", "4"}, std::nullopt};
  status.port = 8714;
  const auto text = json::to_string(status);
  EXPECT_TRUE(text.starts_with(R"({"state":"running","error":null,"model_id":"m","load_generation":2,)"
                               R"("dispatches_since_load":0,"real_n_ctx_per_slot":65536,"tuning":{"requested":{)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(},"flags":["-t","4"],"real_spec_types":null},"port":8714,"live_rss_bytes":null})"))
      << text;
}

}  // namespace
}  // namespace zv::engine::llama
