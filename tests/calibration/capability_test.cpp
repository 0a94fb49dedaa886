// Both engines' capability verdicts, rule by rule, and the memory-risk message.
#include "calibration/capability.hpp"

#include <gtest/gtest.h>

namespace zv::calibration {
namespace {

// Feeds fixed memory figures to the two verdict functions and the memory-risk message and compares
// the complete texts. Both verdict tests run a table in which each row gives the inputs and the
// one warning that must win, so the rows also pin down which rule goes first. A verdict meets the
// requirements exactly when it has no warning, while hard_blocked is reserved for hardware that
// can't run the model at all. Sizes are in decimal gigabytes, as in the messages.
constexpr std::uint64_t GB = 1'000'000'000;
// 16 × 1024³ bytes, about 17.18 decimal gigabytes, which is why the messages call such a machine
// 17GB.
constexpr std::uint64_t SIXTEEN_GIB = 17'179'869'184;

TEST(Gigabytes, RoundToNearestWithTiesToEven) {
  EXPECT_EQ(gigabytes_0(SIXTEEN_GIB), "17");
  EXPECT_EQ(gigabytes_0(18 * GB), "18");
  EXPECT_EQ(gigabytes_0(GB / 2), "0");
  EXPECT_EQ(gigabytes_0(GB * 3 / 2), "2");
  EXPECT_EQ(gigabytes_1(3'250'000'000), "3.2");
  EXPECT_EQ(gigabytes_1(12'345'600'000), "12.3");
  EXPECT_EQ(gigabytes_1(20 * GB), "20.0");
}

TEST(LlamaCapability, RulesInOrder) {
  struct Case {
    std::optional<std::uint64_t> total, available;
    // need is the model's own demand and required adds the cache-RAM reservation on top, so
    // required is never below need in the rows.
    std::uint64_t need, required;
    std::optional<std::uint64_t> ceiling;
    bool hard_blocked;
    std::optional<std::string> warning;
  };
  // Only need above total blocks: 18GB against 17.18GB. In the second row need 20 fits into 24 but
  // required 28 doesn't, which gives a warning about a smaller reservation. The two ceiling rows
  // share a required size of 36GB, above the 30GB ceiling, yet only need 32 warns, while need 20
  // passes.
  const std::vector<Case> cases = {
      {SIXTEEN_GIB, 10 * GB, 18 * GB, 18 * GB, std::nullopt, true,
       "This model needs ~18GB of RAM; this machine has 17GB total. This hardware can't run it safely, regardless of "
       "what else is running."},
      {24 * GB, 20 * GB, 20 * GB, 28 * GB, std::nullopt, false,
       "This model needs ~20GB of RAM; with its full cache-RAM reservation that's ~28GB, more than this machine's "
       "24GB total. Zorvane will load it with a smaller cache-RAM reservation instead."},
      {std::nullopt, 10 * GB, 5 * GB, 6 * GB, std::nullopt, false,
       "Couldn't determine this machine's total memory — proceed with caution."},
      {64 * GB, std::nullopt, 5 * GB, 6 * GB, std::nullopt, false,
       "Couldn't determine how much memory is actually free right now — proceed with caution."},
      {64 * GB, 12'345'600'000, 20 * GB, 20 * GB, std::nullopt, false,
       "This model needs ~20.0GB free to load comfortably; only ~12.3GB is free right now (something else may "
       "already be using the rest — e.g. another loaded model). Zorvane will still try — it may be slow, or the other "
       "model may need to be closed if this one doesn't fit after all."},
      {64 * GB, 40 * GB, 20 * GB, 36 * GB, 30 * GB, false, std::nullopt},  // the ceiling is compared with need
      {64 * GB, 40 * GB, 32 * GB, 36 * GB, 30 * GB, false,
       "This model needs ~32GB, which exceeds this Mac's real GPU-recommended working-set ceiling of ~30GB (macOS's "
       "own published limit before GPU memory pressure kicks in — lower than total RAM). Zorvane will still load it "
       "— it may be slower than expected under real load."},
      {64 * GB, 36 * GB, 20 * GB, 36 * GB, std::nullopt, false, std::nullopt},  // exactly enough free
  };
  for (const auto& c : cases) {
    const auto v = decide_llama_capability(c.total, c.available, c.need, c.required, false, c.ceiling);
    EXPECT_EQ(v.warning, c.warning) << c.need;
    EXPECT_EQ(v.hard_blocked, c.hard_blocked) << c.need;
    EXPECT_EQ(v.meets_requirements, !c.warning.has_value()) << c.need;
    // An unknown total is reported as 0, so only the warning tells it from a real figure.
    EXPECT_EQ(v.total_ram_bytes, c.total.value_or(0));
    EXPECT_EQ(v.available_ram_bytes, c.available.value_or(0));  // also under the total-memory rules
    EXPECT_EQ(v.required_ram_bytes, c.required);
    EXPECT_FALSE(v.engine_resolvable);
  }
}

TEST(LlamaCapability, JsonForm) {
  const auto v = decide_llama_capability(64 * GB, 40 * GB, 20 * GB, 36 * GB, true, std::nullopt);
  // The members come in a fixed order that isn't alphabetical, unlike the output of json::dump,
  // and an unset ceiling stays in the output as null.
  EXPECT_EQ(json::to_string(v),
            R"({"total_ram_bytes":64000000000,"available_ram_bytes":40000000000,"required_ram_bytes":36000000000,)"
            R"("meets_requirements":true,"hard_blocked":false,"warning":null,"engine_resolvable":true,)"
            R"("metal_recommended_max_working_set_size":null})");
}

TEST(MlxCapability, RulesInOrder) {
  struct Case {
    bool apple_silicon;
    std::optional<std::uint64_t> total, available;
    std::uint64_t required;
    std::optional<std::uint64_t> ceiling;
    bool hard_blocked;
    std::optional<std::string> warning;
  };
  // The first row has ample memory, 128GB total for 8GB required, and is blocked all the same, so
  // the platform check comes before the memory rules. There is one size here, without a separate
  // cache reservation: 24GB is held against total, free memory and ceiling alike, and in the last
  // row exactly 24GB free is enough.
  const std::vector<Case> cases = {
      {false, 128 * GB, 100 * GB, 8 * GB, std::nullopt, true,
       "This machine isn't Apple Silicon — MLX (the engine these models run on) is Mac-only and won't work here."},
      {true, std::nullopt, 10 * GB, 8 * GB, std::nullopt, false,
       "Couldn't determine this Mac's total memory — proceed with caution."},
      {true, SIXTEEN_GIB, 10 * GB, 24 * GB, std::nullopt, true,
       "This model needs ~24GB of RAM; this Mac has 17GB total. This hardware can't run it safely, regardless of "
       "what else is running."},
      {true, 64 * GB, std::nullopt, 24 * GB, std::nullopt, false,
       "Couldn't determine how much memory is actually free right now — proceed with caution."},
      {true, 64 * GB, 12'345'600'000, 24 * GB, std::nullopt, false,
       "This model needs ~24.0GB free to load comfortably; only ~12.3GB is free right now (something else may "
       "already be using the rest — e.g. another loaded model). Zorvane will still try — it may be slow, or the other "
       "model may need to be closed if this one doesn't fit after all."},
      {true, 64 * GB, 40 * GB, 24 * GB, 22 * GB, false,
       "This model needs ~24GB, which exceeds this Mac's real GPU-recommended working-set ceiling of ~22GB (macOS's "
       "own published limit before GPU memory pressure kicks in — lower than total RAM). Zorvane will still try — it "
       "may be slower than expected under real load."},
      {true, 64 * GB, 24 * GB, 24 * GB, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = decide_mlx_capability(c.apple_silicon, c.total, c.available, c.required, c.ceiling);
    EXPECT_EQ(v.warning, c.warning) << c.required;
    EXPECT_EQ(v.hard_blocked, c.hard_blocked) << c.required;
    EXPECT_EQ(v.meets_requirements, !c.warning.has_value());
    EXPECT_EQ(v.total_ram_bytes, c.total.value_or(0));
    EXPECT_EQ(v.available_ram_bytes, c.available.value_or(0));
  }
  EXPECT_EQ(json::to_string(decide_mlx_capability(true, 64 * GB, 40 * GB, 24 * GB, std::nullopt)),
            R"({"apple_silicon":true,"total_ram_bytes":64000000000,"available_ram_bytes":40000000000,)"
            R"("required_ram_bytes":24000000000,"meets_requirements":true,"hard_blocked":false,"warning":null,)"
            R"("metal_recommended_max_working_set_size":null})");
}

TEST(MlxMemoryRisk, MessageWithAndWithoutAConsumer) {
  const std::string base =
      "Memory risk: this request's estimated context (~120000 tokens) could push Qwen Big's real memory use to ~41GB "
      "— close to this Mac's real ~48GB GPU memory ceiling. Zorvane is proceeding (it never refuses a request over "
      "this), but a very large session may run slower or hit real memory pressure. Consider starting a new "
      "conversation if this keeps happening.";
  const auto alone = build_mlx_memory_risk_message("Qwen Big", 120000, 41 * GB, 48 * GB, std::nullopt);
  EXPECT_EQ(alone.message, base);
  EXPECT_EQ(alone.hint, std::nullopt);

  // A known consumer adds one sentence to the end of the same base text and fills the hint. Its
  // 3.25GB is shown as 3.2, with one decimal and the tie going to even, while the model and
  // ceiling sizes are shown whole.
  const auto with =
      build_mlx_memory_risk_message("Qwen Big", 120000, 41 * GB, 48 * GB, MemoryConsumer{"Chrome", 3'250'000'000});
  EXPECT_EQ(with.message, base +
                              " The real largest other process using memory on this Mac right now is Chrome (~3.2GB) — "
                              "closing it may help free up room.");
  EXPECT_EQ(with.hint, std::optional<std::string>("Closing Chrome (~3.2GB) may help free up room."));
}

}  // namespace
}  // namespace zv::calibration
