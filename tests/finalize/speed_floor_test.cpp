// The speed-floor header of a dispatched reply and its one Live Log line per alias.
#include "finalize/speed_floor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "models/llama_catalog.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"

namespace zv::testing {
namespace {

// The members are built in the order they are declared: the context needs the directory and the
// clock, so it comes last and is destroyed first, while its directory still exists.
class SpeedFloor : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<context::AppCtx> ctx_ = make_test_ctx(dir_.path, clock_);
};

TEST_F(SpeedFloor, SpeedFloorHeaderAndOneLogLinePerAlias) {
  const auto& rated = mlx_where([](const models::MlxModelSpec& s) { return s.speed_band_floor.has_value(); });
  // The reply arrives with an old value under a name in different case. The header count and the
  // value found check that the old one is replaced and not joined by a second.
  auto first = finalize::attach_speed_floor(http::Response::json(200, "{}").with_header("X-Zorvane-Speed-Floor", "old"),
                                            *ctx_, context::EngineId::Mlx, mlx_path(rated), "rated-alias-test");
  EXPECT_EQ(first.headers.size(), 2u);
  ASSERT_NE(first.header("x-zorvane-speed-floor"), nullptr);
  EXPECT_EQ(*first.header("x-zorvane-speed-floor"), *rated.speed_band_floor);
  // The same alias again: the header is attached to each reply, while the log line is written only
  // the first time.
  auto second = finalize::attach_speed_floor(http::Response::json(200, "{}"), *ctx_, context::EngineId::Mlx,
                                             mlx_path(rated), "rated-alias-test");
  EXPECT_NE(second.header("x-zorvane-speed-floor"), nullptr);
  const auto lines = log_with(*ctx_, "inference");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].summary, rated.display_name + " is rated " + *rated.speed_band_floor +
                                  " \u2014 a long agentic task may not finish on it.");

  // Unrated, unknown or looked up the wrong way: nothing.
  struct Case {
    context::EngineId engine;
    std::string native;
    std::string alias;
  } none[] = {{context::EngineId::LlamaCpp, gguf().id, gguf().claude_alias},
              {context::EngineId::Mlx, rated.id, rated.claude_alias},
              {context::EngineId::LlamaCpp, mlx_path(rated), rated.claude_alias}};
  // MLX models are looked up by weights path, so a rated model's catalog id finds nothing, nor
  // does its path under the other engine. These cases use other aliases than the one already
  // logged, so a line written by mistake would not be hidden by the once-per-alias rule.
  for (const auto& c : none) {
    EXPECT_EQ(finalize::attach_speed_floor(http::Response::json(200, "{}"), *ctx_, c.engine, c.native, c.alias)
                  .header("x-zorvane-speed-floor"),
              nullptr)
        << c.native;
  }
  EXPECT_EQ(log_with(*ctx_, "inference").size(), 1u);
}

}  // namespace
}  // namespace zv::testing
