/*
 * Exposes the updater over HTTP and hooks it into the gateway's configuration. The handlers hold
 * shared pointers to the updater and, where they need it, the context, so both outlive the
 * registration call. Requests that start a check, an install or a restart go through the gateway's
 * authorization before anything else happens. The check and restart routes also need the desktop
 * shell's control object and answer 503 without it.
 */
#include "update/update_routes.hpp"

#include <boost/asio/post.hpp>

#include "app_control/app_control.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "http/router.hpp"
#include "log/log.hpp"
#include "update/executable_installer.hpp"

namespace zv::update {

namespace asio = boost::asio;

namespace {

// Looked up for each request and not kept, because the handle may be stored after the routes are
// registered. Null means that no shell is there, and callers must test for it.
std::shared_ptr<app_control::AppControl> shell_app(const context::AppCtx& ctx) {
  auto handle = ctx.services.app_handle->get();
  return handle ? handle->control : nullptr;
}

std::optional<std::string> running_version(const context::AppCtx& ctx) {
  auto app = shell_app(ctx);
  return app ? std::optional<std::string>(app->version()) : std::nullopt;
}

http::Response status_reply(const context::AppCtx& ctx, const Updater& updater) {
  return http::Response::json(200, json::dump(updater.status_body(ctx, running_version(ctx))));
}

http::Response error_reply(unsigned status, std::string_view text) {
  json::Value body = json::Value::object();
  body["error"] = text;
  return http::Response::json(status, json::dump(body));
}

http::Response install_reply(InstallStart outcome) {
  switch (outcome) {
    case InstallStart::started: return http::Response::json(200, R"({"started":true})");
    case InstallStart::already_running: return error_reply(409, "An update install is already in progress.");
    case InstallStart::no_update_without_shell: return error_reply(409, "No update available to install.");
    case InstallStart::no_update_after_check:
      return error_reply(409, "No update available to install \u2014 you are already on the latest version.");
  }
  // Reached just for a value outside the enumerators, since each case above returns.
  return error_reply(409, "No update available to install.");
}

}  // namespace

void register_update_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                            const std::shared_ptr<Updater>& updater) {
  router.get("/api/update/status", [ctx, updater](http::Request&) -> asio::awaitable<http::Response> {
    co_return status_reply(*ctx, *updater);
  });
  router.post("/api/update/check", [ctx, updater](http::Request& request) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
    auto app = shell_app(*ctx);
    if (!app) co_return http::Response::text(503, "updater not available outside the real app");
    // Forced, so a recent check does not stand in for this one. A failed check still gives a 200
    // reply, with the reason in the result's "error" field.
    co_await updater->perform_update_check(ctx, app->version(), true);
    co_return status_reply(*ctx, *updater);
  });
  router.post("/api/update/install", [ctx, updater](http::Request& request) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
    // "started" means the install task was launched, not that it succeeded; the progress route
    // below tells how it goes.
    co_return install_reply(co_await updater->start_install(ctx));
  });
  router.get("/api/update/install/status", [updater](http::Request&) -> asio::awaitable<http::Response> {
    json::Value body = json::Value::object();
    auto state = updater->install_state();
    body["result"] = state ? to_json_value(*state) : json::Value(nullptr);
    co_return http::Response::json(200, json::dump(body));
  });
  router.post("/api/update/restart", [ctx](http::Request& request) -> asio::awaitable<http::Response> {
    if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
    auto app = shell_app(*ctx);
    if (!app) co_return http::Response::text(503, "restart not available outside the real app");
    ctx->log->push(log::LogCategory::Update, "info", "Restarting to finish installing the update");
    // The restart ends this process: it is asked for only once the answer has been written.
    auto reply = http::Response::json(200, R"({"restarting":true})");
    // The closure holds its own reference to the shell's control object, which keeps it alive
    // until the reply has gone out.
    reply.after_sent = [app] { app->restart(); };
    co_return reply;
  });
}

std::shared_ptr<Updater> wire_updater(context::GatewayConfig& config, UpdaterSettings settings) {
  // Settled once, before the updater is built, so the install and the start-up removal below work
  // on the same path.
  if (settings.executable.empty()) settings.executable = running_executable();
  auto updater = std::make_shared<Updater>(std::move(settings));
  config.route_registrars.push_back([updater](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_update_routes(router, ctx, updater);
  });
  config.startup_tasks.push_back(
      {"removal of the executable an update replaced",
       [executable = updater->settings().executable](const std::shared_ptr<context::AppCtx>& ctx) {
         // Removing a file can block, so it is handed to the blocking executor and start-up does
         // not wait for it.
         asio::post(ctx->blocking_executor, [executable] { remove_previous_executable(executable); });
       }});
  return updater;
}

}  // namespace zv::update
