// The spawn-configuration advisor: what it writes of the machine a model starts on.
#include "engine/spawn_config_advisor.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

using namespace zv::engine;

namespace zv {
namespace {

// Checks the text that observe builds from a machine profile and the log entry that
// log_observation makes of it. A profile field left unset is written as "unmeasured", so a partly
// filled profile still gives a full summary.
TEST(SpawnConfigAdvisor, SummaryTexts) {
  platform::MachineProfile none;
  EXPECT_EQ(engine::spawn_config_advisor::observe(none, "id", "Name").summary,
            "chip: unmeasured; available RAM: unmeasured; Metal working-set ceiling: unmeasured (no MLX venv "
            "provisioned yet)");
  platform::MachineProfile known;
  // The family number and the NAX flag in the summary are derived from this string.
  known.chip = platform::parse_brand_string("Apple M5 Max");
  known.available_ram_bytes = 64'000'000'000;
  // Sizes are printed in decimal gigabytes: 103,079,215,104 / 10^9 rounds to 103.1, though the
  // value is exactly 96 GiB.
  known.metal_recommended_max_working_set_size = 103'079'215'104;
  const auto obs = engine::spawn_config_advisor::observe(known, "qwen-id", "Qwen");
  EXPECT_EQ(obs.model_id, "qwen-id");
  EXPECT_EQ(obs.display_name, "Qwen");
  EXPECT_EQ(obs.summary,
            "chip: Apple M5 Max (family 5, Metal-4 NAX true); available RAM: 64.0 GB free; Metal working-set ceiling: "
            "103.1 GB");
}

TEST(SpawnConfigAdvisor, WritesOneObserveOnlyLine) {
  log::LogStore log;
  platform::MachineProfile facts;
  // Only the RAM is set, so measured and unmeasured parts appear in one line.
  facts.available_ram_bytes = 64'000'000'000;
  engine::spawn_config_advisor::log_observation(log, engine::spawn_config_advisor::observe(facts, "qwen-id", "Qwen"));
  const auto lines = log.list();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "info");
  EXPECT_EQ(lines[0].summary,
            "spawn_config_advisor (observe-only, does not act): Qwen \u2014 chip: unmeasured; available RAM: 64.0 GB "
            "free; Metal working-set ceiling: unmeasured (no MLX venv provisioned yet)");
}

}  // namespace
}  // namespace zv
