/*
 * Builds the gateway's router and runs the HTTP server that feeds it. A request goes from
 * http::serve into the handler made by start_server_task, through the router, and on to a route
 * function. Handlers and error callbacks that need the context or the router hold it by
 * shared_ptr, so both outlive the calls that set them up. A failing request or connection is
 * reported through report_server_error, a failure of the server itself by the completion handler
 * given to co_spawn.
 */
#include "gateway/gateway.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "context/auth.hpp"
#include "gateway/key_routes.hpp"
#include "gateway/logos.hpp"
#include "gateway/signals.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// ------------------------------------------------------------------------------------------------ router

namespace {

// Wraps a plain function as a coroutine handler. f runs in one go without suspending, so slow work
// in it holds up its thread. It lives in the closure, not in the coroutine frame, so the handler
// must outlive the awaitable it returned.
template <class F>
http::Handler sync_handler(F f) {
  return [f = std::move(f)](http::Request& request) -> asio::awaitable<http::Response> { co_return f(request); };
}

}  // namespace

std::shared_ptr<http::Router> build_router(const std::shared_ptr<context::AppCtx>& ctx,
                                           const std::vector<context::RouteRegistrar>& registrars) {
  auto router = std::make_shared<http::Router>();
  router->get("/", sync_handler([ctx](http::Request& r) { return serve_ui(*ctx, r.headers); }));
  router->get("/assets/model-logos/:name", sync_handler([](http::Request& r) { return model_logo_asset(r); }));
  router->get("/favicon.ico", sync_handler([](http::Request& r) { return product_icon_asset(r); }));
  router->get("/api/gateway/key", sync_handler([ctx](http::Request&) { return gateway_key(*ctx); }));
  // The coroutine reaches ctx through this closure and passes references on, so the stored handler
  // and the request must both live until it finishes.
  router->post("/api/gateway/key/reveal", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    co_return co_await gateway_key_reveal(*ctx, r);
  });
  router->post("/api/gateway/key/rotate", [ctx](http::Request& r) -> asio::awaitable<http::Response> {
    co_return co_await gateway_key_rotate(*ctx, r);
  });
  router->get("/api/gateway/status", sync_handler([ctx](http::Request&) { return gateway_status(*ctx); }));
  router->post("/api/gateway/pause", sync_handler([ctx](http::Request& r) { return gateway_pause(*ctx, r); }));
  router->post("/api/gateway/resume", sync_handler([ctx](http::Request& r) { return gateway_resume(*ctx, r); }));
  // The other areas' routes (dashboard, engines, provisioning, calibration, tuning, updates, the client
  // endpoints) are registered by their own registrars.
  for (const auto& registrar : registrars) registrar(*router, ctx);
  router->set_layer([ctx](const http::Request& r) { return context::pin_host_to_loopback(*ctx, r); });
  return router;
}

// ------------------------------------------------------------------------------------------------ start-up

namespace {

// A handler that threw or a connection that failed, in the Live Log under its route's category and on stderr.
void report_server_error(context::AppCtx& ctx, const http::ServerError& failure) {
  // An empty method stands for a failure outside any request, so the summary names no route. The
  // path is text from the client and goes through plain_excerpt first.
  const std::string summary = failure.method.empty()
                                  ? fmt::format("A gateway connection failed: {}", failure.error)
                                  : fmt::format("{} {} failed inside the gateway: {}", failure.method,
                                                util::plain_excerpt(failure.path), failure.error);
  std::fprintf(stderr, "Zorvane: %s\n", summary.c_str());
  // A category name that is not recognised falls back to Gateway, so the entry is written either
  // way.
  ctx.log->append({.category = log::log_category_from_name(failure.log_category).value_or(log::LogCategory::Gateway),
                   .status = "error",
                   .summary = summary});
}

// A handler that failed is answered in its client's error form: the OpenAI one under "/v1/" except for the
// Messages routes, the Anthropic one everywhere else (the dashboard's routes use it too).
http::Response internal_error_response(const http::Request& request) {
  // For example, "/v1/models" gets the OpenAI form, "/v1/messages/batches" and
  // "/api/gateway/status" the Anthropic one.
  const bool openai = request.path.starts_with("/v1/") && !request.path.starts_with("/v1/messages");
  return context::error_response(openai ? context::ErrorForm::openai : context::ErrorForm::anthropic, 500,
                                 protocol::ApiErrorKind::ApiError,
                                 "internal error while handling this request; the Live Log has the details");
}

}  // namespace

void start_server_task(const std::shared_ptr<context::AppCtx>& ctx, http::Listener listener,
                       std::shared_ptr<http::Router> router, ServedOn served_on,
                       std::chrono::milliseconds write_stall_limit) {
  // The server runs on after this function has returned, so the callbacks below capture shared_ptr
  // copies and no references to locals.
  http::Handler handler = [router](http::Request& r) { return router->handle(r); };
  http::ServerOptions options;
  options.connection_executors = std::move(served_on.connections);
  options.large_request_executor = std::move(served_on.large_requests);
  options.write_stall_limit = write_stall_limit;
  options.requests_in_flight = ctx->requests_in_flight;
  options.report_error = [ctx](const http::ServerError& failure) { report_server_error(*ctx, failure); };
  options.internal_error_response = internal_error_response;
  // Marked critical, unlike the entries of report_server_error: here the whole server has ended,
  // not one request.
  auto report = [ctx](const std::string& error) {
    std::fprintf(stderr, "Zorvane gateway server error: %s\n", error.c_str());
    ctx->log->append({.category = log::LogCategory::Gateway,
                      .status = "error",
                      .summary = fmt::format("Zorvane gateway server error: {}", error),
                      .critical = true});
  };
  // The completion handler gets an exception or a Status. The exception is rethrown only to read
  // its text and goes no further, as it would otherwise escape into the thread that runs the
  // executor. A server that ends with a good Status reports nothing.
  asio::co_spawn(ctx->executor, http::serve(std::move(listener), std::move(handler), std::move(options)),
                 [report](std::exception_ptr e, Status status) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       report(ex.what());
                     } catch (...) {
                       report("unknown failure");
                     }
                     return;
                   }
                   if (!status) report(status.error());
                 });
}

}  // namespace zv::gateway
