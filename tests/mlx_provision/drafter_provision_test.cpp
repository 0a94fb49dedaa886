// A model's drafter made usable before an explicit load: its weights fetched from the loopback hub by the model's
// own environment, dflash-mlx installed by the package manager (a stand-in `uv`: the pinned git requirement cannot
// be served on loopback), the set-up status put back afterwards, and one Live Log line per outcome.
#include "mlx_provision/drafter_provision.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "log/log.hpp"
#include "mlx_provision/child_tracking.hpp"
#include "mlx_provision/dflash_install.hpp"
#include "mlx_provision_fixture.hpp"
#include "support/hub_repo.hpp"
#include "support/stand_in_uv.hpp"
#include "support/temp_dir.hpp"
#include "support/test_context.hpp"
#include "util/text.hpp"

namespace zv::mlx_provision {
namespace {

// Records its arguments; fails when "fail" lies beside it, else installs dflash_mlx and mlx_lm into the
// environment of the interpreter it was given.
constexpr std::string_view kUvBeforeInstall = R"PY(here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "args.json"), "w") as out:
    json.dump(args, out)
if os.path.exists(os.path.join(here, "fail")):
    sys.stderr.write("no matching distribution\n")
    sys.exit(1)
)PY";

// A catalog model whose drafter is declared as small as what the stand-in hub serves: the free-space check before
// a download then asks for kilobytes, not the real drafter's gigabytes this machine's disk may not have free.
models::MlxModelSpec with_small_drafter(std::string_view id) {
  auto spec = *models::mlx_catalog::find_spec(id);
  spec.drafter->size_bytes = 4096;
  return spec;
}
models::MlxModelSpec mtp_model() { return with_small_drafter("qwen3.6-35b-a3b-mxfp4"); }
models::MlxModelSpec dflash_model() { return with_small_drafter("qwen3.6-27b-4bit"); }

class DrafterProvision : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* name : {"HOME", "HF_ENDPOINT"}) {
      const char* value = std::getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (dir_.path / "home").string().c_str(), 1);
    ::setenv("HF_ENDPOINT", hub_.base_url().c_str(), 1);
    uv_ = dir_.path / "home/.local/bin/uv";
    write_file(uv_, testing::stand_in_uv_script(kUvBeforeInstall));
    fs::permissions(uv_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // A set-up model: its environment (with the hub client) and a "done" status.
  void set_up(const models::MlxModelSpec& spec) {
    const auto venv = venv_path(base_, spec);
    write_fake_venv(venv, "0.6.17", true);
    for (const auto& site : fs::recursive_directory_iterator(venv / "lib")) {
      if (site.path().filename() != "site-packages") continue;
      fs::copy(fs::path(ZV_FIXTURES_DIR).parent_path() / "mlx_provision/packages/huggingface_hub",
               site.path() / "huggingface_hub", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      break;
    }
    provisioner_->set_step(spec.id, ProvisionStep::done);
    provisioner_->set_installed_version(spec.id, "0.6.17");
  }

  void publish(const std::string& repo, const std::map<std::string, std::string>& files) {
    (void)testing::publish_hub_repo(hub_, repo, files);
  }

  Status ensure(const models::MlxModelSpec& spec) {
    DownloadServices services{
        .provisioner = provisioner_, .log = ctx_->log, .clock = ctx_->clock, .blocking_pool = ctx_->blocking_executor};
    return testing::run_to_end(ensure_drafter_provisioned(std::move(services), base_, spec));
  }

  // Newest first.
  std::vector<std::string> summaries(std::string_view status) {
    std::vector<std::string> out;
    for (const auto& e : testing::log_with(*ctx_, "mlx_provision")) {
      if (e.status == status) out.push_back(e.summary);
    }
    return out;
  }

  testing::TempDir dir_;
  testing::StandInHub hub_;
  std::shared_ptr<context::AppCtx> ctx_ = testing::make_test_ctx(dir_.path, system_clock());
  std::shared_ptr<MlxProvisioner> provisioner_ = std::make_shared<MlxProvisioner>();
  fs::path base_ = dir_.path / "python-env";
  fs::path uv_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(DrafterProvision, AMissingMtpDrafterIsFetchedOnceAndTheSetUpStatusComesBack) {
  const auto& spec = mtp_model();
  set_up(spec);
  publish(spec.drafter->repo_id, {{"config.json", "{}"}, {"model.safetensors", std::string(2000, 'd')}});

  ASSERT_TRUE(provisioner_->try_start(spec.id));  // a set-up or repair holds the model: nothing happens
  EXPECT_TRUE(ensure(spec));
  EXPECT_TRUE(hub_.requests().empty());
  provisioner_->finish(spec.id);

  ASSERT_TRUE(ensure(spec)) << fmt::format("{}", fmt::join(summaries("warn"), "\n"));
  const auto dir = *drafter_dir(base_, spec);
  EXPECT_EQ(read_file(dir / "model.safetensors"), std::string(2000, 'd'));
  EXPECT_EQ(summaries("ok").front(),
            fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads", spec.display_name,
                        spec.drafter->repo_id));
  const auto status = provisioner_->status(spec.id);
  EXPECT_EQ(status.step, ProvisionStep::done);
  EXPECT_EQ(status.installed_mlx_vlm_version, "0.6.17");
  EXPECT_TRUE(provisioner_->try_start(spec.id));  // the claim was released
  provisioner_->finish(spec.id);

  const auto requests = hub_.requests().size();
  const auto lines = ctx_->log->list().size();
  EXPECT_TRUE(ensure(spec));  // complete now: nothing to do
  EXPECT_EQ(hub_.requests().size(), requests);
  EXPECT_EQ(ctx_->log->list().size(), lines);
}

TEST_F(DrafterProvision, ADflashDrafterGetsDflashMlxInstalledIntoTheModelsEnvironment) {
  const auto& spec = dflash_model();
  set_up(spec);
  const auto dir = *drafter_dir(base_, spec);
  write_file(dir / "config.json", "{}");
  write_file(dir / "model.safetensors", "weights");
  const auto venv = venv_path(base_, spec);

  ASSERT_TRUE(ensure(spec)) << fmt::format("{}", fmt::join(summaries("warn"), "\n"));
  EXPECT_TRUE(hub_.requests().empty());  // the weights were already complete
  EXPECT_TRUE(venv_has_dflash_mlx(venv));
  const auto args = json::parse(read_file(uv_.parent_path() / "args.json")).value().get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"pip", "install", "--python", (venv / "bin/python").string()}));
  EXPECT_TRUE(args.back().starts_with("dflash-mlx @ git+"));
  EXPECT_EQ(summaries("ok").front(),
            fmt::format("{}'s drafter is ready ({}) \u2014 used the next time this model loads", spec.display_name,
                        spec.drafter->repo_id));
}

TEST_F(DrafterProvision, AFailedStepIsOneWarningAndLeavesTheStatusAsItWas) {
  struct Case {
    const char* name;
    bool dflash;
    std::map<std::string, std::string> repo;  // the drafter repository on the hub
    std::string error;                        // what the warning quotes
  };
  const std::vector<Case> cases{
      {"hub refuses", false, {}, "drafter download exited with exit status: 1"},  // nothing published yet
      {"no config", false, {{"model.safetensors", "w"}}, "the drafter download finished without its config.json"},
      {"missing shard",
       false,
       {{"config.json", "{}"},
        {"model.safetensors.index.json", R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
                                         R"("b":"model-00002-of-00002.safetensors"}})"},
        {"model-00001-of-00002.safetensors", "w"}},
       "the drafter download finished but its weights are incomplete ("},
      {"install fails",
       true,
       {{"config.json", "{}"}, {"model.safetensors", "w"}},
       "uv pip install dflash-mlx exited with exit status: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& spec = c.dflash ? dflash_model() : mtp_model();
    fs::remove_all(base_.parent_path() / "models");
    set_up(spec);
    if (!c.repo.empty()) publish(spec.drafter->repo_id, c.repo);
    if (c.dflash) write_file(uv_.parent_path() / "fail", "");
    const auto warnings = summaries("warn").size();
    const auto outcome = ensure(spec);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    ASSERT_EQ(summaries("warn").size(), warnings + 1);
    // The Live Log keeps the line, cut to its size around the middle when the error is long.
    EXPECT_EQ(summaries("warn").front(),
              util::ends_within_bytes(
                  fmt::format("Couldn't download {}'s drafter ({}) \u2014 loading without it; the next explicit Load "
                              "retries",
                              spec.display_name, outcome.error()),
                  log::kMaxSummaryBytes));
    EXPECT_EQ(provisioner_->status(spec.id).step, ProvisionStep::done);
  }
}

// A stop ends the download of a Load's drafter step only once that Load has been called off, that is, only when the
// Load was sent before the stop; it waits until the step has let the model go. The step then writes no warning.
TEST_F(DrafterProvision, AStopEndsTheDownloadOnlyOfALoadItCalledOff) {
  const auto& spec = mtp_model();
  set_up(spec);
  const std::string repo = spec.drafter->repo_id;
  publish(repo, {{"config.json", "{}"}, {"model.safetensors", std::string(200'000, 'd')}});
  hub_.push_fault("/" + repo + "/resolve/main/model.safetensors",
                  {.kind = testing::HubFault::Kind::stall_after, .bytes = 1000});
  auto steps = std::make_shared<DrafterSteps>();
  std::atomic<bool> called_off{false};
  DownloadServices services{
      .provisioner = provisioner_, .log = ctx_->log, .clock = ctx_->clock, .blocking_pool = ctx_->blocking_executor};
  auto ensuring = std::async(std::launch::async, [&] {
    DrafterStepLoad load{.steps = steps, .called_off = [&] { return called_off.load(); }};
    return testing::run_to_end(ensure_drafter_provisioned(services, base_, spec, std::move(load)));
  });
  ASSERT_TRUE(hub_.wait_for_stalls(1, 30'000)) << fmt::format("{}", fmt::join(summaries("warn"), "\n"));
  const pid_t child = tracked_download_pid(spec.id);
  ASSERT_NE(child, 0);
  const auto end = [&] { return testing::run_to_end(steps->end_called_off(spec.id, ctx_->clock, 30s)); };

  EXPECT_EQ(end(), engine::LoadSetupStop::none);
  EXPECT_EQ(tracked_download_pid(spec.id), child);
  called_off = true;
  EXPECT_EQ(end(), engine::LoadSetupStop::ended);
  EXPECT_EQ(tracked_download_pid(spec.id), 0);
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_TRUE(provisioner_->try_start(spec.id));  // let go before the stop's wait ended
  provisioner_->finish(spec.id);
  EXPECT_EQ(provisioner_->status(spec.id).step, ProvisionStep::done);
  EXPECT_FALSE(ensuring.get());
  EXPECT_TRUE(summaries("warn").empty()) << fmt::format("{}", fmt::join(summaries("warn"), "\n"));
  EXPECT_EQ(end(), engine::LoadSetupStop::none);  // nothing left to end
}

}  // namespace
}  // namespace zv::mlx_provision
