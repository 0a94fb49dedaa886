// The whole MLX set-up road over HTTP with the real package manager: `uv` (from its pinned wheel, installed by
// the test set-up) builds each environment from a local package index on loopback that holds small wheels made
// here (a stand-in mlx-vlm with the sources the engine patch edits, and a hub client that fetches from the
// loopback model hub with resume); the weights come from that hub. Cancel, resume, repair and deletion follow.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <cstdlib>

#include "../models/manifest_fixtures.hpp"
#include "llama_provision/sha256.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "mlx_provision_fixture.hpp"
#include "models/catalog_index.hpp"
#include "support/hub_repo.hpp"
#include "support/wait_until.hpp"

namespace zv::mlx_provision {
namespace {

const fs::path kUv = "/usr/local/share/zorvane-mlx/uv-0.13.8/uv";
const std::string kRepo = "org/tiny-mlx";
const std::string kDrafterRepo = "org/tiny-mtp";
const std::string kShard1 = "model-00001-of-00002.safetensors";
const std::string kShard2 = "model-00002-of-00002.safetensors";

std::string sha256_hex(std::string_view bytes) {
  llama_provision::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

// A directory holding a python3.12 (uv builds every environment on 3.12 and never downloads one here).
std::optional<fs::path> python312_dir(const std::string& real_home) {
  std::vector<fs::path> candidates{"/usr/bin", "/usr/local/bin"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(real_home) / ".pyenv/versions", ec)) {
    if (entry.path().filename().string().starts_with("3.12")) candidates.push_back(entry.path() / "bin");
  }
  for (const auto& dir : candidates) {
    if (fs::exists(dir / "python3.12", ec)) return dir;
  }
  return std::nullopt;
}

class MlxSetUpE2E : public MlxProvisionGateway {
 protected:
  void SetUp() override {
    const std::string real_home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    const auto python = python312_dir(real_home);
    if (!fs::exists(kUv) || !python) GTEST_SKIP() << "needs uv (scripts/install-deps) and a python3.12";
    home_ = dir_.path / "home";
    fs::create_directories(home_ / ".local/bin");
    fs::copy_file(kUv, home_ / ".local/bin/uv");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home_.string()},
             {"UV_CACHE_DIR", (dir_.path / "uv-cache").string()},
             {"UV_PYTHON_DOWNLOADS", "never"},
             {"UV_NO_CONFIG", "1"},
             {"UV_DEFAULT_INDEX", hub.base_url() + "/simple"},
             {"HF_ENDPOINT", hub.base_url()},
             {"PATH", python->string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}}) {
      saved_env_.emplace_back(
          name, std::getenv(name.c_str()) ? std::optional<std::string>(std::getenv(name.c_str())) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    publish_packages();
    publish_model();
    auto entry = testing::mlx_entry(id_);
    entry["repo_id"] = kRepo;
    entry["size_bytes"] = model_bytes_;
    entry["drafter"] = {{"display_name", "Tiny MTP"},
                        {"repo_id", kDrafterRepo},
                        {"size_bytes", drafter_bytes_},
                        {"required_ram_bytes", drafter_bytes_},
                        {"storage", {{"own_directory", "tiny-mtp"}}},
                        {"risk_tier", "experimental"},
                        {"kind", "mlx_mtp"}};
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
    ASSERT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
    MlxProvisionOptions options;
    options.dflash = commit_dflash_repository();
    start_provisioning(std::move(options));
  }
  void TearDown() override {
    MlxProvisionGateway::TearDown();
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Packs a tree into a wheel and serves it with its index page.
  void publish(const std::string& project, const std::string& version, const fs::path& tree) {
    const auto wheels = dir_.path / "wheels";
    fs::create_directories(wheels);
    const auto script = fs::path(ZV_FIXTURES_DIR).parent_path() / "mlx_provision/packages/make_wheel.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' " + project + " " + version + " '" +
                                tree.string() + "' '" + wheels.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string stem = project;
    std::replace(stem.begin(), stem.end(), '-', '_');
    const std::string wheel = stem + "-" + version + "-py3-none-any.whl";
    const auto bytes = read_file(wheels / wheel);
    hub.put_file("/files/" + wheel, bytes);
    wheel_digests_[project] = sha256_hex(bytes);
    serve_index_page(project, wheel, wheel_digests_[project]);
  }

  // The project's page of the package index: one wheel with its digest.
  void serve_index_page(const std::string& project, const std::string& wheel, const std::string& sha256) {
    json::Value page = {
        {"meta", {{"api-version", "1.0"}}},
        {"name", project},
        {"files",
         json::Value::array(
             {{{"filename", wheel}, {"url", hub.base_url() + "/files/" + wheel}, {"hashes", {{"sha256", sha256}}}}})}};
    const std::string path = "/simple/" + project + "/";
    hub.put_file(path, json::dump(page), "");
    hub.set_content_type(path, "application/vnd.pypi.simple.v1+json");
  }

  // The stand-in dflash-mlx repository committed into a local git repository: its file URL and commit.
  DflashSource commit_dflash_repository() {
    const auto repo = dir_.path / "dflash-mlx";
    fs::copy(fs::path(ZV_FIXTURES_DIR).parent_path() / "mlx_provision/packages/dflash_mlx_repo", repo,
             fs::copy_options::recursive);
    const std::string git = "git -C '" + repo.string() + "' ";
    const std::string command = git + "init -q && " + git + "add -A && " + git +
                                "-c user.name=t -c user.email=t@localhost commit -qm stand-in && " + git +
                                "rev-parse HEAD > '" + (dir_.path / "dflash-commit").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string commit = read_file(dir_.path / "dflash-commit");
    while (!commit.empty() && commit.back() == '\n') commit.pop_back();
    return {"file://" + repo.string(), commit};
  }

  void publish_packages() {
    const auto trees = dir_.path / "trees";
    write_file(trees / "mlx_lm/mlx_lm/__init__.py", "");
    publish("mlx-lm", "0.30.0", trees / "mlx_lm");
    write_file(trees / "mlx/mlx/__init__.py", "");
    publish("mlx", "0.32.0", trees / "mlx");
    write_file(trees / "jinja2/jinja2/__init__.py", "");
    publish("jinja2", "3.1.6", trees / "jinja2");
    fs::create_directories(trees / "hub");
    fs::copy(fs::path(ZV_FIXTURES_DIR).parent_path() / "mlx_provision/packages/huggingface_hub",
             trees / "hub/huggingface_hub", fs::copy_options::recursive);
    publish("huggingface-hub", "1.26.0", trees / "hub");
    // The stand-in engine package: the installation check also imports the transformers helper it carries.
    write_fake_venv(dir_.path / "engine-sources", "0.6.17", false);
    fs::path site;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path / "engine-sources")) {
      if (e.path().filename() == "site-packages") site = e.path();
    }
    publish("mlx-vlm", "0.6.17", site);
  }

  std::uint64_t publish_repo(const std::string& repo, const std::map<std::string, std::string>& files) {
    return testing::publish_hub_repo(hub, repo, files);
  }

  void publish_model() {
    drafter_bytes_ = publish_repo(kDrafterRepo, {{"config.json", "{}"}, {"model.safetensors", std::string(1000, 'd')}});
    files_ = {{"config.json", R"({"num_key_value_heads":2,"head_dim":64,"num_hidden_layers":4})"},
              {"model.safetensors.index.json", R"({"weight_map":{"a":")" + kShard1 + R"(","b":")" + kShard2 + R"("}})"},
              {kShard1, std::string(300'000, 'a')},
              {kShard2, std::string(200'000, 'b')}};
    model_bytes_ = publish_repo(kRepo, files_);
  }

  const models::MlxModelSpec& spec() { return *models::mlx_catalog::find_spec(id_); }
  std::string shard_path(const std::string& name) { return "/" + kRepo + "/resolve/main/" + name; }

  std::string id_ = "zv-mlx-e2e";
  fs::path home_;
  testing::StandInHub hub;
  std::map<std::string, std::string> files_;
  std::uint64_t model_bytes_ = 0;
  std::uint64_t drafter_bytes_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::map<std::string, std::string> wheel_digests_;
};

TEST_F(MlxSetUpE2E, SetUpCancelResumeRepairAndDelete) {
  // A stalled shard holds the download until the user cancels it: the child is gone and the run says so. What the
  // hub client had written of the shard stays behind in its temporary file.
  hub.push_fault(shard_path(kShard2), {testing::HubFault::Kind::stall_after, 0, 100'000});
  ASSERT_EQ(call("POST", "/api/mlx/provision", id_).status, 202u);
  ASSERT_TRUE(hub.wait_for_stalls(1, 120'000)) << fmt::format("{}", fmt::join(summaries(), "\n"));
  const auto partial = model_dir(base(), spec()) / ".cache/huggingface/download" / (kShard2 + ".incomplete");
  ASSERT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return !ec && size > 0;
  }));
  auto status = status_of(id_);
  EXPECT_EQ(status["step"], "downloading_model");
  EXPECT_EQ(status["current_asset"], "model");
  EXPECT_EQ(call("POST", "/api/mlx/provision", id_).body, R"({"error":"Provisioning is already in progress"})");
  const pid_t child = tracked_download_pid(id_);
  ASSERT_GT(child, 0);
  auto cancelled = call("POST", "/api/mlx/provision/cancel", id_);
  EXPECT_EQ(cancelled.body, R"({"cancelled":true})");
  EXPECT_EQ(wait_for_step(id_, "failed")["error"], "Setup was cancelled.");
  EXPECT_EQ(tracked_download_pid(id_), 0);
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(child, 0) != 0; }));
  EXPECT_TRUE(wait_for_line("Provisioning failed: Setup was cancelled."));
  hub.release_stalls();

  // The next set-up rebuilds the environment, drops the hub client's unresumable temporary file and fetches only
  // what is not complete yet.
  ASSERT_EQ(call_once_let_go("POST", "/api/mlx/provision", id_).status, 202u);
  status = wait_for_step(id_, "done");
  EXPECT_TRUE(wait_for_line("Test GGUF is ready \u2014 environment provisioned and caching fix verified"));
  EXPECT_EQ(status["installed_mlx_vlm_version"], "0.6.17");
  EXPECT_EQ(status["venv_drift"], json::parse(R"({"drifted":false,"expected":"0.6.17","installed":"0.6.17"})").value());
  EXPECT_EQ(hub.requests_for(shard_path(kShard1)).size(), 1u);
  EXPECT_EQ(hub.requests_for(shard_path(kShard2)).size(), 2u);
  EXPECT_TRUE(
      logged("Cleaned up 0.0GB of stale, unresumable partial-download temp files left by a previous "
             "interrupted attempt"));
  const auto venv = venv_path(base(), spec());
  const auto weights = model_dir(base(), spec());
  EXPECT_EQ(read_file(weights / kShard2), files_[kShard2]);
  auto site = find_mlx_vlm_site_packages(venv);
  ASSERT_TRUE(site.ok()) << site.error();
  EXPECT_NE(read_file(*site / "mlx_vlm/generate/dispatch.py").find("Zorvane provisioning fix"), std::string::npos);
  EXPECT_TRUE(logged("Removing a previous partial/stale environment before provisioning fresh"));
  EXPECT_TRUE(
      logged("Resuming from a previous download \u2014 huggingface_hub verifies what's already there, not "
             "just its size"));
  EXPECT_TRUE(logged("Verified the fresh install imports cleanly and carries the caching fix"));
  EXPECT_FALSE(logged("uv not found \u2014 installing it now"));
  // The MTP drafter comes from its own repository into its own directory; it needs no dflash-mlx.
  const auto drafter = *drafter_dir(base(), *spec().drafter);
  EXPECT_EQ(read_file(drafter / "model.safetensors"), std::string(1000, 'd'));
  EXPECT_TRUE(logged("Downloading Test GGUF's mlx_mtp drafter (org/tiny-mtp, ~0.00GB)"));
  EXPECT_TRUE(logged("Downloaded Test GGUF's drafter (0.00GB) to " + drafter.string()));
  EXPECT_EQ(read_file(logs_dir(base()) / ("mlx_provision_dflash2_download_" + id_ + "_stderr.log")),
            "Fetching 2 files\n");
  for (const auto& line : summaries()) EXPECT_FALSE(line.starts_with("Also installing dflash-mlx")) << line;

  // A repair that fails leaves the environment in use untouched and its partial staging copy beside it.
  write_file(venv / "marker-of-the-old-env", "x");
  const std::string vlm_wheel = "mlx_vlm-0.6.17-py3-none-any.whl";
  serve_index_page("mlx-vlm", vlm_wheel, std::string(64, '0'));
  fs::remove_all(dir_.path / "uv-cache");  // so the package manager asks the index again
  ASSERT_EQ(call_once_let_go("POST", "/api/mlx/provision/repair", id_).status, 202u);
  const auto repair_error = wait_for_step(id_, "failed")["error"].get<std::string>();
  EXPECT_TRUE(repair_error.starts_with("uv pip install exited with exit status: ")) << repair_error;
  EXPECT_TRUE(wait_for_line("Repair failed, previous environment left intact: " + repair_error));
  EXPECT_TRUE(fs::exists(venv / "marker-of-the-old-env"));
  EXPECT_TRUE(fs::exists(repair_sibling_path(venv, "new")));
  serve_index_page("mlx-vlm", vlm_wheel, wheel_digests_["mlx-vlm"]);

  // The next repair swaps in a fresh environment and leaves no staging or old copy behind.
  ASSERT_EQ(call_once_let_go("POST", "/api/mlx/provision/repair", id_).status, 202u);
  ASSERT_TRUE(wait_for_line("Test GGUF rebuilt on mlx-vlm 0.6.17 \u2014 environment verified", 120s))
      << fmt::format("{}", fmt::join(summaries(), "\n"));
  EXPECT_EQ(status_of(id_)["step"], "done");
  EXPECT_FALSE(fs::exists(venv / "marker-of-the-old-env"));
  EXPECT_FALSE(fs::exists(repair_sibling_path(venv, "new")));
  EXPECT_FALSE(fs::exists(repair_sibling_path(venv, "old")));
  EXPECT_TRUE(fs::exists(venv / "bin/python"));

  EXPECT_EQ(call_once_let_go("DELETE", "/api/mlx/provision", id_).body, R"({"deleted":true})");
  EXPECT_FALSE(fs::exists(venv));
  EXPECT_FALSE(fs::exists(weights));
  EXPECT_FALSE(fs::exists(drafter));
  EXPECT_EQ(status_of(id_)["step"], "idle");
}

// A cut connection fails the run with the child's exit and its last words; a body that stops growing for more than
// 90 s (on the gateway's clock) is killed with the stall sentence; the next run completes from what is on disk.
TEST_F(MlxSetUpE2E, CutAndStalledDownloadsFailWithTheirSentencesAndTheNextRunCompletes) {
  hub.push_fault(shard_path(kShard2), {testing::HubFault::Kind::cut_after, 0, 50'000});
  ASSERT_EQ(call("POST", "/api/mlx/provision", id_).status, 202u);
  const auto cut = wait_for_step(id_, "failed")["error"].get<std::string>();
  EXPECT_TRUE(cut.starts_with("model download exited with exit status: 1: ")) << cut;

  hub.push_fault(shard_path(kShard2), {testing::HubFault::Kind::stall_after, 0, 100'000});
  ASSERT_EQ(call_once_let_go("POST", "/api/mlx/provision", id_).status, 202u);
  ASSERT_TRUE(hub.wait_for_stalls(1, 120'000));
  // Polls see the bytes on disk, then no growth for more than 90 s.
  ASSERT_TRUE(testing::wait_until([&] {
    clock_->advance(2s);
    return status_of(id_)["bytes_downloaded"] != nullptr && status_of(id_)["bytes_downloaded"] > 300'000;
  }));
  json::Value failed;
  ASSERT_TRUE(testing::wait_until([&] {
    clock_->advance(91s);
    failed = status_of(id_);
    return failed["step"] == "failed";
  }));
  EXPECT_EQ(failed["error"],
            "the download stalled \u2014 no progress for 90s (stuck at 0.0GB of 0.0GB). A dropped connection can do "
            "this with no clean error; try again.");
  EXPECT_EQ(tracked_download_pid(id_), 0);
  hub.release_stalls();

  ASSERT_EQ(call_once_let_go("POST", "/api/mlx/provision", id_).status, 202u);
  wait_for_step(id_, "done");
  EXPECT_EQ(read_file(model_dir(base(), spec()) / kShard2), files_[kShard2]);
}

// A package whose bytes do not match the digest the index gives for it is never installed.
TEST_F(MlxSetUpE2E, APackageThatDoesNotMatchItsIndexDigestFailsTheSetUp) {
  serve_index_page("mlx-vlm", "mlx_vlm-0.6.17-py3-none-any.whl", std::string(64, '0'));
  ASSERT_EQ(call("POST", "/api/mlx/provision", id_).status, 202u);
  const auto error = wait_for_step(id_, "failed")["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("uv pip install exited with exit status: ")) << error;
  EXPECT_FALSE(fs::exists(model_dir(base(), spec())));  // nothing downloaded or run after it
}

// A model with a DFlash2 drafter also gets dflash-mlx, built from its pinned commit of a git repository (a local
// one here) with what it needs from the index, and its drafter from the drafter's own repository.
TEST_F(MlxSetUpE2E, ADflash2ModelGetsDflashMlxFromItsPinnedCommit) {
  auto entry = testing::mlx_entry("zv-mlx-dflash");
  entry["repo_id"] = kRepo;
  entry["size_bytes"] = model_bytes_;
  entry["drafter"] = {{"display_name", "Tiny DFlash"},
                      {"repo_id", kDrafterRepo},
                      {"size_bytes", drafter_bytes_},
                      {"required_ram_bytes", drafter_bytes_},
                      {"storage", {{"own_directory", "tiny-dflash"}}},
                      {"risk_tier", "experimental"},
                      {"kind", "dflash2"}};
  std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
  ASSERT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u);
  const auto& dflash = *models::mlx_catalog::find_spec("zv-mlx-dflash");

  ASSERT_EQ(call("POST", "/api/mlx/provision", dflash.id).status, 202u);
  const auto status = wait_for_step(dflash.id, "done");
  EXPECT_EQ(status["installed_mlx_vlm_version"], "0.6.17") << fmt::format("{}", fmt::join(summaries(), "\n"));
  const std::string commit = read_file(dir_.path / "dflash-commit").substr(0, 12);
  EXPECT_TRUE(logged("Also installing dflash-mlx, pinned to commit " + commit + " (task #677)"));
  EXPECT_TRUE(venv_has_dflash_mlx(venv_path(base(), dflash)));
  const auto drafter = *drafter_dir(base(), *dflash.drafter);
  EXPECT_EQ(read_file(drafter / "model.safetensors"), std::string(1000, 'd'));
  EXPECT_EQ(dflash_prerequisites(base(), dflash), (DflashPrerequisites{DflashPrerequisites::Kind::Ready, drafter}));
}

}  // namespace
}  // namespace zv::mlx_provision
