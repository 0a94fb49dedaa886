/*
 * Runs set-up and deletion of a model behind HTTP routes that share one `LlamaProvisioning`. A
 * set-up request checks the key, the catalog and the engine's state, takes the set-up claim and
 * spawns `run`, which installs the engine build, downloads and verifies the files and records the
 * outcome for the status route to read. Deletion takes the same set-up claim, and before it a
 * claim on the model's starts when there is a manager, so it excludes set-ups as well as starts.
 * Cancelling only raises a flag and a signal; the job stops when it next looks.
 */
#include "llama_provision/provisioning.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "admission/engine_bodies.hpp"
#include "async/blocking_pool.hpp"
#include "async/shielded.hpp"
#include "capability/llama_binary_probe.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "dashboard/model_id_query.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "engine/local_engine.hpp"
#include "engine/shared_start.hpp"
#include "json/json.hpp"
#include "llama_provision/catalog_route.hpp"
#include "llama_provision/model_download.hpp"
#include "llama_provision/provisioned_setup.hpp"
#include "llama_provision/safe_remove.hpp"
#include "log/log.hpp"
#include "models/mlx_catalog.hpp"
#include "util/text.hpp"

namespace zv::llama_provision {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using settings::ServerState;

namespace {

void log_line(context::AppCtx& ctx, std::string_view status, std::string summary) {
  ctx.log->append({.category = log::LogCategory::LlamaProvision,
                   .status = status,
                   .summary = std::move(summary),
                   .backend = "llama_cpp"});
}

http::Response json_response(unsigned status, const json::Value& value) {
  return http::Response::json(status, json::dump(value));
}

http::Response error_json(unsigned status, std::string text) {
  return json_response(status, json::Value{{"error", std::move(text)}});
}

// The query (400), the key (401) and the catalog entry (404), in that order.
std::variant<const models::LlamaModelSpec*, http::Response> authed_spec(context::AppCtx& ctx, const http::Request& r) {
  auto authed = dashboard::authed_model_id(ctx, dashboard::ModelIdQuery::llama_model_id, r);
  if (auto* refusal = std::get_if<http::Response>(&authed)) return std::move(*refusal);
  const auto& id = std::get<std::string>(authed);
  auto spec = admission::resolve_llama_spec(id);
  if (auto* refusal = std::get_if<admission::ErrorAnswer>(&spec)) return error_json(refusal->status, refusal->error);
  return std::get<const models::LlamaModelSpec*>(spec);
}

// Releases the claim (and the cancel flag) whenever the job ends, also when its task is dropped.
struct ClaimRelease {
  // Shared ownership and a copied id let the destructor run without relying on the catalog entry
  // or on whoever started the job.
  std::shared_ptr<LlamaProvisioner> provisioner;
  std::string id;
  ~ClaimRelease() { provisioner->finish(id); }
};

std::string hub_base_of(const LlamaProvisioning& p) {
  // `wire_llama_provisioning` has already put the configuration's address into an empty option, so
  // with that wiring the built-in default applies only when both are empty.
  return p.options.hub_base_url.empty() ? std::string(kDefaultHubBaseUrl) : p.options.hub_base_url;
}

// Succeeds in three cases: the managed binary is already on disk, the install works, or the
// install fails but another usable binary was found beforehand. Expects the spec to carry an
// engine build.
asio::awaitable<Status> ensure_engine(context::AppCtx& ctx, LlamaProvisioning& p, const models::LlamaModelSpec& spec,
                                      const CancelFlag& cancel) {
  p.provisioner->set_step(spec.id, LlamaProvisionStep::checking_llama_server_binary);
  const auto& build = *spec.engine_build;
  std::error_code ec;
  // With the `error_code` overload a path that can't be examined counts as absent and leads to an
  // install instead of an exception.
  if (fs::is_regular_file(engine::llama::managed_engine_binary_path(ctx.app_data_dir, build), ec)) co_return Status{};
  // With a manager, its own probe and search directories are used, so the fallback is looked for
  // in the places configured for the manager.
  const auto probe =
      p.manager ? p.manager->options().binary_probe : std::make_shared<capability::LlamaBinaryProbe>(ctx.clock);
  const auto search_dirs =
      p.manager ? p.manager->options().binary_search_dirs : engine::llama::default_binary_search_dirs();
  // Named before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  auto resolving = engine::llama::resolve_llama_server_binary(ctx.app_data_dir, build, *probe, search_dirs);
  // Looked up before the install, so the answer is about what the machine had without it.
  const bool fallback = (co_await std::move(resolving)).has_value();
  auto installed = co_await provision_llama_engine(ctx.app_data_dir, build, ctx.log, ctx.blocking_executor,
                                                   p.options.engine, cancel);
  // Must come before the result is judged: a cancelled install that returns an error would
  // otherwise count as a failed one, and with a fallback present the set-up would carry on.
  if (cancel->load()) co_return fail("Setup was cancelled.");
  if (installed) co_return Status{};
  if (!fallback) co_return fail(installed.error());
  log_line(ctx, "warn",
           fmt::format("Couldn't provision Zorvane's own '{}' RIZE Viraro build ({}) \u2014 continuing on a fallback "
                       "binary this machine already has, which Zorvane has not tested or checksummed.",
                       build.tag, installed.error()));
  co_return Status{};
}

// Goes through engine, directory, files and verification in that order and returns the first
// failure as text; `run` turns the result into the final step. The flag is read again after the
// steps because one of them may succeed although a cancel arrived meanwhile.
asio::awaitable<Status> run_inner(context::AppCtx& ctx, LlamaProvisioning& p, const models::LlamaModelSpec& spec,
                                  const CancelFlag& cancel) {
  if (auto engine = co_await ensure_engine(ctx, p, spec, cancel); !engine) co_return engine;
  if (cancel->load()) co_return fail("Setup was cancelled.");
  const auto model_dir = ctx.app_data_dir / "models" / spec.id;
  std::error_code ec;
  // A directory left by an earlier run is no error, so a repeated set-up continues with what is in
  // it.
  fs::create_directories(model_dir, ec);
  if (ec) co_return fail(fmt::format("couldn't create {}: {}", model_dir.string(), ec.message()));
  // The signal comes from the entry that `run` registered. Without that registration
  // `cancel_signal` would hand out a fresh signal that `cancel_download` doesn't fire, and waits
  // in the download would not be woken.
  DownloadContext dc{.provisioner = p.provisioner,
                     .data_dir = ctx.app_data_dir,
                     .hub_base_url = hub_base_of(p),
                     .log = ctx.log,
                     .cancel = cancel,
                     .cancel_signal = p.provisioner->cancel_signal(spec.id),
                     .transfer = p.options.transfer,
                     .blocking_pool = ctx.blocking_executor,
                     .head_limit = p.options.head_limit};
  if (!dc.transfer.clock) dc.transfer.clock = ctx.clock;
  if (auto files = co_await step_download_files(dc, spec); !files) co_return files;
  if (cancel->load()) co_return fail("Setup was cancelled.");
  if (auto verified = step_verify(*p.provisioner, spec, ctx.app_data_dir, dc.hub_base_url); !verified) {
    co_return verified;
  }
  // A cancel answered while verifying still stops the run: nothing is declared done after it.
  if (cancel->load()) co_return fail("Setup was cancelled.");
  co_return Status{};
}

// Bytes of regular files under a directory, without following links; at most 200,000 entries.
std::uint64_t tree_bytes(const fs::path& dir) {
  // Gives a lower bound: an entry whose size can't be read is skipped, and an error of the walk
  // itself ends it with the sum so far. That is enough here, as the number only goes into a log
  // line.
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  // `increment(ec)` is used instead of `++`, which would throw on an unreadable directory.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > 200'000) break;
    std::error_code size_ec;
    // Needed because `is_regular_file` follows links: a link to a 4 GB file elsewhere would
    // otherwise add 4 GB that the removal doesn't free.
    if (it->is_symlink(size_ec)) continue;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

bool loaded_or_loading(ServerState state) { return state == ServerState::starting || state == ServerState::running; }

}  // namespace

void detect_existing_installation(LlamaProvisioner& provisioner, const models::LlamaModelSpec& spec,
                                  const fs::path& data_dir) {
  if (provisioner.claimed(spec.id)) return;
  // The step change also clears an old error and old byte counts, since `set_step` starts a new
  // record.
  provisioner.set_step(spec.id,
                       installation_complete(spec, data_dir) ? LlamaProvisionStep::done : LlamaProvisionStep::idle);
}

// The shared pointers are taken by value because the job outlives the request that spawned it, and
// `run_inner` works on references into them. `spec` is a bare pointer and must stay valid until
// the job ends.
asio::awaitable<void> run(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<LlamaProvisioning> p,
                          const models::LlamaModelSpec* spec) {
  // Comes before anything that can throw or suspend, so every way out of the started job gives the
  // claim back.
  ClaimRelease release{p->provisioner, spec->id};
  log_line(*ctx, "info", fmt::format("Starting provisioning for {}", spec->display_name));
  const auto cancel = p->provisioner->register_cancel_flag(spec->id);
  Status outcome;
  try {
    outcome = co_await run_inner(*ctx, *p, *spec, cancel);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so the status shows its text instead of staying at
    // the last step reached.
    outcome = fail(e.what());
  }
  // The final step is written while the claim is still held, so a detection started by a status
  // request can't replace it midway.
  if (outcome) {
    p->provisioner->set_step(spec->id, LlamaProvisionStep::done);
    log_line(*ctx, "ok",
             fmt::format("{} is ready \u2014 GGUF (and mmproj, if any) verified on disk", spec->display_name));
  } else {
    p->provisioner->set_failed(spec->id, outcome.error());
    log_line(*ctx, "error", fmt::format("Provisioning failed: {}", outcome.error()));
  }
}

namespace {

// Removes the model's files while it holds the model's claim (`claim`; none without an engine) and its set-up claim,
// and lets both go once it has ended.
asio::awaitable<http::Response> delete_installation(std::shared_ptr<context::AppCtx> ctx,
                                                    std::shared_ptr<LlamaProvisioning> p,
                                                    const models::LlamaModelSpec* spec,
                                                    std::optional<async::SharedFlights::Entry> claim) {
  std::vector<std::string> errors;
  std::uint64_t freed = 0;
  {
    // The inner block ends this claim before the detection further down, which leaves claimed
    // models alone; with a wider scope the status would keep its value from before the deletion.
    ClaimRelease release{p->provisioner, spec->id};
    if (const auto& engines = ctx->services.engines) co_await engines->llama.end_failed_instance(*ctx, spec->id);
    const auto dir = ctx->app_data_dir / "models" / spec->id;
    std::error_code ec;
    if (fs::exists(dir, ec)) {
      if (models::mlx_catalog::own_directory_drafter_reference_count(spec->id, spec->id) > 0) {
        log_line(*ctx, "info",
                 fmt::format("{}'s model directory stays on disk at {} \u2014 its directory name is still declared by "
                             "another catalog entry",
                             spec->display_name, dir.string()));
      } else {
        // Measured before the removal, as nothing is left to count afterwards. Both lambdas copy
        // their paths and run on the blocking pool, so walking a large tree doesn't hold up the
        // executor.
        auto measure = [dir] { return tree_bytes(dir); };
        const auto bytes = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(measure));
        auto remove = [data = ctx->app_data_dir, dir] {
          std::error_code remove_ec;
          remove_all_under(data, dir, remove_ec);
          return remove_ec;
        };
        auto removed = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(remove));
        if (removed) {
          errors.push_back(fmt::format("couldn't remove {}: {}", dir.string(), removed.message()));
        } else {
          // Stays 0 when the removal reports an error, even if part of the tree is already gone.
          freed = bytes;
        }
      }
    }
  }
  // Sizes are in decimal gigabytes: 4,700,000,000 bytes are logged as "~4.7GB".
  if (errors.empty()) {
    log_line(*ctx, "ok",
             fmt::format("Deleted the local install ({}), freeing ~{:.1f}GB", spec->display_name,
                         static_cast<double>(freed) / 1e9));
  }
  // Looks at the disk again instead of assuming "idle", so files that are still there show up as
  // "done". It runs before the model is let go, so a new start finds the status already refreshed.
  detect_existing_installation(*p->provisioner, *spec, ctx->app_data_dir);
  claim.reset();
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    co_return error_json(500, joined);
  }
  co_return json_response(200, json::Value{{"deleted", true}});
}

}  // namespace

void register_llama_provision_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                     const std::shared_ptr<LlamaProvisioning>& p) {
  register_llama_catalog_route(router, ctx, hub_base_of(*p));
  router.post("/api/llama/provision", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    // Asked before the busy test so that a running deletion is answered with its own text and not
    // with the advice to stop the model.
    if (p->manager && engine::being_deleted(p->manager->starts(), spec->id)) {
      co_return error_json(409, engine::being_deleted_setup_text());
    }
    // The manager's status is awaited only when no start is under way; without a manager there is
    // nothing that could be using the files.
    if (p->manager &&
        (p->manager->starts().busy(spec->id) || loaded_or_loading((co_await p->manager->status(spec->id)).state))) {
      co_return error_json(409,
                           "Stop the model first \u2014 re-running Set up while it's running or loading isn't safe.");
    }
    // Taken last, after every check that can suspend or refuse. From here the claim belongs to
    // `run`, so a return added between this line and the spawn would have to call `finish` itself,
    // or the model would stay claimed.
    if (!p->provisioner->try_start(spec->id)) co_return error_json(409, "Provisioning is already in progress");
    // Detached, so the request is answered with 202 at once; success or failure shows only in the
    // status route and the log.
    asio::co_spawn(ctx->executor, run(ctx, p, spec), asio::detached);
    co_return json_response(202, json::Value{{"started", true}});
  });
  router.post("/api/llama/provision/cancel", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    // An entry exists only from the job's registration to its `finish`. A deletion holds the claim
    // without registering one, so it can't be cancelled here and gets the 409.
    if (!p->provisioner->cancel_download(spec->id)) {
      co_return error_json(409,
                           "Nothing to cancel right now \u2014 cancellation is only available while the model is "
                           "actively downloading.");
    }
    // The answer doesn't wait for the job, which ends a little later as "failed" with "Setup was
    // cancelled."
    log_line(*ctx, "warn", "Setup cancelled by user \u2014 download stopped");
    co_return json_response(200, json::Value{{"cancelled", true}});
  });
  router.get("/api/llama/provision/status", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    const auto step = p->provisioner->status(spec->id).step;
    // Only the two resting steps are checked against the disk, so files added or removed by hand
    // are noticed. "failed" is left alone because a detection would wipe the error before the
    // client could read it.
    if (step == LlamaProvisionStep::idle || step == LlamaProvisionStep::done) {
      detect_existing_installation(*p->provisioner, *spec, ctx->app_data_dir);
    }
    // Read a second time, as the detection may just have changed the step.
    co_return http::Response::json(200, to_json_text(p->provisioner->status(spec->id)));
  });
  router.del("/api/llama/provision", [ctx, p](http::Request& r) -> asio::awaitable<http::Response> {
    auto authed = authed_spec(*ctx, r);
    if (auto* refusal = std::get_if<http::Response>(&authed)) co_return std::move(*refusal);
    const auto* spec = std::get<const models::LlamaModelSpec*>(authed);
    // A start of the model reads its files from its first step on: none may have begun, and the model's claim, held
    // until the files are gone, keeps new ones out.
    std::optional<async::SharedFlights::Entry> claim =
        p->manager ? p->manager->starts().try_claim(spec->id, std::string(engine::kDeleteHolder)) : std::nullopt;
    // A missing claim has two readings: another deletion holds the model, which is answered here,
    // or something else does, which gets the "Stop the model first" answer below.
    if (p->manager && !claim && engine::being_deleted(p->manager->starts(), spec->id)) {
      co_return error_json(409, engine::being_deleted_delete_text());
    }
    if (p->manager) {
      // Holding the claim isn't enough, since a model that finished starting earlier may be
      // running without one; hence the state is asked too.
      if (!claim || loaded_or_loading((co_await p->manager->status(spec->id)).state)) {
        co_return error_json(
            409, "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
      }
    }
    // Uses the same claim as a set-up, so the two exclude each other in both directions.
    // `delete_installation` gives it back through its own `ClaimRelease`.
    if (!p->provisioner->try_start(spec->id)) {
      co_return error_json(409, "Setup is in progress \u2014 wait for it to finish (or fail) before deleting.");
    }
    // Once begun, the removal runs to its end and lets the model go only then, also when the client hangs up.
    auto removing = delete_installation(ctx, p, spec, std::move(claim));
    co_return co_await async::shielded(ctx->executor, std::move(removing));
  });
}

std::shared_ptr<LlamaProvisioning> wire_llama_provisioning(context::GatewayConfig& config,
                                                           std::shared_ptr<engine::llama::LlamaServerManager> manager,
                                                           LlamaProvisionOptions options) {
  auto p = std::make_shared<LlamaProvisioning>();
  p->manager = std::move(manager);
  // Explicit options win over the configuration. The gaps are filled before `options` is moved
  // into the shared state, from which the routes and the job read.
  if (options.hub_base_url.empty()) options.hub_base_url = config.hub_base_url;
  if (!options.engine.clock) options.engine.clock = config.clock;
  if (options.engine.release_base_url.empty()) options.engine.release_base_url = config.engine_release_base_url;
  p->options = std::move(options);
  // Has to follow the assignment above, because the set-up object is built from the completed
  // engine options.
  if (p->manager) p->manager->attach_setup(std::make_shared<ProvisionedLlamaSetup>(p->provisioner, p->options.engine));
  // Runs later, once a context exists; the captured pointer keeps the shared state alive until
  // then.
  config.route_registrars.push_back([p](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_llama_provision_routes(router, ctx, p);
  });
  config.startup_tasks.push_back({"GGUF installation detection", [p](const std::shared_ptr<context::AppCtx>& ctx) {
                                    // Posted to the executor instead of run inline, so the
                                    // start-up task returns without waiting for the file checks.
                                    // Until they have run, a model reads "idle".
                                    asio::post(ctx->executor, [p, ctx] {
                                      for (const auto& id : models::llama_catalog::resolve_llama_catalog_ids()) {
                                        const auto* spec = models::llama_catalog::find_spec(id);
                                        // An id the catalog can't resolve to an entry is skipped,
                                        // and the rest are still checked.
                                        if (spec != nullptr)
                                          detect_existing_installation(*p->provisioner, *spec, ctx->app_data_dir);
                                      }
                                    });
                                  }});
  return p;
}

}  // namespace zv::llama_provision
