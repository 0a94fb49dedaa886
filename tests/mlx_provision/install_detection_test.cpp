#include "mlx_provision/install_detection.hpp"

#include <cstdlib>

#include "../models/manifest_fixtures.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "mlx_provision_fixture.hpp"
#include "models/catalog_index.hpp"
#include "support/stand_in_service.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_provision {
namespace {

// The declared size of each entry's weights in bytes, small enough for the tests to write out in
// full.
constexpr std::uint64_t kSize = 1'000'000;

// Fetched entries whose installations the test lays out before the gateway starts.
class DetectionGateway : public MlxProvisionGateway {
 protected:
  // Puts one entry into the process-wide catalog and returns the catalog's own spec. The test
  // holds these references across later calls, so it relies on entries staying where they are.
  const models::MlxModelSpec& add(const std::string& id) {
    auto entry = testing::mlx_entry(id);
    entry["size_bytes"] = kSize;
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
    EXPECT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
    return *models::mlx_catalog::find_spec(id);
  }
  // Works out the base directory from the data path, because the layout has to be written before
  // there is a running gateway to ask.
  fs::path base_before_start() { return python_env_base(dir_.path / "data"); }
  void lay_out(const models::MlxModelSpec& spec, const std::string& version, bool patched, std::uint64_t weights) {
    write_fake_venv(venv_path(base_before_start(), spec), version, patched);
    write_file(model_dir(base_before_start(), spec) / "model.safetensors", std::string(weights, 'w'));
  }
  // Idle is ambiguous: a model is idle before detection reaches it and also after a partial
  // install was found. It therefore counts as settled only once a log line mentions the id, while
  // done is enough by itself.
  json::Value settled(const std::string& id) {
    json::Value status;
    EXPECT_TRUE(testing::wait_until([&] {
      status = status_of(id);
      return status["step"] == "done" || (status["step"] == "idle" && logged_about(id));
    }));
    return status;
  }
  // The entries share the display name Test GGUF, so a line is matched by id instead. For a
  // partial install the id comes from the model path in the message.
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
  // The multiplication comes first, giving 890,000 bytes. Written as 89 / 100 * kSize, integer
  // division would make it 0.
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
  // An older runtime still ends at done. The difference is reported as drift and the environment
  // is left as it is.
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
  // An idle model still reports the bytes already present, here 890,000 of 1,000,000. Both round
  // to 0.0GB in the log line below.
  EXPECT_EQ(status["bytes_downloaded"], kSize * 89 / 100);
  EXPECT_EQ(status["bytes_total"], kSize);
  EXPECT_TRUE(logged("Found a partial install at " + model_dir(base(), partial).string() +
                     " (0.0GB of 0.0GB) \u2014 leaving status at idle so Set up can finish it"));

  // An absent install writes no line, so settled would wait until it timed out. The status is read
  // directly after the other models have settled.
  EXPECT_EQ(status_of(absent.id)["step"], "idle");
  EXPECT_FALSE(logged_about(absent.id));

  const auto blockers = readiness_blockers(absent, base());
  // With nothing on disk there are two blockers, and the missing weights come first.
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_TRUE(blockers[0].starts_with("the model weights aren't downloaded yet"));
  EXPECT_TRUE(readiness_blockers(sound, base()).size() == 1u);  // a fake install has no config.json
}

// Without uv, set-up downloads the installer, checks it and runs it from the file; a download that fails ends the
// step with the download's own error, and nothing is run.
class UvInstallerGateway : public MlxProvisionGateway {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // The gateway is shut down while HOME still names the empty directory, and the saved value is
    // put back afterwards.
    MlxProvisionGateway::TearDown();
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  // Starts a gateway with the given options and requests set-up. The 202 says just that the work
  // was accepted, so the result comes from waiting for the named step.
  json::Value set_up(MlxProvisionOptions options, const std::string& end_step) {
    start_provisioning(std::move(options));
    EXPECT_EQ(call("POST", "/api/mlx/provision", kId).status, 202u);
    return wait_for_step(kId, end_step);
  }
  std::string uv() const { return (home_ / ".local/bin/uv").string(); }

  static constexpr const char* kId = "qwen3-vl-2b-instruct-4bit";
  // Built from the base fixture's dir_, which is ready before this class's members are
  // initialised. No uv lies under it at first.
  const fs::path home_ = dir_.path / "empty-home";
  std::string saved_home_;
  testing::StandInService service_;
};

TEST_F(UvInstallerGateway, AFailedDownloadIsTheStepsError) {
  MlxProvisionOptions options;
  // Nothing is expected to listen on port 9, so the connection itself fails. The second half
  // covers a server that does answer, but with 404.
  options.uv_installer_url = "http://127.0.0.1:9/uv-installer.sh";
  const auto status = set_up(options, "failed");
  const std::string error = status["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("couldn't download the uv installer from http://127.0.0.1:9/uv-installer.sh: "))
      << error;
  EXPECT_EQ(error.find("reported success"), std::string::npos) << error;
  EXPECT_TRUE(logged("uv not found \u2014 installing it now"));
  EXPECT_TRUE(wait_for_line("Provisioning failed: " + error));

  options.uv_installer_url = service_.base_url() + "/missing.sh";
  // The options are handed over at start-up, so the running gateway is dropped before set_up
  // starts another with the new address.
  runtime_.reset();
  EXPECT_EQ(set_up(options, "failed")["error"], "couldn't download the uv installer from " + options.uv_installer_url +
                                                    ": the server answered 404 Not Found");
}

TEST_F(UvInstallerGateway, OnlyAnInstallerWithThePinnedDigestIsRun) {
  // The stand-in installer puts a uv in place that answers --version and fails everything else.
  const std::string script =
      "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n[ \"$1\" = --version ] && exit 0\\nexit 3\\n' "
      "> \"$HOME/.local/bin/uv\"\nchmod 700 \"$HOME/.local/bin/uv\"\n";
  // All three runs get this same script, and just the pinned digest changes between them. Whether
  // uv exists afterwards shows if the script was run.
  service_.reply("GET", "/install.sh", http::Response::text(200, script));
  MlxProvisionOptions options;
  options.uv_installer_url = service_.base_url() + "/install.sh";
  options.uv_installer_sha256 = "";
  auto status = set_up(options, "failed");
  EXPECT_EQ(status["error"], "the uv installer downloaded from " + options.uv_installer_url + " (sha256 " +
                                 llama_provision::sha256_hex(script) +
                                 ") can't be checked: this build pins no digest for it \u2014 refusing to run it; "
                                 "install uv yourself and set up again");
  EXPECT_FALSE(fs::exists(uv())) << "an installer that cannot be checked never runs";

  options.uv_installer_sha256 = std::string(64, '0');
  runtime_.reset();
  status = set_up(options, "failed");
  EXPECT_EQ(status["error"], "the uv installer downloaded from " + options.uv_installer_url +
                                 " doesn't match its pinned digest (expected sha256 " + std::string(64, '0') +
                                 ", got " + llama_provision::sha256_hex(script) + ") \u2014 refusing to run it");
  EXPECT_FALSE(fs::exists(uv())) << "a script that fails its check never runs";

  options.uv_installer_sha256 = llama_provision::sha256_hex(script);
  runtime_.reset();
  // Set-up is still expected to fail here: the uv put in place exits 0 for --version but 3 for
  // anything else. The error from uv venv thus proves that the installer ran and set-up moved on
  // to the next command.
  status = set_up(options, "failed");
  EXPECT_TRUE(fs::exists(uv())) << json::dump(status);
  EXPECT_EQ(status["error"], "uv venv exited with exit status: 3") << "set-up went on past the installed uv";
  // Looks through the data directory for a leftover script file, whose name would begin with
  // .uv-installer-.
  for (const auto& entry : fs::directory_iterator(dir_.path / "data")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".uv-installer-"))
        << "the script is removed after its run";
  }
}

}  // namespace
}  // namespace zv::mlx_provision
