/*
 * Fetches a JSON document within a size and a time limit, applies its entries to the catalog index
 * and keeps the outcome in the app state. Control runs from the check route through `run_check`,
 * on the blocking pool, to `fetch_catalog_document`, whose curl callbacks fill a `Transfer` on its
 * stack. A failed fetch or an unusable document is reported in the result's `error`, and the route
 * still answers 200. Checks are serialized from taking the time to saving the result; the status
 * route doesn't wait for them and shows the last saved outcome meanwhile.
 */
#include "dashboard/catalog_check.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "async/async_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "log/log.hpp"
#include "models/adapter_manifest_fetch.hpp"
#include "models/catalog_index.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

namespace {

// The state both curl callbacks share through their user pointer. It must outlive the transfer,
// and it carries the handle so that `on_body` can ask for the status.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t cap = 0;
  std::string body;
  std::string status_line;
  bool over_cap = false;
};

// Curl calls this once for each header line, with no terminating null, hence the explicit length.
// Returning anything but the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) t.status_line = std::string(line);  // the last status line wins (100 Continue)
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // Claiming the bytes while dropping them lets an error response run to its normal end, so its
  // status is reported and not a write error.
  if (status < 200 || status > 299) return size * count;  // only a success's body is used
  t.body.append(data, size * count);
  // Tested after the append: a body of exactly `cap` bytes passes, and the buffer can go past the
  // cap by at most one chunk. The flag is what later tells this stop from other read errors.
  if (t.body.size() > t.cap) {
    t.over_cap = true;
    return 0;  // stops the transfer
  }
  return size * count;
}

std::string reason_of(const std::string& status_line) {
  // "HTTP/1.1 500 Internal Server Error\r\n" -> "Internal Server Error"
  auto first = status_line.find(' ');
  if (first == std::string::npos) return {};
  auto second = status_line.find(' ', first + 1);
  if (second == std::string::npos) return {};
  std::string reason = status_line.substr(second + 1);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
  return reason;
}

using Result = state::PersistedAdapterManifestFetchResult;

void log_line(context::AppCtx& ctx, std::string_view status, std::string summary) {
  ctx.log->push(log::LogCategory::AdapterManifest, status, std::move(summary));
}

// Finishes a check that went wrong. The log wording depends on `reached_endpoint`, so the caller
// must have set it before; the time and that flag are kept in the returned result.
Result failed(context::AppCtx& ctx, Result result, std::string error) {
  log_line(ctx, "warn",
           result.reached_endpoint
               ? fmt::format("Adapter-manifest check reached the endpoint but couldn't use the response: {}", error)
               : fmt::format("Adapter-manifest check failed: {}", error));
  result.error = std::move(error);
  return result;
}

// Everything of a check after its time was taken: fetch, read, parse, apply, log. Blocking.
Result run_check(context::AppCtx& ctx, const std::string& url, std::uint64_t checked_at_ms) {
  Result result;
  result.checked_at_ms = checked_at_ms;
  CatalogFetch fetch = fetch_catalog_document(url);
  if (fetch.unreachable) {
    return failed(ctx, result, fmt::format("couldn't reach the adapter-manifest endpoint: {}", *fetch.unreachable));
  }
  result.reached_endpoint = true;
  // A 404 counts as a completed check with nothing to apply: no error is set and no line is
  // logged.
  if (fetch.status == 404) return result;
  if (fetch.status < 200 || fetch.status > 299) {
    return failed(ctx, result,
                  fmt::format("adapter-manifest endpoint returned HTTP {} {}", fetch.status, fetch.status_line_reason));
  }
  // Must come before the parse, because a body cut off by the cap, the time limit or a lost
  // connection is still in `fetch.body`.
  if (fetch.body_error)
    return failed(ctx, result, fmt::format("adapter-manifest response body: {}", *fetch.body_error));
  auto document = models::parse_adapter_manifest_document(fetch.body);
  if (!document) {
    return failed(
        ctx, result,
        fmt::format("adapter-manifest response was not valid JSON for the expected shape: {}", document.error()));
  }
  auto entries = std::move(document).value().entries;
  // Counted before anything is applied, so the refusal is all or nothing: 200 entries pass, 201
  // leave the index untouched.
  if (entries.size() > kCatalogEntryCap) {
    return failed(ctx, result,
                  fmt::format("adapter-manifest document has {} entries, exceeding the {}-entry safety cap -- "
                              "refusing rather than processing a possibly-compromised or misconfigured manifest",
                              entries.size(), kCatalogEntryCap));
  }
  // A refused entry goes to `rejected` and doesn't set `error`, so a check whose entries were all
  // refused still counts as one without error.
  for (const auto& outcome : models::instance().apply_entries(std::move(entries))) {
    if (outcome.applied()) {
      log_line(ctx, "info",
               fmt::format("Applied manifest entry '{}' (claude_alias: {})", outcome.id, outcome.claude_alias));
      result.applied_ids.push_back(outcome.id);
    } else {
      log_line(ctx, "warn", fmt::format("Rejected manifest entry '{}': {}", outcome.id, *outcome.refusal));
      result.rejected.emplace_back(outcome.id, *outcome.refusal);
    }
  }
  return result;
}

// A clock set before 1970 gives 0; casting -1 ms directly would give the largest 64-bit number.
std::uint64_t unix_ms(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_wall().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A build without an update service has no catalog to check: the check answers this, and asks, saves and logs
// nothing.
http::Response catalog_updates_unavailable() {
  json::Value body = json::Value::object();
  body["error"] = kCatalogUpdatesUnavailable;
  return http::Response::json(501, json::dump(body));
}

// Shared by both route handlers, which keep it alive. The context and the address are set before
// the routes are registered and only read afterwards.
struct CatalogRoutes {
  std::shared_ptr<context::AppCtx> ctx;
  std::string document_url;  // empty: this build has no update service
  async::AsyncMutex lock;    // one check at a time; a waiting request then runs its own

  asio::awaitable<http::Response> check(http::Request& request) {
    if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
    if (document_url.empty()) co_return catalog_updates_unavailable();
    auto guard = co_await lock.lock();
    // Taken once the lock is held, so a request that waited records when its own check began, and
    // saved times follow the order of the checks.
    const std::uint64_t checked_at_ms = unix_ms(*ctx->clock);
    Result result;
    // The references to `result` and to this object stay valid because the coroutine is suspended
    // until the work is done.
    auto work = [this, checked_at_ms, &result] {
      result = run_check(*ctx, document_url, checked_at_ms);
      // Failed checks are saved too. When the save itself fails, the client still gets the result,
      // and only the log tells that it won't be kept.
      if (auto saved = ctx->state->set_adapter_manifest_last_fetch_result(result); !saved.ok()) {
        log_line(*ctx, "warn", fmt::format("Couldn't persist adapter-manifest fetch result: {}", saved.error()));
      }
    };
    co_await async::on_blocking_pool(ctx->blocking_executor, std::move(work));
    co_return http::Response::json(200, json::to_string(result));
  }

  http::Response status() const {
    json::Value body = json::Value::object();
    std::optional<std::uint64_t> at;
    std::optional<Result> result;
    // Without an update service no saved result is this build's own (earlier versions saved the missing address
    // as a failed check): none is shown.
    if (!document_url.empty()) {
      at = ctx->state->get_adapter_manifest_last_fetch_at_ms();
      result = ctx->state->get_adapter_manifest_last_fetch_result();
    }
    // Both members are always present, as null until a check has been saved.
    body["last_checked_at_ms"] = at ? json::Value(*at) : json::Value(nullptr);
    body["result"] = result ? json::to_value(*result) : json::Value(nullptr);
    return http::Response::json(200, json::dump(body));
  }
};

}  // namespace

// Sorts the end of the transfer into three cases: no status received (`unreachable`), a status
// with a broken body (`body_error`), or a whole response. A time limit that strikes after the
// headers therefore gives a status of, say, 200 together with a `body_error`.
CatalogFetch fetch_catalog_document(const std::string& url, std::size_t body_cap, std::chrono::milliseconds limit) {
  CatalogFetch out;
  Transfer t;
  t.cap = body_cap;
  t.curl = curl_easy_init();
  if (t.curl == nullptr) {
    out.unreachable = "couldn't set up the HTTP client";
    return out;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its own 3xx status, which `run_check` reports as a failure.
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(t.curl);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(t.curl);
  // Curl may leave the buffer empty on an error, hence the general text for the code as a
  // fallback. The buffer is ours, so it can be read after the cleanup.
  const std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  if (status == 0) {
    out.unreachable = message;
    return out;
  }
  out.status = static_cast<unsigned>(status);
  out.status_line_reason = reason_of(t.status_line);
  out.body = std::move(t.body);
  // Tested before `code`, since stopping in `on_body` also makes curl return an error, whose
  // general text would hide the real reason.
  if (t.over_cap) {
    out.body_error =
        fmt::format("response body exceeded the {}-byte safety cap \u2014 refusing to buffer further", body_cap);
  } else if (code != CURLE_OK) {
    out.body_error = fmt::format("error reading response body: {}", message);
  }
  return out;
}

void register_catalog_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                             std::string update_service_url) {
  // The update service that publishes the catalog document is also a host engine builds may come from.
  models::instance().set_trusted_download_hosts(models::trusted_download_hosts(update_service_url));
  auto routes = std::make_shared<CatalogRoutes>();
  routes->ctx = ctx;
  // The last use of the argument, which is moved from here, so the trusted hosts must be derived
  // above. The path brings its own leading slash and is simply appended.
  if (!update_service_url.empty())
    routes->document_url = std::move(update_service_url) + std::string(kCatalogDocumentPath);
  router.post("/api/adapter-manifest/check", [routes](http::Request& r) { return routes->check(r); });
  router.get("/api/adapter-manifest/status",
             [routes](http::Request&) -> asio::awaitable<http::Response> { co_return routes->status(); });
}

}  // namespace zv::dashboard
