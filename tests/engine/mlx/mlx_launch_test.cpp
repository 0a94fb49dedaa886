// The MLX launch's flags, environment rows, warm-up body and the owner-only pass over the caches.
#include "engine/mlx/mlx_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "engine/mlx/mlx_server_manager.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "log/log.hpp"
#include "platform/process_spawn.hpp"
#include "support/temp_dir.hpp"

namespace zv::engine::mlx {
namespace {

namespace fs = std::filesystem;
// Binary gibibyte, 1,073,741,824 bytes. The 64-bit type keeps products such as 100 * kGiB from
// overflowing.
constexpr std::uint64_t kGiB = 1ULL << 30;

// Each expected list is compared whole, so both the order of the flags and the absence of extra
// ones are checked.
TEST(MlxLaunchArgs, TuningFlagsOnlyForNonDefaults) {
  settings::MlxTuning t;
  // Zero KV bits means no quantization flag at all, not "--kv-bits 0".
  t.mlx_kv_bits = 0;
  EXPECT_TRUE(mlx_tuning_args(t).empty());
  t.mlx_kv_quant_scheme = "Uniform";
  EXPECT_EQ(mlx_tuning_args(t), (std::vector<std::string>{"--kv-quant-scheme", "Uniform"}));
  // The reset drops the scheme set above; otherwise --kv-quant-scheme would turn up in the next
  // expected list.
  t = {};
  // The setting is a floating-point value, yet a whole number has to reach the command line as
  // "4", without a decimal part.
  t.mlx_kv_bits = 4.0;
  t.mlx_kv_group_size = 64;
  t.mlx_quantized_kv_start = 5000;
  EXPECT_EQ(mlx_tuning_args(t),
            (std::vector<std::string>{"--kv-bits", "4", "--kv-group-size", "64", "--quantized-kv-start", "5000"}));
  const auto dflash = dflash_tuning_args(t);  // defaults: block 4, draft 4 bits
  EXPECT_EQ(dflash.args, (std::vector<std::string>{"--draft-quant", "w4:gs64"}));
  EXPECT_EQ(dflash.env, (EnvRows{{"ZORVANE_DFLASH_BLOCK_TOKENS", "4"}, {"ZORVANE_DFLASH_DRAFT_KEEP_BF16", "1"}}));
  // With both values zeroed nothing is left, so the KEEP_BF16 row is not sent on its own either.
  t.mlx_dflash_block_tokens = 0;
  t.mlx_dflash_draft_bits = 0;
  EXPECT_TRUE(dflash_tuning_args(t).args.empty());
  EXPECT_TRUE(dflash_tuning_args(t).env.empty());
}

// The share is a quarter of the given bytes in GiB, with a floor of 1 and a ceiling of 15. One
// byte under 4 GiB falls below the floor and gives no value, 10 GiB gives 2.5, 60 GiB reaches 15
// exactly, and 100 GiB would be 25 but is held at 15. The largest 64-bit input must end at the
// ceiling too, not wrap round.
TEST(MlxLaunchArgs, PrefixCacheShare) {
  EXPECT_EQ(apc_per_model_cap_env(4 * kGiB - 1), std::nullopt);
  EXPECT_EQ(apc_per_model_cap_env(4 * kGiB), "1");
  EXPECT_EQ(apc_per_model_cap_env(10 * kGiB), "2.5");
  EXPECT_EQ(apc_per_model_cap_env(60 * kGiB), "15");
  EXPECT_EQ(apc_per_model_cap_env(100 * kGiB), "15");
  EXPECT_EQ(apc_per_model_cap_env(~std::uint64_t{0}), "15");
}

TEST(MlxLaunchEnv, PlainRowsInOrder) {
  const auto& spec = *models::mlx_catalog::find_spec("prism-ml-ternary-bonsai-27b-mlx-2bit");
  testing::TempDir dir;
  // Keeps the row order and any duplicates, so the comparison below fails on a moved or repeated
  // row as well as on a missing one.
  auto names = [](const EnvRows& rows) {
    std::vector<std::string> out;
    for (const auto& [name, value] : rows) out.push_back(name);
    return out;
  };
  auto value = [](const EnvRows& rows, const std::string& name) {
    for (const auto& [n, v] : rows) {
      if (n == name) return v;
    }
    // A marker instead of an empty string, so that a missing row can't be mistaken for a row with
    // an empty value.
    return std::string("(absent)");
  };
  const auto base = dir.path / "python-env";
  // The third field is the memory figure in bytes that decides whether the disk cache rows appear;
  // the last is the user's disable value, varied further down.
  auto rows = plain_launch_env({spec, base, 60 * kGiB, std::nullopt, std::nullopt});
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"ZORVANE_MLX_MEMORY_LIMIT_BYTES", "APC_ENABLED", "MLX_VLM_TOKEN_QUEUE_TIMEOUT",
                                      "APC_DISK_PATH", "APC_DISK_MAX_GB", "APC_EXACT_CACHE_ENTRIES", "APC_NUM_BLOCKS",
                                      "APC_MAX_POOL_TENSORS", "APC_LAYER_MAJOR_MEMORY_MIN_TOKENS", "APC_DISK_WORKERS",
                                      "APC_DISK_HEADER_CACHE", "APC_DISK_MIN_FREE_RAM_GB"}));
  // This limit is not the 60 GiB passed in, which would read 64424509440.
  EXPECT_EQ(value(rows, "ZORVANE_MLX_MEMORY_LIMIT_BYTES"), "40000000000");
  // The cache directory lies beside python-env, not inside it.
  EXPECT_EQ(value(rows, "APC_DISK_PATH"), (dir.path / "apc-cache").string());
  EXPECT_EQ(value(rows, "APC_EXACT_CACHE_ENTRIES"), "8");  // no Metal answer
  EXPECT_EQ(value(rows, "APC_NUM_BLOCKS"), "12500");       // no weights to size the KV cache from
  // Only the exact text "1" turns the prefix cache off. Near misses such as "true" and "01" leave
  // it on, as does having no value.
  for (auto [disable, enabled] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"1", "0"}, {"true", "1"}, {"01", "1"}, {"", "1"}, {std::nullopt, "1"}}) {
    EXPECT_EQ(value(plain_launch_env({spec, base, 0, std::nullopt, disable}), "APC_ENABLED"), enabled);
  }
  // With a memory figure of 0 there is no share for the cache, and the disk path row is left out,
  // while 60 GiB above produced it.
  EXPECT_EQ(value(plain_launch_env({spec, base, 0, std::nullopt, std::nullopt}), "APC_DISK_PATH"), "(absent)");
}

TEST(MlxWarmUp, BodyIsByteExact) {
  // The whole text is compared, so key order and the lack of spaces count: keys are alphabetical
  // at both levels. One token is the least that still makes the model generate.
  EXPECT_EQ(warm_up_body("models/x"),
            R"({"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":"models/x","stream":false})");
}

TEST(MlxCachePermissions, OwnerOnlyAndSymlinksLeftAlone) {
  testing::TempDir dir;
  log::LogStore log;
  // Without an apc-cache directory the pass changes nothing, reports no error and writes no log
  // entry.
  EXPECT_EQ(harden_apc_cache_permissions(dir.path, log), 0u);
  EXPECT_TRUE(log.list().empty());
  fs::create_directories(dir.path / "apc-cache" / "ns");
  std::ofstream(dir.path / "apc-cache" / "ns" / "block.bin") << "x";
  std::ofstream(dir.path / "outside.txt") << "y";
  ::chmod((dir.path / "outside.txt").c_str(), 0644);
  // The link sits inside the cache but points outside it. A pass that followed links would change
  // the mode of a file that isn't its own.
  fs::create_symlink(dir.path / "outside.txt", dir.path / "apc-cache" / "link");
  ::chmod((dir.path / "apc-cache" / "ns" / "block.bin").c_str(), 0644);
  // The three are apc-cache itself, ns and block.bin; the link is not counted.
  EXPECT_EQ(harden_apc_cache_permissions(dir.path, log), 3u);
  struct stat st {};
  ::stat((dir.path / "apc-cache" / "ns" / "block.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((dir.path / "outside.txt").c_str(), &st);
  // Still the mode set above, which shows that the link's target was not touched.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A second pass finds nothing to change and says nothing.
  EXPECT_EQ(harden_apc_cache_permissions(dir.path, log), 0u);
  // One entry after three passes: only the pass that changed something logged.
  EXPECT_EQ(log.list().size(), 1u);
  EXPECT_EQ(log.list().front().summary,
            "Tightened 3 path(s) to owner-only across apc-cache. These hold prompt-derived state and user-generated "
            "media, and were world-readable on installs from before 2026-08-31.");
}

// Completeness is judged against the index's weight_map: with two shards named, one on disk is not
// enough. The one-byte files show that presence is checked here, not whether a shard can be read.
TEST(MlxModelFiles, ShardIndexMustBeComplete) {
  testing::TempDir dir;
  EXPECT_FALSE(weight_shards_complete(dir.path).ok());
  std::ofstream(dir.path / "model.safetensors.index.json")
      << R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})";
  std::ofstream(dir.path / "model-1.safetensors") << "x";
  EXPECT_FALSE(weight_shards_complete(dir.path).ok());
  std::ofstream(dir.path / "model-2.safetensors") << "x";
  EXPECT_TRUE(weight_shards_complete(dir.path).ok());
}

}  // namespace
}  // namespace zv::engine::mlx

namespace zv::engine::mlx {
namespace {

// A live child is put in the instance's slot, then two reapers go out of scope in turn. The
// disarmed one must leave the child tracked; the armed one must kill it and clear the slot from
// its destructor.
TEST(MlxAbandonedRestart, TheReaperKillsTheTrackedEngineUnlessDisarmed) {
  auto manager = std::make_shared<MlxServerManager>(MlxEngineOptions{});
  auto spawn_sleeper = [] {
    auto spawned = platform::spawn_process({.program = "/bin/sleep", .args = {"60"}, .env = {}});
    EXPECT_TRUE(spawned.ok());
    return std::move(spawned).value();
  };
  // Drives one coroutine to its end on a private io_context. Since io.run() returns only once the
  // work is done, get() does not block; it hands over the result or rethrows the exception.
  auto run = [](auto awaitable) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.run();
    return done.get();
  };
  auto instance = run(manager->get_or_create_instance("abandoned-model"));
  const auto kept = spawn_sleeper();
  ASSERT_TRUE(instance->child_slot()->store(kept.pid));
  {
    AbandonedMlxRestartReaper reaper(manager, "abandoned-model");
    reaper.disarm();
  }
  EXPECT_EQ(instance->child_slot()->pid(), kept.pid);
  { AbandonedMlxRestartReaper reaper(manager, "abandoned-model"); }
  // A slot value of 0 means that no child is tracked.
  EXPECT_EQ(instance->child_slot()->pid(), 0);
  int status = 0;
  // The sleeper is this process's child, so its exit status is still to be collected here.
  // WIFSIGNALED then tells a kill from sleep's normal exit.
  EXPECT_EQ(::waitpid(kept.pid, &status, 0), kept.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  ::close(kept.pidfd);
  manager->reap_tracked_pid_for_abandoned_restart("never-started");  // nothing to do
}

// The engine sees set-up as the provisioner records it: the step, the download progress, the verified version.
TEST(ProvisionedMlxSetup, AnswersFromTheProvisioner) {
  auto provisioner = std::make_shared<mlx_provision::MlxProvisioner>();
  bool finished = false;
  // The callback holds a reference to finished, so the later change to true is seen without
  // building a new setup.
  ProvisionedMlxSetup setup(provisioner, [&finished] { return finished; });
  const auto& spec = *models::mlx_catalog::find_spec("gemma-4-26b-a4b-qat-4bit");
  // Nothing is recorded for the model yet, which reads as "idle"; the path doesn't exist, so the
  // answer can't come from files.
  EXPECT_EQ(setup.status("/nowhere", spec).step, "idle");
  EXPECT_FALSE(setup.detection_finished());
  provisioner->set_step(spec.id, mlx_provision::ProvisionStep::downloading_model);
  provisioner->set_download_progress(spec.id, 5, 10);
  provisioner->set_installed_version(spec.id, "0.6.17");
  const auto view = setup.status("/nowhere", spec);
  EXPECT_EQ(view.step, "downloading_model");
  EXPECT_EQ(view.bytes_downloaded, 5u);
  EXPECT_EQ(view.bytes_total, 10u);
  EXPECT_EQ(view.installed_mlx_vlm_version, "0.6.17");
  finished = true;
  EXPECT_TRUE(setup.detection_finished());
}

}  // namespace
}  // namespace zv::engine::mlx
