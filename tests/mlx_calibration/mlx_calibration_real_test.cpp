// A calibration run against the real MLX engine (the CPU build with the tiny random-weight model) on a machine that
// says it is Apple silicon. The model is a fetched catalog entry whose context of 300 tokens makes the ladder one
// point of 300 tokens: the engine's own timing lines are read for the probe, and one point is never enough for a
// fit, so the run fails with the fit's text and stores nothing.
#include <gtest/gtest.h>

#include "calibration/calibrator.hpp"
#include "engine/mlx/apple_machine.hpp"
#include "engine/mlx/mlx_engine.hpp"
#include "mlx_calibration/mlx_calibration_routes.hpp"
#include "models/catalog_index.hpp"
#include "models/manifest_fixtures.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_calibration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShare = "/usr/local/share/zorvane-mlx";
constexpr const char* kId = "zv-tiny-calibration";

class RealMlxCalibration : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    if (!fs::exists(kShare / "venv" / "bin" / "python")) GTEST_SKIP() << "no MLX environment installed";
    auto entry = testing::mlx_entry(kId);
    entry["context_length"] = 300;
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
    ASSERT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
    spec_ = models::mlx_catalog::find_spec(kId);
    ASSERT_NE(spec_, nullptr);
    const auto base = dir_.path / "data" / "python-env";
    fs::create_directories(base);
    fs::create_directory_symlink(kShare / "venv", engine::mlx::venv_path(base, *spec_));
    fs::create_directories(dir_.path / "data" / "models");
    fs::copy(kShare / "tiny-model", engine::mlx::model_dir(base, *spec_));

    context::GatewayConfig config;
    config.clock = system_clock();  // the real engine loads and answers on real time
    config.services.machine = std::make_shared<testing::AppleSiliconMachine>();
    engine::mlx::MlxEngineOptions options;
    options.port_block_start = block_.first;
    options.launch.readiness.poll_interval = 100ms;
    options.supervisor_tick = 0s;
    auto manager = engine::mlx::wire_mlx_engine(config, options);
    config.route_registrars.push_back(mlx_calibration_routes(manager));
    start(std::move(config));
  }

  testing::Headers auth() { return {{"x-api-key", key()}}; }
  std::string query() { return std::string("?model_id=") + kId; }
  std::string lines() {
    std::string out;
    for (const auto& e : ctx().log->list()) out += e.category + " " + e.status + " " + e.summary + "\n";
    return out;
  }

  testing::PortBlock block_;
  const models::MlxModelSpec* spec_ = nullptr;
};

TEST_F(RealMlxCalibration, TheEnginesOwnTimingsAreReadAndOnePointIsNoFit) {
  ASSERT_EQ(send("POST", "/api/mlx/server/start" + query(), auth()).status, 202u);
  json::Value status;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        status = json::parse(send("GET", "/api/mlx/server/status" + query(), auth()).body).value();
        return status["state"] != "starting" && status["state"] != "stopped";
      },
      180s));
  ASSERT_EQ(status["state"], "running") << lines();

  ASSERT_EQ(send("POST", "/api/mlx/calibrate" + query(), auth()).status, 202u);
  ASSERT_TRUE(testing::wait_until([&] { return !ctx().mlx_calibrator->is_calibrating(kId); }, 300s));
  const auto report = json::parse(send("GET", "/api/mlx/calibration" + query(), auth()).body).value();
  EXPECT_EQ(report["status"]["step"], "failed") << lines();
  EXPECT_EQ(report["status"]["error"],
            "only 1 real sample(s) — need at least 2 distinct points for a real fit, refusing to fabricate one");
  EXPECT_TRUE(report["record"].is_null());
  const std::string log = lines();
  EXPECT_NE(log.find("mlx_calibration ok calibration point ~300 tokens: real prompt_tokens="), std::string::npos)
      << log;
  EXPECT_NE(log.find(", decode "), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::mlx_calibration
