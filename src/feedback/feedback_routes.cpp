/*
 * Registers the feedback route and carries a report from the client to the outside service. submit
 * reads and checks the body, builds the document and hands the blocking send to a thread pool, so
 * the coroutine's own thread isn't held up during the exchange. forward reduces that exchange to
 * an optional status, which reply_for turns into the client's answer; the service's own body isn't
 * passed on.
 */
#include "feedback/feedback_routes.hpp"

#include "app_control/app_control.hpp"
#include "async/blocking_pool.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "feedback/feedback_report.hpp"
#include "http/router.hpp"
#include "outbound/outbound_http.hpp"

// Given by the build (src/feedback/CMakeLists.txt).
#ifndef ZV_FEEDBACK_SERVICE_URL
#define ZV_FEEDBACK_SERVICE_URL ""
#endif

namespace zv::feedback {

namespace asio = boost::asio;
using protocol::ApiErrorKind;

namespace {

// The service's status, or none when it could not be reached or did not answer in time. Blocking.
std::optional<unsigned> forward(const FeedbackSettings& settings, std::string document) {
  // An empty URL gives the same result as an unreachable service, so the client gets a 502 without
  // a request being sent.
  if (settings.service_url.empty()) return std::nullopt;
  outbound::HttpRequest request;
  request.url = settings.service_url + "/report";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(document);
  request.timeout = settings.timeout;
  auto head = outbound::send(request, {});
  if (!head) return std::nullopt;
  return head->status;
}

// A 204 from the service becomes 200 with ok true, and 429 stays 429. A 404, a 500 or no status at
// all becomes 502.
http::Response reply_for(std::optional<unsigned> status) {
  if (status && *status >= 200 && *status <= 299) return http::Response::json(200, R"({"ok":true})");
  if (status == 429u) {
    return context::error_response(
        context::ErrorForm::anthropic, 429, ApiErrorKind::RateLimitError,
        "Zorvane's feedback service is rate-limiting reports right now \u2014 try again in a "
        "few minutes.");
  }
  return context::error_response(context::ErrorForm::anthropic, 502, ApiErrorKind::ApiError,
                                 "Couldn't send your report right now \u2014 try again in a bit.");
}

// The settings and context are taken by value because the coroutine outlives the call that starts
// it. The request is only referenced, so it has to live until the coroutine ends.
asio::awaitable<http::Response> submit(std::shared_ptr<context::AppCtx> ctx, FeedbackSettings settings,
                                       http::Request& request) {
  auto body = co_await context::AuthedJson<FeedbackRequest>::read(*ctx, request);
  if (!body) co_return body.take_refusal();
  WorkerRequest report;
  report.app_version = app_control::app_version_or_fallback(*ctx->services.app_handle);
  auto checked = check_report(body.value());
  if (!checked) {
    co_return context::error_response(context::ErrorForm::anthropic, 400, ApiErrorKind::InvalidRequestError,
                                      checked.error());
  }
  report.category = std::move(checked->category);
  report.message = std::move(checked->message);
  report.target = app_control::build_os();
  report.arch = app_control::build_arch();
  if (body->attach_diagnostics) report.diagnostics = redacted_snapshot(*ctx->log);
  // The report is serialized before the hop to the pool, so the worker needs neither the context
  // nor the report. The lambda is mutable so that the document can be moved out of it instead of
  // copied.
  auto send = [settings, document = json::to_string(report)]() mutable {
    return forward(settings, std::move(document));
  };
  co_return reply_for(co_await async::on_blocking_pool(ctx->blocking_executor, std::move(send)));
}

}  // namespace

FeedbackSettings FeedbackSettings::shipped() { return FeedbackSettings{.service_url = ZV_FEEDBACK_SERVICE_URL}; }

context::RouteRegistrar feedback_routes(FeedbackSettings settings) {
  return [settings](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    router.post("/api/feedback", [ctx, settings](http::Request& request) { return submit(ctx, settings, request); });
  };
}

}  // namespace zv::feedback
