#include "mlx_provision/install_detection.hpp"

#include <cstdlib>

#include "../models/manifest_fixtures.hpp"
#include "mlx_provision_fixture.hpp"
#include "models/catalog_index.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_provision {
namespace {

constexpr std::uint64_t kSize = 1'000'000;

// Fetched entries whose installations the test lays out before the gateway starts.
class DetectionGateway : public MlxProvisionGateway {
 protected:
  const models::MlxModelSpec& add(const std::string& id) {
    auto entry = testing::mlx_entry(id);
    entry["size_bytes"] = kSize;
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
    EXPECT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
    return *models::mlx_catalog::find_spec(id);
  }
  fs::path base_before_start() { return python_env_base(dir_.path / "data"); }
  void lay_out(const models::MlxModelSpec& spec, const std::string& version, bool patched, std::uint64_t weights) {
    write_fake_venv(venv_path(base_before_start(), spec), version, patched);
    write_file(model_dir(base_before_start(), spec) / "model.safetensors", std::string(weights, 'w'));
  }
  json::Value settled(const std::string& id) {
    json::Value status;
    EXPECT_TRUE(testing::wait_until([&] {
      status = status_of(id);
      return status["step"] == "done" || (status["step"] == "idle" && logged_about(id));
    }));
    return status;
  }
  bool logged_about(const std::string& id) {
    for (const auto& s : summaries()) {
      if (s.find(id) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(DetectionGateway, StartUpDetectionJudgesWhatEarlierRunsLeft) {
  const auto& sound = add("zv-det-sound");
  const auto& older = add("zv-det-older");
  const auto& stripped = add("zv-det-stripped");
  const auto& partial = add("zv-det-partial");
  const auto& absent = add("zv-det-absent");
  lay_out(sound, "0.6.17", true, kSize);
  lay_out(older, "0.6.16", true, kSize);
  lay_out(stripped, "0.6.17", false, kSize);
  lay_out(partial, "0.6.17", true, kSize * 89 / 100);
  start_provisioning();

  auto status = settled(sound.id);
  EXPECT_EQ(status["step"], "done");
  EXPECT_EQ(status["installed_mlx_vlm_version"], "0.6.17");
  EXPECT_TRUE(
      logged("Found an already-complete install from a previous run (Test GGUF) \u2014 verified and ready, no "
             "need to set up again"));

  status = settled(older.id);
  EXPECT_EQ(status["step"], "done");
  EXPECT_EQ(status["venv_drift"], json::parse(R"({"drifted":true,"expected":"0.6.17","installed":"0.6.16"})").value());
  EXPECT_TRUE(
      logged("Test GGUF is running mlx_vlm 0.6.16, but this Zorvane build pins 0.6.17. Existing environments "
             "are not rebuilt automatically, so this model keeps the older runtime until you run Set up again "
             "for it. Measurements taken on it are not comparable with models on 0.6.17."));

  status = settled(stripped.id);
  EXPECT_EQ(status["step"], "done");
  EXPECT_TRUE(
      logged("Found an install of Test GGUF whose caching fix had been stripped out from under it (mlx_vlm "
             "imports fine, but our patch was gone) \u2014 reapplied it automatically, ready to use"));

  status = settled(partial.id);
  EXPECT_EQ(status["step"], "idle");
  EXPECT_EQ(status["bytes_downloaded"], kSize * 89 / 100);
  EXPECT_EQ(status["bytes_total"], kSize);
  EXPECT_TRUE(logged("Found a partial install at " + model_dir(base(), partial).string() +
                     " (0.0GB of 0.0GB) \u2014 leaving status at idle so Set up can finish it"));

  EXPECT_EQ(status_of(absent.id)["step"], "idle");
  EXPECT_FALSE(logged_about(absent.id));

  const auto blockers = readiness_blockers(absent, base());
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_TRUE(blockers[0].starts_with("the model weights aren't downloaded yet"));
  EXPECT_TRUE(readiness_blockers(sound, base()).size() == 1u);  // a fake install has no config.json
}

// Without uv, set-up runs the installer; one that fetches nothing leaves uv missing, and the run says so.
TEST_F(MlxProvisionGateway, SetUpWithoutUvFailsWhenTheInstallerBringsNone) {
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  const auto home = dir_.path / "empty-home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  MlxProvisionOptions options;
  options.uv_installer_url = "http://127.0.0.1:9/uv-installer.sh";
  start_provisioning(options);
  const std::string id = "qwen3-vl-2b-instruct-4bit";
  ASSERT_EQ(call("POST", "/api/mlx/provision", id).status, 202u);
  const auto status = wait_for_step(id, "failed");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(status["error"],
            "uv installer reported success but " + (home / ".local/bin/uv").string() + " still isn't runnable");
  EXPECT_TRUE(logged("uv not found \u2014 installing it now"));
}

}  // namespace
}  // namespace zv::mlx_provision
