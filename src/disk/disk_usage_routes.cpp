/*
 * Serves the disk report and the two clearing actions over HTTP. Each handler gathers what it
 * needs on its coroutine, the catalog references included, then hands a self-contained job to the
 * blocking pool and awaits the reply. The jobs own their copies of the context pointer, names and
 * references, so they never reach back into the request. Reclaims answer through reclaim_reply,
 * while the report falls back to an empty document if the walk throws.
 */
#include "disk/disk_usage_routes.hpp"

#include <functional>
#include <variant>

#include "async/blocking_pool.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "dashboard/plain_json_body.hpp"
#include "disk/disk_reclaim.hpp"
#include "disk/manifest_references.hpp"
#include "engine/local_engine.hpp"
#include "http/router.hpp"

namespace zv::disk {

namespace asio = boost::asio;

namespace {

std::filesystem::path python_env_dir(const context::AppCtx& ctx) { return ctx.app_data_dir / "python-env"; }

// A refusal and a failed deletion both become a 400 carrying the text, so a client tells success
// by the status and then reads either "bytes_freed" or "error".
http::Response reclaim_reply(const Result<std::uint64_t>& outcome) {
  json::Writer w;
  if (outcome) {
    w.begin_object().key("bytes_freed").unsigned_integer(*outcome).end_object();
    return http::Response::json(200, w.take());
  }
  w.begin_object().key("error").string(outcome.error()).end_object();
  return http::Response::json(400, w.take());
}

asio::awaitable<http::Response> report(std::shared_ptr<context::AppCtx> ctx, const http::Request& request) {
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  ManifestReferences refs = manifest_references_for_disk_usage(*ctx->state);
  // The shared pointer is captured by value, which keeps the context alive for as long as the walk
  // runs on the pool.
  auto walk = [ctx, refs = std::move(refs)] {
    return report_json(compute_report(ctx->app_data_dir, python_env_dir(*ctx), refs));
  };
  try {
    std::string body = co_await async::on_blocking_pool(ctx->blocking_executor, std::move(walk));
    co_return http::Response::json(200, std::move(body));
  } catch (const std::exception&) {
    // A walk that throws still answers 200. The literal repeats the top-level members of
    // write_json and has to change with them, or clients would see two shapes.
    co_return http::Response::json(200, R"({"categories":[],"orphaned":[],"total_bytes":0})");
  }
}

// Deleting a tree can take as long as walking it: the reclaims run on the blocking pool too, so a large cache
// never holds up the I/O threads.
asio::awaitable<http::Response> reclaim_off_the_io_threads(context::AppCtx& ctx,
                                                           std::function<Result<std::uint64_t>()> deletion) {
  // The reply is serialised inside the job as well, so the coroutine only passes it on. `ctx` is a
  // bare reference here: the caller must hold its shared pointer until this await ends, as both
  // callers do.
  auto run = [deletion = std::move(deletion)] { return reclaim_reply(deletion()); };
  auto on_the_pool = async::on_blocking_pool(ctx.blocking_executor, std::move(run));
  co_return co_await std::move(on_the_pool);
}

asio::awaitable<bool> mlx_starting_or_running(context::AppCtx& ctx) {
  // Without engines or an MLX runtime nothing can be running, and the check also guards the
  // dereference below.
  if (!ctx.services.engines || !ctx.services.engines->mlx.runtime) co_return false;
  auto first = co_await ctx.services.engines->mlx.runtime->any_running(ctx);
  co_return first.has_value();
}

asio::awaitable<http::Response> reclaim(std::shared_ptr<context::AppCtx> ctx, const http::Request& request) {
  // Copied into an owned string because the job uses it later, on another thread.
  const std::string key(request.param("category"));
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  // Asked here because the deletion is an ordinary function and cannot co_await; it receives the
  // answer as a plain bool.
  const bool mlx_up = co_await mlx_starting_or_running(*ctx);
  ManifestReferences refs = manifest_references_for_disk_usage(*ctx->state);
  // Built before the co_await: g++ 12 mishandles temporaries with destructors inside co_await expressions.
  std::function<Result<std::uint64_t>()> deletion = [ctx, key, refs = std::move(refs), mlx_up] {
    return reclaim_category(ctx->app_data_dir, python_env_dir(*ctx), key, refs, mlx_up);
  };
  auto reclaiming = reclaim_off_the_io_threads(*ctx, std::move(deletion));
  co_return co_await std::move(reclaiming);
}

// "relative_path" of an object body, or the first element of an array body.
std::optional<std::string> relative_path_of(const json::Value& root) {
  // Stays null when neither shape fits. {"relative_path":"models/x"} and ["models/x"] both give
  // "models/x", while [], {} and {"relative_path":5} give nothing.
  const json::Value* v = nullptr;
  if (root.is_array() && !root.empty()) v = &root[0];
  if (root.is_object()) {
    auto it = root.find("relative_path");
    if (it != root.end()) v = &*it;
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

asio::awaitable<http::Response> reclaim_orphan(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto read = co_await dashboard::read_keyed_plain_json(*ctx, request);
  // The read yields either a ready response, returned as it is, or the parsed document; std::get
  // below relies on this early return.
  if (auto* refused = std::get_if<http::Response>(&read)) co_return std::move(*refused);
  auto relative_path = relative_path_of(std::get<json::Document>(read).root);
  if (!relative_path) co_return dashboard::body_does_not_fit("DiskUsageReclaimOrphanBody", "relative_path (a string)");
  // Gathered after the body has arrived, so entries added while waiting for it are still taken
  // into account.
  ManifestReferences refs = manifest_references_for_disk_usage(*ctx->state);
  std::function<Result<std::uint64_t>()> deletion = [ctx, path = std::move(*relative_path), refs = std::move(refs)] {
    return reclaim_orphaned_dir(ctx->app_data_dir, python_env_dir(*ctx), path, refs);
  };
  auto reclaiming = reclaim_off_the_io_threads(*ctx, std::move(deletion));
  co_return co_await std::move(reclaiming);
}

}  // namespace

context::RouteRegistrar disk_usage_routes() {
  // The handlers are plain lambdas that pass `ctx` by value, so each coroutine frame holds its own
  // reference to the context. The ":category" segment must keep the name that reclaim looks up
  // with request.param.
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    router.get("/api/disk-usage", [ctx](http::Request& r) { return report(ctx, r); });
    router.post("/api/disk-usage/reclaim/:category", [ctx](http::Request& r) { return reclaim(ctx, r); });
    router.post("/api/disk-usage/reclaim-orphan", [ctx](http::Request& r) { return reclaim_orphan(ctx, r); });
  };
}

}  // namespace zv::disk
