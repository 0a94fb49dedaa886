/*
 * Takes a model from its files on disk to an engine process that has answered a request, for two
 * kinds of engine: the plain mlx_vlm server and the DFlash2 server. The builders at the top are
 * pure functions of tuning and catalog facts, and start_inner joins their rows to the command it
 * spawns. Its order matters: files are checked and scripts written before a process exists, and
 * once one does, each failure return kills and reaps it first. The key made for the launch goes to
 * the child's environment, the readiness probe, the warm-up and the metrics request.
 */
#include "engine/mlx/mlx_launch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <limits>

#include "async/blocking_pool.hpp"
#include "async/finished_within.hpp"
#include "context/app_ctx.hpp"
#include "disk/disk_usage.hpp"
#include "engine/engine_ownership.hpp"
#include "engine/loopback_http.hpp"
#include "engine/mlx/mlx_script_writers.hpp"
#include "engine/mlx/mlx_setup.hpp"
#include "llama_provision/disk_space.hpp"
#include "log/log.hpp"
#include "platform/machine_probe.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zv::engine::mlx {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
// One GiB in bytes, the unit of the cache-share arithmetic below.
constexpr std::uint64_t kCapGiB = 1ULL << 30;
}  // namespace

// A number at 0, or the scheme at "uniform", adds no flag and so leaves that choice to the engine.
// With all four at those values the result is empty.
std::vector<std::string> mlx_tuning_args(const settings::MlxTuning& t) {
  std::vector<std::string> args;
  if (t.mlx_kv_bits != 0) args.insert(args.end(), {"--kv-bits", util::display_f64(t.mlx_kv_bits)});
  if (t.mlx_kv_quant_scheme != "uniform") args.insert(args.end(), {"--kv-quant-scheme", t.mlx_kv_quant_scheme});
  if (t.mlx_kv_group_size != 0) args.insert(args.end(), {"--kv-group-size", std::to_string(t.mlx_kv_group_size)});
  if (t.mlx_quantized_kv_start != 0) {
    args.insert(args.end(), {"--quantized-kv-start", std::to_string(t.mlx_quantized_kv_start)});
  }
  return args;
}

DflashTuningArgs dflash_tuning_args(const settings::MlxTuning& t) {
  DflashTuningArgs out;
  if (t.mlx_dflash_block_tokens != 0) {
    out.env.emplace_back("ZORVANE_DFLASH_BLOCK_TOKENS", std::to_string(t.mlx_dflash_block_tokens));
  }
  // Draft bits set both halves of the result: 4 gives the flag value "w4:gs64" and one more
  // variable. start_inner takes the flags and dflash_launch_env the variables, so both must be
  // used for the setting to apply whole.
  if (t.mlx_dflash_draft_bits != 0) {
    out.args = {"--draft-quant", fmt::format("w{}:gs64", t.mlx_dflash_draft_bits)};
    out.env.emplace_back("ZORVANE_DFLASH_DRAFT_KEEP_BF16", "1");
  }
  return out;
}

std::optional<std::string> apc_per_model_cap_env(std::uint64_t cap_bytes) {
  std::uint64_t product = 0;
  // An overflowing product is pinned to the largest 64-bit value, which still ends at the 15 GiB
  // ceiling below instead of wrapping round to a small share.
  if (__builtin_mul_overflow(cap_bytes, 15, &product)) product = std::numeric_limits<std::uint64_t>::max();
  if (product < 60 * kCapGiB) return std::nullopt;
  // The share is 15/60 of the cap, a quarter, and at most 15 GiB. A 4 GiB cap gives a product of
  // 60 GiB and a share of 1; a 10 GiB cap gives 2.5; a 100 GiB cap would give 25 and is held at
  // 15. A 3 GiB cap has already returned none, since 45 is below 60.
  const std::uint64_t share = std::min(product / 60, 15 * kCapGiB);
  return util::display_f64(static_cast<double>(share) / static_cast<double>(kCapGiB));
}

std::optional<std::pair<std::string, std::string>> dflash_memory_limit_env(const models::MlxModelSpec& spec) {
  if (!spec.memory_limit_bytes) return std::nullopt;
  return std::pair<std::string, std::string>{"ZORVANE_MLX_MEMORY_LIMIT_BYTES",
                                             std::to_string(*spec.memory_limit_bytes)};
}

EnvRows plain_launch_env(const PlainEnvInputs& in) {
  EnvRows env;
  if (auto limit = dflash_memory_limit_env(in.spec)) env.push_back(std::move(*limit));
  // Only the exact text "1" turns the cache off; an unset variable or another value such as "true"
  // leaves it on.
  env.emplace_back("APC_ENABLED", in.apc_disable == std::optional<std::string>("1") ? "0" : "1");
  env.emplace_back("MLX_VLM_TOKEN_QUEUE_TIMEOUT", "0");
  // Disk path and size limit are set together or not at all, so a cap under 4 GiB passes neither.
  // The directory name is also in the list that harden_apc_cache_permissions walks; a rename has
  // to reach both.
  if (auto share = apc_per_model_cap_env(in.prefix_cache_cap)) {
    env.emplace_back("APC_DISK_PATH", (data_dir_of(in.base) / "apc-cache").string());
    env.emplace_back("APC_DISK_MAX_GB", std::move(*share));
  }
  env.emplace_back("APC_EXACT_CACHE_ENTRIES",
                   std::to_string(apc_exact_cache_entries_for(in.spec, in.base, in.metal_working_set)));
  env.emplace_back("APC_NUM_BLOCKS", std::to_string(apc_num_blocks_for(in.spec, in.base)));
  env.emplace_back("APC_MAX_POOL_TENSORS", "450000");
  env.emplace_back("APC_LAYER_MAJOR_MEMORY_MIN_TOKENS", "50000");
  env.emplace_back("APC_DISK_WORKERS", "2");
  env.emplace_back("APC_DISK_HEADER_CACHE", "16");
  env.emplace_back("APC_DISK_MIN_FREE_RAM_GB", "2.0");
  return env;
}

EnvRows dflash_launch_env(const models::MlxModelSpec& spec, const settings::MlxTuning& tuning) {
  EnvRows env;
  if (auto limit = dflash_memory_limit_env(spec)) env.push_back(std::move(*limit));
  env.emplace_back("DFLASH_VERIFY_MODE", "dflash");
  env.emplace_back("DFLASH_VERIFY_QMM", "1");
  env.emplace_back("DFLASH_VERIFY_VARIANT", "combo_ktmpl");
  // Only the variables are taken here; the flags of the same tuning are added to the command line
  // in start_inner.
  for (auto& row : dflash_tuning_args(tuning).env) env.push_back(std::move(row));
  return env;
}

std::string warm_up_body(std::string_view model) {
  // One token is enough, since the reply's text is not used: warm_up_engine looks at the status,
  // and at the body only to report a failure.
  json::Value body = {{"max_tokens", 1},
                      {"messages", json::Value::array({json::Value{{"content", "hi"}, {"role", "user"}}})},
                      {"model", std::string(model)},
                      {"stream", false}};
  return json::dump(body);
}

asio::awaitable<Status> warm_up_engine(std::string model, std::uint16_t port, std::string key,
                                       std::chrono::milliseconds timeout) {
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto posting = loopback_post_json(port, "/v1/chat/completions", warm_up_body(model), timeout, std::move(key));
  auto outcome = co_await std::move(posting);
  if (!outcome.reply) {
    // A time-out lets start_inner go on with the child, while another transport error makes it
    // kill the child.
    if (outcome.timed_out) co_return Status{};
    co_return fail(fmt::format("the engine did not answer its first request after passing /health: {}", outcome.error));
  }
  const unsigned status = outcome.reply->status;
  if (status >= 200 && status < 300) co_return Status{};
  // The body may hold bytes that are not UTF-8, so it is repaired first and then cut to 400
  // characters, which keeps the error text valid and short.
  const auto text = util::lossy_utf8(outcome.reply->body);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  co_return fail(fmt::format("the engine failed its first request (HTTP {} {}): {}", status, std::string_view(reason),
                             util::trim_ws(util::first_chars(text, 400))));
}

namespace {

// Sets the mode when it differs; true when it was changed.
bool tighten(const fs::path& path, mode_t mode) {
  struct stat st {};
  // The mask takes in the setuid, setgid and sticky bits, so a directory at 02700 still differs
  // from 0700. A path that cannot be read counts as unchanged, just like one that already has the
  // mode.
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) == mode) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

std::uint64_t harden_apc_cache_permissions(const fs::path& data_dir, log::LogStore& log) {
  static constexpr std::array<std::string_view, 5> kNames = {"apc-cache", "dflash-prefix-l2", "generated", "kv-slots",
                                                             "session-observations"};
  std::uint64_t changed = 0;
  std::vector<std::string> existing;
  for (auto name : kNames) {
    const auto root = data_dir / name;
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    existing.emplace_back(name);
    // An explicit stack replaces recursion, so the depth of the tree does not use up the call
    // stack. Directories get 0700, which keeps the search bit their owner needs, and other entries
    // get 0600.
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
      const auto dir = stack.back();
      stack.pop_back();
      if (tighten(dir, 0700)) ++changed;
      // A directory that cannot be opened gives an empty range here, so the walk goes on with the
      // rest of the stack.
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code type_ec;
        const auto status = entry.symlink_status(type_ec);
        // Links are left out because chmod follows them and would change a target that may lie
        // outside these directories. The type is read from the entry itself for the same reason.
        if (type_ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          stack.push_back(entry.path());
        } else if (tighten(entry.path(), 0600)) {
          ++changed;
        }
      }
    }
  }
  // A second run over the same unchanged tree finds the modes in place and logs nothing. The names
  // cover each directory that exists, whether or not something in it was changed.
  if (changed > 0) {
    std::string names;
    for (std::size_t i = 0; i < existing.size(); ++i) names += (i ? ", " : "") + existing[i];
    log.append({.category = log::LogCategory::MlxServer,
                .status = "info",
                .summary = fmt::format("Tightened {} path(s) to owner-only across {}. These hold prompt-derived state "
                                       "and user-generated media, and were world-readable on installs from before "
                                       "2026-08-31.",
                                       changed, names),
                .backend = "mlx"});
  }
  return changed;
}

// Connection failure, a status outside 200 to 299 and a body that is not JSON all come back as
// none, so a caller cannot tell them apart.
asio::awaitable<std::optional<json::Value>> fetch_dflash_metrics_json(std::uint16_t port, std::string key) {
  auto asking = loopback_get(port, "/metrics", std::chrono::seconds(5), std::move(key));
  auto reply = co_await std::move(asking);
  if (!reply || reply->status < 200 || reply->status >= 300) co_return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(parsed).value();
}

namespace {

asio::awaitable<void> check_shards_into(asio::any_io_executor pool, fs::path dir,
                                        std::shared_ptr<std::optional<Status>> verdict) {
  // The directory is copied into the job, so the work on the pool does not depend on a reference
  // into the waiting coroutine.
  auto check = [dir] { return weight_shards_complete(dir); };
  *verdict = co_await async::on_blocking_pool(pool, std::move(check));
}

// The shard check on the blocking pool, bounded at 5 s; the answer is the launch's failure text, if any.
asio::awaitable<std::optional<std::string>> check_shards(context::AppCtx& ctx, const models::MlxModelSpec& spec,
                                                         const fs::path& dir) {
  // The verdict has three states: empty while the check has not reported, then ok or failed. It is
  // shared because the time-bounded wait tells only whether the check ended, not what it found.
  auto verdict = std::make_shared<std::optional<Status>>();
  auto executor = co_await asio::this_coro::executor;
  auto checking = check_shards_into(ctx.blocking_executor, dir, verdict);
  // Running out of time and ending without a verdict give the same answer, so an unverified model
  // is not launched.
  if (!co_await async::finished_within(executor, std::move(checking), ctx.clock, std::chrono::seconds(5)) ||
      !*verdict) {
    co_return fmt::format(
        "couldn't verify {}'s downloaded files within 5s \u2014 the disk may be slow or "
        "disconnected. Try again in a moment.",
        spec.display_name);
  }
  if ((*verdict)->ok()) co_return std::nullopt;
  // The check's own error text is replaced by the bytes on disk against the catalog size, which
  // tells the user how far the download got.
  co_return fmt::format("Download incomplete \u2014 {} of {} on disk. Run Set up to finish it.",
                        llama_provision::human_bytes(disk::dir_size_and_count(dir).bytes),
                        llama_provision::human_bytes(spec.size_bytes));
}

struct Spawned {
  std::unique_ptr<DrainedChild> child;
  std::string key;
};

}  // namespace

// Returns a launch only after the engine has become healthy and the warm-up has passed or timed
// out. The caller provides the slot and the port; on success the child, the key and, for the plain
// engine, the witness pass to the caller in Launched.
asio::awaitable<Result<Launched>> start_inner(context::AppCtx& ctx, const LaunchTiming& timing, LaunchInputs in) {
  const auto& spec = in.spec;
  const auto dir = model_dir(in.base, spec);
  std::error_code ec;
  if (!fs::exists(dir, ec)) co_return fail(fmt::format("no model found at {} \u2014 run Set up first", dir.string()));
  if (auto refusal = co_await check_shards(ctx, spec, dir)) co_return fail(std::move(*refusal));
  const auto data_dir = data_dir_of(in.base);
  // Stays empty when the machine reports no Metal device; only the plain launch's environment uses
  // it.
  std::optional<std::uint64_t> working_set;
  if (auto metal = co_await ctx.services.machine->metal_device_info())
    working_set = metal->max_recommended_working_set_size;
  const auto python = venv_path(in.base, spec) / "bin" / "python";
  // This path is relative to the data directory, so the plain launch has to set that as its
  // working directory. The warm-up sends the same text as the model name.
  const auto model_argument = "models/" + spec.dir_name;
  const auto log_path = data_dir / "logs" / std::string(kStderrLogName);
  const bool dflash = in.intent.engages(DrafterKind::dflash2);

  SpawnCommand command;
  command.program = python;
  std::shared_ptr<EngagedWitness> witness;
  std::string_view kind_name;
  if (!dflash) {
    // The launcher and both patch files are written before each plain launch, and the first one
    // that fails ends the start while there is still no process to clean up.
    auto launcher = co_await write_launcher_async(ctx.blocking_executor, in.base);
    if (!launcher) co_return fail(launcher.error());
    auto qwen35 = co_await write_qwen35_patches_async(ctx.blocking_executor, in.base);
    if (!qwen35) co_return fail(qwen35.error());
    auto gemma4 = co_await write_gemma4_patches_async(ctx.blocking_executor, in.base);
    if (!gemma4) co_return fail(gemma4.error());
    command.working_dir = data_dir;
    command.args = {launcher->string(),
                    "--model",
                    model_argument,
                    "--port",
                    std::to_string(in.port),
                    "--host",
                    "127.0.0.1",
                    "--prefill-step-size",
                    std::to_string(spec.prefill_step_size)};
    if (in.intent.engages(DrafterKind::mlx_mtp))
      command.args.insert(command.args.end(), {"--draft-model", in.intent.path});
    for (auto& arg : mlx_tuning_args(in.tuning)) command.args.push_back(std::move(arg));
    // getenv gives null for an unset variable, and a string must not be built from null, so that
    // case becomes an empty optional.
    const char* disable = std::getenv("ZORVANE_MLX_APC_DISABLE");
    command.env = plain_launch_env({spec, in.base, in.prefix_cache_cap, working_set,
                                    disable ? std::optional<std::string>(disable) : std::nullopt});
    witness = std::make_shared<EngagedWitness>();
    kind_name = "model server";
  } else {
    // The drafter is checked before the scripts are written, so a missing one gives a message that
    // names the path and the set-up step.
    if (!fs::exists(in.intent.path, ec)) {
      co_return fail(fmt::format("no DFlash2 drafter found at {} for {} \u2014 run Set up first", in.intent.path,
                                 spec.display_name));
    }
    auto launcher = co_await write_dflash_launcher_async(ctx.blocking_executor, in.base);
    if (!launcher) co_return fail(launcher.error());
    auto patches = co_await write_dflash_patches_async(ctx.blocking_executor, in.base);
    if (!patches) co_return fail(patches.error());
    const auto l2 = data_dir / "dflash-prefix-l2";
    // New directories get a mode that depends on the umask, so the chmod after it narrows this one
    // to its owner without waiting for the next pass of harden_apc_cache_permissions.
    fs::create_directories(l2, ec);
    ::chmod(l2.c_str(), 0700);
    command.args = {launcher->string(),
                    "serve",
                    "--model",
                    dir.string(),
                    "--draft-model",
                    in.intent.path,
                    "--host",
                    "127.0.0.1",
                    "--port",
                    std::to_string(in.port),
                    "--copyspec-mode",
                    "auto",
                    "--cache-limit",
                    "auto",
                    "--wired-limit",
                    "auto",
                    "--prefill-step-size",
                    std::to_string(spec.prefill_step_size)};
    // The budget decides between two explicit choices: a directory with a byte limit, or a flag
    // that turns the disk cache off. Leaving out both would hand the decision to the engine's
    // default.
    if (in.dflash_budget) {
      command.args.insert(command.args.end(), {"--prefix-cache-l2-dir", l2.string(), "--prefix-cache-l2-max-bytes",
                                               std::to_string(*in.dflash_budget)});
    } else {
      command.args.push_back("--no-prefix-cache-l2");
    }
    for (auto& arg : dflash_tuning_args(in.tuning).args) command.args.push_back(std::move(arg));
    command.env = dflash_launch_env(spec, in.tuning);
    kind_name = "DFlash2 server";
  }
  // The engine answers only to this launch's key (except its health probe); the key is never on the command line.
  auto key = new_engine_key();
  command.env.emplace_back(std::string(kEngineKeyVariable), key);
  StderrLineObserver observer;
  // The observer owns a share of the witness, so lines can still be delivered after this coroutine
  // has ended. A DFlash2 launch has no witness and passes an empty observer.
  if (witness) observer = [witness](std::string_view line) { witness->observe(line); };
  auto spawned = spawn_recorded(command, log_path, *in.slot, std::move(observer));
  if (!spawned) {
    co_return fail(dflash ? fmt::format("failed to start dflash serve: {}", spawned.error())
                          : fmt::format("failed to start mlx_vlm.server: {}", spawned.error()));
  }
  auto child = std::move(spawned->child);
  // The new process is already running at this point although the slot did not take it, so it must
  // be stopped before the error goes out.
  if (!spawned->recorded) {
    co_await child->kill_and_reap(timing.stop_confirm_limit, ctx.clock);
    co_return fail("an earlier MLX engine process of this model is still alive and recorded \u2014 stop it first");
  }
  // Placed after the check above on purpose: in that case the slot still records the earlier
  // process and must not be let go here. From this line on, a return or an exception gives the
  // slot back until the guard is disarmed.
  SlotRelease release{in.slot};
  auto readiness = timing.readiness;
  // The caller's timing is copied and completed per launch. DFlash2 is probed at /v1/models, not
  // at a health path, so the probe carries the key.
  readiness.path = dflash ? "/v1/models" : "/health";
  readiness.bearer_key = key;
  auto healthy = co_await wait_until_healthy(*child, in.port, ctx.clock, readiness);
  if (!healthy) {
    co_await child->kill_and_reap(timing.stop_confirm_limit, ctx.clock);
    co_return fail(fmt::format("{} didn't become healthy: {}", kind_name, healthy.error()));
  }
  // Passing the probe does not prove that the model can generate, so one real request follows. The
  // key is copied because the metrics request and the result still need it.
  auto warmed = co_await warm_up_engine(model_argument, in.port, key, timing.warm_up_timeout);
  if (!warmed.ok()) {
    co_await child->kill_and_reap(timing.stop_confirm_limit, ctx.clock);
    co_return fail(fmt::format("{} came up but could not serve its first request: {}", kind_name, warmed.error()));
  }
  Launched launched;
  if (dflash) {
    // The metrics only add information: when they cannot be read, the field stays empty and the
    // load still counts as a success.
    if (auto metrics = co_await fetch_dflash_metrics_json(in.port, key)) {
      launched.metrics = dflash_metrics_readback_from_json(*metrics);
    }
  }
  // Ownership moves into the result here, so dropping the result before it is returned also drops
  // the child.
  launched.child = std::move(child);
  launched.witness = std::move(witness);
  launched.api_key = std::move(key);
  // A start dropped during the reads above ends here: the engine is killed and reaped with the launch, and its
  // slot let go.
  co_await async::throw_if_cancelled();
  // Disarmed only after the last point where the start can be cancelled; done earlier, a cancelled
  // start would leave its slot taken.
  release.armed = false;
  co_return launched;
}

}  // namespace zv::engine::mlx
