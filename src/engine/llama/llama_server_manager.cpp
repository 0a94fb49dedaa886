/*
 * Starts, stops and reports on local llama-server processes, one instance per model id. A start
 * passes the capability and file checks, sizes the host prompt cache to free memory, spawns the
 * engine, waits for its health and reads its real context size before the instance is marked
 * running. Stops and port moves go through the shared instance table. Status reads first look for
 * a process that exited on its own. Blocking or slow steps are awaited, so a start can be dropped
 * midway, and the guards and cancellation checks keep the process, slot and status consistent.
 */
#include "engine/llama/llama_server_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "async/blocking_pool.hpp"
#include "async/finished_within.hpp"
#include "capability/llama_binary_probe.hpp"
#include "context/app_ctx.hpp"
#include "engine/child_registry.hpp"
#include "engine/engine_ownership.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_props.hpp"
#include "engine/llama/slot_files.hpp"
#include "engine/loopback_http.hpp"
#include "engine/ports.hpp"
#include "gguf/gguf_introspect.hpp"
#include "log/log.hpp"
#include "models/catalog_index.hpp"
#include "platform/machine_probe.hpp"
#include "residency/reload_cost.hpp"
#include "settings/engine_facts.hpp"
#include "state/app_state.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace zv::engine::llama {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

namespace {

constexpr auto kCategory = log::LogCategory::LlamaServer;
// Both the status read and the model listing hand over this text, so the wording is the same
// whichever notices the exit first.
constexpr std::string_view kUnexpectedStop =
    "the local RIZE Viraro stopped unexpectedly (the process exited on its own) \u2014 check `journalctl -k` for a "
    "real crash (e.g. out of memory), then try Load again";

void log_line(context::AppCtx& ctx, std::string_view status, std::string text) {
  ctx.log->push(kCategory, status, std::move(text));
}

// Every text has a placeholder for the model id first; the two kill_unconfirmed texts carry a
// second one for a number of seconds. Keep their number and order when rewording.
constexpr StopTexts kStopTexts{
    .never_started = "Stop requested for '{}' but it was never started \u2014 nothing to do",
    .stopped = "Local RIZE Viraro for '{}' stopped",
    .kill_unconfirmed =
        "Local RIZE Viraro for '{}' was sent SIGKILL but its exit wasn't confirmed within {}s \u2014 "
        "Zorvane is still counting its RAM as claimed until this is resolved. Check a system "
        "monitor, `ps` or `top`; if the process is genuinely gone, a gateway restart will clear this.",
    .adopted_stopped =
        "Adopted local RIZE Viraro process for '{}' stopped (by tracked PID \u2014 this gateway "
        "process didn't spawn it itself)",
    .adopted_kill_unconfirmed =
        "Adopted local RIZE Viraro process for '{}' was sent SIGKILL but its exit wasn't confirmed "
        "within {}s \u2014 Zorvane is still counting its RAM as claimed until this is resolved. Check "
        "a system monitor, `ps` or `top`; if the process is genuinely gone, a gateway restart will clear this.",
    .nothing_running = "Stop requested for '{}' but nothing was running",
};

void log_stop_step(context::AppCtx& ctx, StopStep step, const std::string& model_id) {
  auto line = stop_step_line(step, kStopTexts, model_id);
  log_line(ctx, line.status, std::move(line.text));
}

// Gives none on overflow and leaves the fallback to the caller: model_requirement returns its base
// figure, while the resident-set reading and the cache sizing use the largest 64-bit value.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The catalog's RAM figure is taken to include the KV memory of the native context, so an override
// swaps that share for its own. With a base of 1,000 MB, 1,000 bytes per token and a native
// context of 100,000, an override of 20,000 gives 1,000 - 100 + 20 = 920 MB. A drafter's size is
// added to the base first.
std::uint64_t model_requirement(const models::LlamaModelSpec& spec, std::optional<std::uint64_t> context_override) {
  std::uint64_t base = spec.required_ram_bytes;
  if (spec.drafter) base = util::saturating_add(base, spec.drafter->size_bytes);
  if (!context_override || !spec.kv_bytes_per_token) return base;
  auto native = checked_mul(*spec.kv_bytes_per_token, spec.context_length);
  auto wanted = checked_mul(*spec.kv_bytes_per_token, *context_override);
  // A native share larger than the base would wrap the unsigned subtraction below, so the base is
  // returned unchanged, as it is when either product overflows.
  if (!native || !wanted || *native > base) return base;
  const auto reduced = base - *native;
  if (reduced > std::numeric_limits<std::uint64_t>::max() - *wanted) return base;
  return reduced + *wanted;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ files

fs::path managed_engine_binary_path(const fs::path& data_dir, const models::LlamaEngineBuild& build) {
  return data_dir / "llama-engine" / build.tag / ("llama-" + build.tag) / "llama-server";
}

// The error_code overloads make a filesystem failure count as a missing file instead of throwing.
// The mmproj matters only for a spec that declares vision and has a path for one.
bool model_files_present(const fs::path& data_dir, const models::LlamaModelSpec& spec) {
  std::error_code ec;
  if (!fs::is_regular_file(models::llama_catalog::model_path(data_dir, spec), ec)) return false;
  if (spec.vision) {
    auto mmproj = mmproj_path(data_dir, spec);
    if (mmproj && !fs::is_regular_file(*mmproj, ec)) return false;
  }
  return true;
}

// Takes a KiB count with optional surrounding whitespace and one leading plus, and returns bytes:
// " 2048 " gives 2,097,152. Anything else in the text gives none, and a product too large for 64
// bits is capped at the maximum.
std::optional<std::uint64_t> parse_rss_kib(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kib);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return checked_mul(kib, 1024).value_or(std::numeric_limits<std::uint64_t>::max());
}

// None also covers a process that has already gone: the file can't be opened, so the loop doesn't
// run. A process without a resident-set line, such as a zombie, ends the same way.
std::optional<std::uint64_t> read_process_rss_bytes(pid_t pid) {
  // The resident set of "/proc/<pid>/status", in KiB like `ps -o rss=`.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    // Six is the length of "VmRSS:". From "VmRSS:   2048 kB" this leaves the padded number, which
    // parse_rss_kib trims.
    auto value = std::string_view(line).substr(6);
    if (auto kb = value.find("kB"); kb != std::string_view::npos) value = value.substr(0, kb);
    return parse_rss_kib(value);
  }
  return std::nullopt;
}

// ------------------------------------------------------------------------------------------------ manager

LlamaServerManager::LlamaServerManager(LlamaEngineOptions options) : options_(std::move(options)) {
  // The clock has to be settled first, because the default binary probe below is built with it.
  if (!options_.clock) options_.clock = system_clock();
  if (!options_.neighbours) options_.neighbours = std::make_shared<NoLlamaNeighbours>();
  setup_ = options_.setup ? options_.setup : std::make_shared<NoLlamaSetup>();
  if (options_.binary_search_dirs.empty()) options_.binary_search_dirs = default_binary_search_dirs();
  if (!options_.binary_probe) options_.binary_probe = std::make_shared<capability::LlamaBinaryProbe>(options_.clock);
  ensure_exit_safety_net_registered();
}

// Null puts NoLlamaSetup back, so setup() has an object to return at any time. A launch holds its
// own shared pointer, so replacing the setup here doesn't destroy the one a running installation
// is using.
void LlamaServerManager::attach_setup(std::shared_ptr<LlamaSetup> setup) {
  std::lock_guard lock(setup_mutex_);
  setup_ = setup ? std::move(setup) : std::make_shared<NoLlamaSetup>();
}

std::shared_ptr<LlamaSetup> LlamaServerManager::setup() const {
  std::lock_guard lock(setup_mutex_);
  return setup_;
}

// Creating an instance and moving one to another port take the same start lock and port block, so
// both choose ports under one lock.
asio::awaitable<std::shared_ptr<LlamaInstance>> LlamaServerManager::get_or_create_instance(
    const std::string& model_id) {
  co_return co_await instances_.get_or_create(model_id, start_lock_, options_.port_block_start, "llama_server",
                                              options_.clock);
}

asio::awaitable<void> LlamaServerManager::reallocate_port_if_taken(context::AppCtx& ctx,
                                                                   const models::LlamaModelSpec& spec,
                                                                   const std::shared_ptr<LlamaInstance>& instance) {
  const auto move = co_await instances_.reallocate_port_if_taken(instance, start_lock_, options_.port_block_start);
  // No move means there is nothing to report. start tests the port again itself just before it
  // launches.
  if (!move) co_return;
  log_line(ctx, "info",
           fmt::format("Port {}, previously used for {}, is now held by another process \u2014 this model moved to "
                       "port {} and is starting normally. Before 2026-08-31 this was a dead end that needed a "
                       "Zorvane restart.",
                       move->from, spec.display_name, move->to));
}

namespace {

// What a successful launch hands back to the start.
struct LaunchedServer {
  std::unique_ptr<DrainedChild> process;
  std::string api_key;
  std::uint64_t real_n_ctx_per_slot = 0;
  // Stays empty when the launch had no mmproj file, whatever the engine reports.
  std::optional<bool> vision;
  ActiveTuning tuning;
  bool engine_installed_now = false;  // the binary came from installing the build for this start
};

// A failed connection, a status outside 200 to 299 and a body that isn't JSON all become none; the
// caller decides whether that is fatal. The key is required because the engine is launched with
// it.
asio::awaitable<std::optional<json::Value>> fetch_real_props(std::uint16_t port, const std::string& key) {
  auto reply = co_await loopback_get(port, "/props", std::chrono::seconds(10), key);
  if (!reply || reply->status < 200 || reply->status >= 300) co_return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(parsed).value();
}

struct LaunchInputs {
  // Held by reference, so the spec must outlive the launch. start awaits the launch directly,
  // which keeps its own reference valid throughout.
  const models::LlamaModelSpec& spec;
  LaunchFiles files;
  settings::LlamaTuning tuning;
  std::uint16_t port;
  std::optional<std::uint64_t> context_override;
  std::shared_ptr<ChildSlot> slot;
  std::shared_ptr<LlamaSetup> setup;
};

}  // namespace

// The model file's header, read when the catalog declares something to hold it against: a fetched entry's GGUF
// architecture, or the catalog row's dense/MoE class. A different architecture refuses the start (the answer is the
// refusal): the engine would only fail later with a vaguer error. A header that cannot be read, or a dense/MoE
// disagreement, is logged and the engine gets to decide.
asio::awaitable<std::optional<std::string>> cross_check_gguf_header(context::AppCtx& ctx,
                                                                    const models::LlamaModelSpec& spec,
                                                                    const fs::path& model_file) {
  const auto entry = models::get(spec.id);
  const std::string declared(entry ? util::trim_ascii_ws(entry->gguf_architecture) : std::string_view{});
  // With neither an architecture nor a dense/MoE class to compare, the file isn't opened at all.
  if (declared.empty() && !spec.architecture) co_return std::nullopt;
  const auto began = ctx.clock->now_monotonic();
  // The path is copied in because the read runs on another thread. Exceptions become an error
  // result, so a parser that throws leads to the same warning and continued start as an unreadable
  // header.
  auto read = [model_file]() -> Result<gguf::GgufModelInfo> {
    try {
      return gguf::introspect_gguf(model_file);
    } catch (const std::exception& e) {
      return fail(fmt::format("GGUF introspection task panicked: {}", e.what()));
    }
  };
  auto info = co_await async::on_blocking_pool(ctx.blocking_executor, std::move(read));
  const std::chrono::duration<double, std::milli> took = ctx.clock->now_monotonic() - began;
  log_line(ctx, "info", fmt::format("GGUF introspection for {} took {:.1f}ms", model_file.string(), took.count()));
  if (!info) {
    log_line(ctx, "warn",
             fmt::format("couldn't read the GGUF header at {} to cross-check its declared architecture ({}) \u2014 "
                         "starting anyway and letting the engine decide",
                         model_file.string(), info.error()));
    co_return std::nullopt;
  }
  if (!declared.empty() && !models::llama_catalog::manifest_gguf_architecture_matches(declared, info->architecture)) {
    co_return fmt::format(
        "this model's catalog entry declares GGUF architecture '{}' but the real file at {} is '{}' \u2014 refusing "
        "to start rather than letting the engine fail with a confusing 'unknown model architecture' error. The entry "
        "is wrong, not the engine. (Note the GGUF architecture is not the Hugging Face model_type: e.g. a config "
        "saying 'qwen4_exp' is 'qwen4exp' in the GGUF.)",
        declared, model_file.string(), info->architecture);
  }
  if (spec.architecture) {
    const models::llama_catalog::GgufExpertCounts counts{info->expert_count, info->expert_used_count};
    if (auto mismatch = models::llama_catalog::dense_moe_classification_mismatch(*spec.architecture, counts)) {
      log_line(ctx, "error",
               fmt::format("{} (real file: {}) \u2014 starting anyway, this is a catalog data-accuracy defect, not "
                           "something that stops the engine loading the file",
                           *mismatch, model_file.string()));
    }
  }
  co_return std::nullopt;
}

namespace {

// Streaming a mixture-of-experts model's experts from disk is not in upstream llama.cpp: only builds that list
// "--moe-stream" in their help know it. A help that cannot be read counts as not listing it.
asio::awaitable<bool> knows_moe_stream(capability::LlamaBinaryProbe& probe, fs::path binary) {
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto asking = probe.help_text(std::move(binary));
  const auto help = co_await std::move(asking);
  co_return help && help->find("--moe-stream") != std::string::npos;
}

// Performs the launch in order: slot directory, arguments, binary (installed if none is found),
// spawn, health, /props. Once the child exists, each error return kills and reaps it first, so a
// failed launch leaves no engine holding the port or memory. The caller receives the process only
// after a last cancellation check. Status isn't touched here; start turns the result into the
// instance's state.
asio::awaitable<Result<LaunchedServer>> start_inner(context::AppCtx& ctx, const LlamaEngineOptions& options,
                                                    LaunchInputs in) {
  // Stays empty when slot saving is off or its directory can't be prepared, and the load goes on
  // without it. The command line, the reported flags and the timeout text all use this variable,
  // so they agree.
  std::optional<fs::path> slot_dir;
  if (in.tuning.llama_slot_save) {
    auto prepared = prepare_slot_save_dir(ctx.app_data_dir);
    if (!prepared) {
      log_line(ctx, "warn",
               fmt::format("KV-slot saving is switched on but its cache directory couldn't be prepared, so it was "
                           "NOT enabled for this load: {}",
                           prepared.error()));
    } else {
      slot_dir = prepared->dir;
      const auto& r = prepared->report;
      if (r.files_removed > 0) {
        log_line(ctx, "info",
                 fmt::format("Reclaimed {} KV-slot cache file(s) ({:.1f} GB) before starting \u2014 {} file(s) kept "
                             "({:.1f} GB)",
                             r.files_removed, static_cast<double>(r.bytes_removed) / 1e9, r.files_kept,
                             static_cast<double>(r.bytes_kept) / 1e9));
      }
    }
  }
  auto args = llama_server_args(in.spec, in.files, in.tuning, slot_dir, in.port, in.context_override, std::nullopt);
  // The spec must carry an engine build by this point; it is dereferenced without a test here and
  // in load_requirement.
  const auto& build = *in.spec.engine_build;
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto resolving = resolve_llama_server_binary(ctx.app_data_dir, build, options);
  auto binary = co_await std::move(resolving);
  bool engine_installed_now = false;
  if (!binary) {
    // The transfer on the blocking pool sees a dropped start only through the flag.
    auto stop_install = std::make_shared<std::atomic<bool>>(false);
    auto installing = async::raising_on_cancel(in.setup->install_engine(ctx, build, stop_install), stop_install);
    auto installed = co_await std::move(installing);
    if (!installed) co_return fail(installed.error());
    binary = std::move(installed).value();
    engine_installed_now = true;
  }
  // Only the path is compared. A different one earns a warning, not a refusal, and the launch
  // continues with that binary.
  if (*binary != managed_engine_binary_path(ctx.app_data_dir, build)) {
    log_line(ctx, "warn",
             fmt::format("Running the '{}' RIZE Viraro on a binary Zorvane never provisioned or tested ({}) \u2014 a "
                         "capable build was found on this machine and used instead. Run Set Up again for this model to "
                         "have Zorvane provision and switch to its own tested build.",
                         build.tag, binary->string()));
  }
  if (in.spec.moe_stream) {
    auto probing = knows_moe_stream(*options.binary_probe, *binary);
    if (!co_await std::move(probing)) {
      co_return fail(fmt::format(
          "this model needs MoE expert-disk-streaming, but the engine at {} does not support --moe-stream. That "
          "feature is not in upstream llama.cpp \u2014 it only exists in Zorvane's custom Orvex engine channel, so "
          "this entry must pin that channel via engine_release/engine_channel. Refusing to start rather than passing "
          "a flag the engine will reject with an unrecognized-argument error.",
          binary->string()));
    }
  }
  // The engine answers only to this launch's key (except "/health"); the key is never on the command line.
  auto key = new_engine_key();
  SpawnCommand command{*binary, std::move(args), {{"LLAMA_API_KEY", key}}};
  auto spawned = spawn_recorded(command, ctx.app_data_dir / "logs" / kStderrLogName, *in.slot);
  if (!spawned) {
    co_return fail(
        fmt::format("the RIZE Viraro binary at {} could not be started (it may have been moved, deleted, "
                    "or lost execute permission since Zorvane last checked): {}",
                    binary->string(), spawned.error()));
  }
  auto child = std::move(spawned->child);
  // The slot still belongs to an earlier process, so the new child is ended. This return comes
  // before `release` exists, which leaves the earlier process's slot entry alone.
  if (!spawned->recorded) {
    co_await child->kill_and_reap(options.stop_confirm_limit, options.clock);
    co_return fail("an earlier RIZE Viraro process of this model is still alive and recorded \u2014 stop it first");
  }
  // Stays armed until the launch has fully succeeded, so the error returns below and an exception
  // from cancellation all let the slot go.
  SlotRelease release{in.slot};
  auto healthy = co_await wait_until_healthy(*child, in.port, options.clock, options.readiness);
  if (!healthy) {
    // The child must be gone before the port is tested. Otherwise its own listening socket could
    // be taken for another process's and the wrong cause reported.
    co_await child->kill_and_reap(options.stop_confirm_limit, options.clock);
    if (port_already_in_use(in.port)) {
      co_return fail(fmt::format(
          "port {} is already in use by another process, so the RIZE Viraro could not bind it.                  Quit "
          "whatever is holding it (a system monitor, or `lsof -i :{}`) and load the model again.                  "
          "Underlying health error: {}",
          in.port, in.port, healthy.error()));
    }
    co_return fail(format_health_timeout_error(healthy.error(), in.tuning, slot_dir));
  }
  auto props = co_await fetch_real_props(in.port, key);
  Result<PropsFacts> facts =
      props ? read_props_facts(*props)
            : Result<PropsFacts>(fail(fmt::format("couldn't reach the RIZE Viraro's /props on port {}", in.port)));
  // A healthy server without a readable context size is still a failed launch, because the status
  // and the log promise the confirmed figure.
  if (!facts) {
    co_await child->kill_and_reap(options.stop_confirm_limit, options.clock);
    co_return fail(
        fmt::format("the RIZE Viraro became healthy but its real /props couldn't be read (refusing to "
                    "trust the advertised context length blindly): {}",
                    facts.error()));
  }
  LaunchedServer launched;
  launched.real_n_ctx_per_slot = facts->n_ctx_per_slot;
  if (in.files.mmproj) launched.vision = facts->vision;
  launched.tuning.requested = in.tuning;
  launched.tuning.flags = llama_tuning_args(in.tuning, slot_dir);
  // This second read is optional: if it fails, real_spec_types stays empty and the launch still
  // succeeds.
  if (auto second = co_await fetch_real_props(in.port, key))
    launched.tuning.real_spec_types = real_props_spec_types(*second);
  // Moved only now because both /props reads above needed the key.
  launched.api_key = std::move(key);
  launched.engine_installed_now = engine_installed_now;
  launched.process = std::move(child);
  // A start dropped during the reads above ends here: the engine is killed and reaped with the launch, and its
  // slot let go.
  co_await async::throw_if_cancelled();
  // From here the slot stays with the engine. Disarming before the cancellation check would leave
  // a dropped start's slot occupied.
  release.armed = false;
  co_return launched;
}

// Runs the neighbours' capability check into `out`, as a task of its own: a check stalled on the data directory is
// left behind when the start gives up on it.
asio::awaitable<void> check_capability_into(std::shared_ptr<LlamaNeighbours> neighbours, context::AppCtx& ctx,
                                            const LlamaServerManager& manager, models::LlamaModelSpec spec,
                                            std::uint64_t need, std::uint64_t required,
                                            std::shared_ptr<std::optional<CapabilityVerdict>> out) {
  // `out` is shared and `spec` is a copy, so a check that outlasts its start still has somewhere
  // to write and something to read. `ctx` and `manager` are references and must outlive even an
  // abandoned check.
  auto checking = neighbours->capability(ctx, manager, std::move(spec), need, required);
  *out = co_await std::move(checking);
}

// What a load weighs in the capability check: the model's own need, and that need with the host prompt cache.
struct LoadRequirement {
  std::uint64_t need = 0;
  std::uint64_t with_cache = 0;
};

// Uses the global tuning, before the per-model overrides start applies later. With a need of 8 GiB
// and a 2,048 MiB cache, the second figure is 10 GiB; with the mitigation engaged the cache counts
// as 0 and both figures are equal.
LoadRequirement load_requirement(const models::LlamaModelSpec& spec, const settings::LlamaTuning& global_tuning,
                                 std::optional<std::uint64_t> context_override) {
  const auto need = model_requirement(spec, context_override);
  const bool mitigation = mitigation_engaged_for_tag(kDefect27148, spec.engine_build->tag);
  // The size is widened to 64 bits before multiplying, since 4,096 MiB is already 4,294,967,296
  // bytes, one more than 32 bits can hold.
  const std::uint64_t host_cache = mitigation ? 0 : std::uint64_t{global_tuning.llama_cache_ram_mib} * 1'048'576;
  return {need, util::saturating_add(need, host_cache)};
}

struct CapabilityReading {
  bool finished = false;                     // false: the check did not finish within the manager's limit
  std::optional<CapabilityVerdict> verdict;  // none: the neighbours check nothing
};

asio::awaitable<CapabilityReading> read_capability(context::AppCtx& ctx, const LlamaServerManager& manager,
                                                   const models::LlamaModelSpec& spec, LoadRequirement requirement) {
  auto verdict = std::make_shared<std::optional<CapabilityVerdict>>();
  auto checking = async::finished_within(ctx.executor,
                                         check_capability_into(manager.options().neighbours, ctx, manager, spec,
                                                               requirement.need, requirement.with_cache, verdict),
                                         manager.options().clock, manager.options().capability_check_limit);
  // On a timeout `verdict` is left unread, because the abandoned check may still write to it.
  if (!co_await std::move(checking)) co_return CapabilityReading{};
  co_return CapabilityReading{true, *verdict};
}

// The text a hard-blocked load is refused with.
std::string hard_block_text(const CapabilityVerdict& verdict) {
  return verdict.warning.value_or("This machine doesn't meet the real requirements to load this model safely.");
}

}  // namespace

// Asks the same question as start without changing any instance. None means no refusal is known:
// it also covers a check that timed out, which start itself treats as a refusal.
asio::awaitable<std::optional<std::string>> LlamaServerManager::hardware_refusal(
    context::AppCtx& ctx, const models::LlamaModelSpec& spec, settings::LlamaTuning tuning,
    std::optional<std::uint64_t> context_override) const {
  auto reading = read_capability(ctx, *this, spec, load_requirement(spec, tuning, context_override));
  const CapabilityReading read = co_await std::move(reading);
  if (!read.verdict || !read.verdict->hard_blocked) co_return std::nullopt;
  co_return hard_block_text(*read.verdict);
}

// Runs in two phases. Up to the move to `starting`, each failed check goes through `refuse`, with
// no process to clean up. After it, StartingGuard covers the attempt until either the failure is
// recorded or the server is handed to the instance. The outcome is left in the status and the log,
// not returned. `spec` is used until the end, so it must outlive the coroutine.
asio::awaitable<void> LlamaServerManager::start(context::AppCtx& ctx, const models::LlamaModelSpec& spec,
                                                settings::LlamaTuning global_tuning,
                                                std::optional<std::uint64_t> context_override) {
  const std::string& model_id = spec.id;
  auto opening = open_start(ctx, spec, [&] {
    log_line(ctx, "warn",
             fmt::format("Start requested for '{}' while it is already running \u2014 ignored.", model_id));
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  const auto instance = opened->instance;
  // Held for the whole start and released only at the end, after the status says running.
  auto& process_guard = opened->process_guard;
  // The log gets a copy first, because the text is then moved into the status.
  auto refuse = [&](std::string text) {
    log_line(ctx, "error", text);
    instance->set_failed(std::move(text), model_id);
  };
  const LoadRequirement requirement = load_requirement(spec, global_tuning, context_override);
  auto reading = read_capability(ctx, *this, spec, requirement);
  const CapabilityReading read = co_await std::move(reading);
  if (!read.finished) {
    refuse(
        "the real machine-capability check (disk/RAM/engine-binary probe) didn't finish within 30s \u2014 the app's "
        "own data directory may be on a stalled or disconnected volume");
    co_return;
  }
  if (const auto& capability = read.verdict) {
    if (capability->hard_blocked) {
      refuse(hard_block_text(*capability));
      co_return;
    }
    if (capability->warning)
      log_line(ctx, "warn", fmt::format("Proceeding despite a capacity warning: {}", *capability->warning));
  }

  const auto model_file = models::llama_catalog::model_path(ctx.app_data_dir, spec);
  std::error_code ec;
  // Tested before the header is read, so a missing model leads to the hint to run Set up rather
  // than to a warning about an unreadable header.
  if (!fs::exists(model_file, ec)) {
    refuse(fmt::format("no GGUF file found at {} \u2014 run Set up for this model first", model_file.string()));
    co_return;
  }
  if (auto refusal = co_await cross_check_gguf_header(ctx, spec, model_file)) {
    refuse(std::move(*refusal));
    co_return;
  }
  LaunchFiles files{model_file, mmproj_path(ctx.app_data_dir, spec), spec_draft_model_path(ctx.app_data_dir, spec)};
  // A missing projector stops only a spec that declares vision, whereas a drafter path must exist
  // whenever there is one.
  if (spec.vision && files.mmproj && !fs::exists(*files.mmproj, ec)) {
    refuse(
        fmt::format("no mmproj file found at {} \u2014 this model's own vision capability requires it; run Set up "
                    "again",
                    files.mmproj->string()));
    co_return;
  }
  if (files.drafter && !fs::exists(*files.drafter, ec)) {
    refuse(
        fmt::format("no speculative-decoding drafter file found at {} \u2014 this model's own Orvex support "
                    "requires it; run Set up again",
                    files.drafter->string()));
    co_return;
  }
  const auto port = instance->port();
  // Checked before spawning, while the cause can still be named. A port taken after this shows up
  // as a failed health wait, and start_inner tests the port again there.
  if (port_already_in_use(port)) {
    refuse(fmt::format(
        "port {} is already in use. Zorvane tried to move this model to a free port and could not \u2014 either every "
        "port in its range is taken, or something claimed the new one in the moment between choosing it and "
        "starting. This may be an orphaned local model server from a previous crash/force-quit still running and "
        "holding memory: check a system monitor, `ps` or `top` for a stray process and quit it manually before "
        "trying again.",
        port));
    co_return;
  }

  // A start dropped during a blocking check leaves the instance as it was.
  co_await async::throw_if_cancelled();
  instance->set_state(ServerState::starting, model_id);
  // The generation is read after the move to `starting`, so any change that move makes to it is
  // included and the guard is tied to this attempt.
  StartingGuard guard(model_id, instance, instance->status().load_generation);
  log_line(ctx, "info",
           fmt::format("Starting the local RIZE Viraro for {} on port {} (this can take a little while on a cold load)",
                       spec.display_name, port));

  const bool mitigation = mitigation_engaged_for_tag(kDefect27148, spec.engine_build->tag);
  // Later layers win: the global tuning, then the spec's override, then the patch stored for this
  // model.
  auto tuning = settings::effective_llama_tuning(global_tuning, spec.tuning_override);
  if (auto patch = ctx.state->get_llama_tuning_override(model_id)) {
    tuning = settings::apply_llama_tuning_patch_unchecked(tuning, *patch);
  }
  // Host prompt cache sized to the memory really free now.
  const std::uint32_t configured = tuning.llama_cache_ram_mib;
  const auto available = co_await ctx.services.machine->available_memory_bytes();
  // If free memory can't be read, the configured cache size stands.
  if (available) {
    // Zero when the model alone needs more than is free; a plain subtraction would wrap to a huge
    // headroom.
    const std::uint64_t headroom = *available > requirement.need ? *available - requirement.need : 0;
    std::uint64_t cap = configured;
    if (configured > 0 && spec.kv_bytes_per_token) {
      // The context is shared among the slots, and a slot count of 0 is treated as 1 to avoid
      // dividing by zero. A context of 32,768 over 4 slots gives 8,192 tokens; at 131,072 bytes
      // each that is 1,024 MiB per slot.
      const auto per_slot_ctx =
          context_override.value_or(spec.context_length) / std::max<std::uint32_t>(spec.n_slots, 1);
      const auto per_slot_mib =
          checked_mul(*spec.kv_bytes_per_token, per_slot_ctx).value_or(std::numeric_limits<std::uint64_t>::max()) >> 20;
      // Shifting by 21 gives half the headroom in MiB: 6 GiB becomes 3,072. The configured size is
      // still the upper limit.
      const auto half = std::min<std::uint64_t>(headroom >> 21, configured);
      // A cache that couldn't hold one slot's full context is switched off rather than shrunk.
      // With 1,024 MiB per slot, 6 GiB of headroom gives a 3,072 MiB cache, but 1 GiB gives a half
      // of 512 and so 0. A per-slot figure below 1 MiB also gives 0.
      cap = per_slot_mib >= 1 && per_slot_mib <= half ? half : 0;
    }
    // For a model whose KV size per token is unknown this is the only limit: the whole headroom in
    // MiB. The 32-bit maximum keeps the cast below from truncating.
    cap = std::min<std::uint64_t>(cap, std::min<std::uint64_t>(headroom >> 20, 4'294'967'295ULL));
    tuning.llama_cache_ram_mib = static_cast<std::uint32_t>(cap);
    // Under the mitigation the cache is disabled below with its own warning, so a sizing line here
    // would mislead.
    if (!mitigation && cap != configured) {
      if (cap > 0) {
        log_line(ctx, "info",
                 fmt::format("Cache-RAM sized to {} MiB for this load (configured {}) \u2014 based on real available "
                             "headroom on this machine.",
                             cap, configured));
      } else {
        log_line(ctx, "warn",
                 fmt::format("Host-RAM prompt cache disabled for this load (configured {} MiB) \u2014 not enough real "
                             "headroom on this machine right now. A returning conversation may need a full re-prefill "
                             "instead of resuming instantly.",
                             configured));
      }
    }
  }
  // Applied after the overrides and the sizing, so neither a stored patch nor ample free memory
  // can turn these caches back on. The warning appears only when the tuning didn't already have
  // both off.
  if (mitigation) {
    if (tuning.llama_cache_idle_slots || !tuning.llama_cache_ram_disabled) {
      log_line(ctx, "warn",
               fmt::format("Host-RAM prompt cache and idle-slot caching force-disabled for {} \u2014 llama.cpp {} "
                           "carries upstream defect #27148, which can restore an unrelated conversation's content into "
                           "a fresh slot with no client-visible signal. Correctness over speed: a returning "
                           "conversation may need a full re-prefill instead of resuming instantly.",
                           spec.display_name, spec.engine_build->tag));
    }
    tuning.llama_cache_idle_slots = false;
    tuning.llama_cache_ram_disabled = true;
  }

  // A named value: GCC 12 destroys a braced temporary argument of a coroutine twice.
  LaunchInputs inputs{spec, std::move(files), tuning, port, context_override, instance->child_slot(), setup()};
  auto launched = co_await start_inner(ctx, options_, std::move(inputs));
  if (!launched) {
    // A failure that comes back from a dropped start is the drop's: the guard marks the attempt failed.
    co_await async::throw_if_cancelled();
    // The failure is recorded here with its real cause, so the guard must not mark the attempt as
    // well.
    guard.disarm();
    log_line(ctx, "error", fmt::format("Failed to start the local RIZE Viraro: {}", launched.error()));
    instance->set_failed(launched.error(), model_id);
    co_return;
  }
  auto server = std::move(launched).value();
  // An empty or false answer writes nothing, so it doesn't replace a vision result stored earlier.
  // A failed save is only logged, because the server itself is fine.
  if (server.vision == true) {
    auto saved = ctx.state->set_vision_check_status(
        spec.claude_alias, state::CredentialCheckResult{ctx.clock->now_unix_ms(), true,
                                                        "the RIZE Viraro's own /props reports the vision projector "
                                                        "loaded for this model"});
    if (!saved.ok()) {
      log_line(
          ctx, "warn",
          fmt::format("couldn't record {}'s engine-reported vision capability: {}", spec.display_name, saved.error()));
    }
  }
  // No co_await follows in this function, so the start can't be dropped between this point and
  // set_running, and the guard has nothing left to cover.
  guard.disarm();
  // The tail has to be fetched before the process is moved into the instance two lines down.
  instance->set_stderr_tail(server.process->tail());
  instance->set_api_key(server.api_key);
  instance->running = std::move(server.process);
  const auto flags = server.tuning.flags;
  // A start that first had to install its engine build says nothing about what a reload costs.
  auto since = instance->status().starting_since;
  if (server.engine_installed_now) since.reset();
  // The cost is the time since the instance entered `starting`. That moment is read before
  // set_running changes the lifecycle state.
  if (since && ctx.services.reload_costs) {
    ctx.services.reload_costs->record(context::EngineId::LlamaCpp, model_id,
                                      std::chrono::duration<double>(options_.clock->now_monotonic() - *since).count());
  }
  // The load's lines are logged before the state says running, where readers look for the load's end.
  const std::string suffix = flags.empty()
                                 ? std::string(" \u2014 no performance-tuning flags (the engine's own defaults)")
                                 : fmt::format(" \u2014 performance flags: {}", fmt::join(flags, " "));
  log_line(
      ctx, "ok",
      fmt::format("Local RIZE Viraro is running \u2014 real per-slot context confirmed at {} tokens ({} slot(s)){}",
                  server.real_n_ctx_per_slot, spec.n_slots, suffix));
  // Attempted only now that the health check and /props have succeeded. There are three outcomes:
  // an error is logged as a warning, true is logged as a recovery, and false needs no line.
  auto recovered = ctx.state->auto_recover_if_failure_escalated(spec.claude_alias);
  if (!recovered) {
    log_line(ctx, "warn",
             fmt::format("{} passed its real health check but couldn't be auto-recovered: {}", spec.claude_alias,
                         recovered.error()));
  } else if (*recovered) {
    log_line(ctx, "ok",
             fmt::format("{} auto-recovered \u2014 it was disabled after a burst of dispatch failures, and this real, "
                         "health-checked reload proves the underlying server is working again.",
                         spec.claude_alias));
  }
  // The tuning is moved out here, so nothing after this may read `server.tuning`.
  instance->set_running(model_id, server.real_n_ctx_per_slot, std::move(server.tuning));
  // Released after the running state is in place, so the next holder of this lock finds the
  // finished start, not a half-made one.
  process_guard.unlock();
}

// The id is taken by value because the coroutine and its logging callback use it across
// suspensions, when a caller's string might be gone.
asio::awaitable<bool> LlamaServerManager::stop(context::AppCtx& ctx, std::string model_id) {
  co_return co_await instances_.stop(model_id, options_.stop_confirm_limit, options_.clock,
                                     [&](StopStep step) { log_stop_step(ctx, step, model_id); });
}

asio::awaitable<void> LlamaServerManager::stop_all(context::AppCtx& ctx) {
  // Engines are stopped one after another, so the waits for unconfirmed exits can add up.
  // Instances without an engine are skipped, which spares the log a line for each about nothing
  // running.
  for (auto& [model_id, instance] : instances_.entries()) {
    if (holds_engine(*instance)) (void)co_await stop(ctx, model_id);
  }
}

asio::awaitable<ServerStatus> LlamaServerManager::status_for_instance(std::shared_ptr<LlamaInstance> instance) {
  // Runs before the status is copied, so a process that has died isn't reported as running. The
  // shared pointer parameter keeps the instance alive meanwhile.
  notice_exit_on_its_own(*instance, kUnexpectedStop);
  co_return instance->status();
}

asio::awaitable<std::vector<ServerStatus>> LlamaServerManager::status_all_with_rss() {
  std::vector<ServerStatus> out;
  for (auto& instance : all_instances()) {
    auto status = co_await status_for_instance(instance);
    if (status.state == ServerState::running) {
      // A pid of 0 means the slot holds no process, so no memory figure is read. The figure goes
      // only into the returned copy, not into the instance's stored status.
      const pid_t pid = instance->child_slot()->pid();
      status.live_rss_bytes = pid == 0 ? std::nullopt : read_process_rss_bytes(pid);
    }
    out.push_back(std::move(status));
  }
  co_return out;
}

asio::awaitable<std::vector<models::Model>> LlamaServerManager::list_models(Listed listed) {
  std::vector<models::Model> rows;
  for (const auto& instance : all_instances()) {
    notice_exit_on_its_own(*instance, kUnexpectedStop);
    // The model id, state and context size are taken in a single read, so a row can't combine one
    // load's model with another's context. An instance that isn't listed yields a null spec and
    // gets no row.
    const auto [spec, n_ctx_per_slot] = instance->read_status([listed](const ServerStatus& status) {
      const bool named = status.model_id && is_listed(listed, status.state);
      return std::pair(named ? models::llama_catalog::find_spec(*status.model_id) : nullptr,
                       status.real_n_ctx_per_slot);
    });
    if (spec != nullptr) {
      rows.push_back(models::llama_catalog::model_row(*spec, n_ctx_per_slot, spec->mmproj_filename.has_value()));
    }
  }
  co_return rows;
}

}  // namespace zv::engine::llama
