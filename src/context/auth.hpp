#pragma once
// Access control of the gateway: the Host pin that refuses requests addressed to any name other than this
// machine's loopback address, the one gateway-key check every protected handler calls, and the
// authenticated body readers of protected POST routes (key first, then size, then JSON).
//
// A reader returns either its value or the finished refusal response:
//     auto body = co_await AuthedJson<GuardSettingsPatch>::read(*ctx, request);
//     if (!body) co_return body.take_refusal();
//     use(body.value());
// The client routes read their protocol's request through the generic reader with that protocol's parser:
//     auto body = co_await AuthedBody<protocol::AnthropicBody>::read(ctx, request, ErrorForm::anthropic,
//                                                                    protocol::parse_anthropic_body);

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_server.hpp"
#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/error_body.hpp"
#include "util/result.hpp"

namespace zv::context {

struct AppCtx;

// The fixed text of every failed key check (answered 401, kind "authentication_error").
inline constexpr std::string_view AUTH_FAILURE_MESSAGE =
    "Missing or invalid Gateway API key \u2014 check Settings \u2192 Connection \u2192 Gateway against the key "
    "shown in Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a "
    "rotation) \u2014 copy the current one from there again.";

inline constexpr std::string_view kBodyTooLargeMessage =
    "Request body exceeds this route's configured size limit \u2014 likely a very large conversation history, tool "
    "schema set, or embedded attachment. Trim the request or start a fresh conversation.";

// The body limit of the three client inference routes.
inline constexpr std::size_t kInferenceBodyLimit = 104'857'600;

// Which of the two error bodies a route answers with.
enum class ErrorForm { anthropic, openai };

// ---------------------------------------------------------------------------------------------- Host pin

// Whether a Host header value names this machine's loopback address ("localhost", "127.0.0.1", "::1",
// optionally bracketed, optionally with a port).
bool host_is_loopback(std::string_view host);

// The router's layer: none to pass the request on, or the 403 refusal (logged, rate-limited).
std::optional<http::Response> pin_host_to_loopback(AppCtx& ctx, const http::Request& request);

// ---------------------------------------------------------------------------------------------- key check

// True when "x-api-key" or "authorization" (after any leading "Bearer ") carries the gateway key; compared
// in constant time. A refusal is logged (rate-limited per reason) before false is returned.
bool check_gateway_auth(AppCtx& ctx, const http::HeaderMap& headers);

// The gateway's error body for a client or dashboard refusal, as a JSON response.
http::Response error_response(ErrorForm form, unsigned status, protocol::ApiErrorKind kind, std::string_view message);
// The refusal of a failed key check: 401, "authentication_error", AUTH_FAILURE_MESSAGE.
http::Response auth_refusal(ErrorForm form = ErrorForm::anthropic);

// The gateway key as the state service hands it out; a failed save of a newly made key is logged.
std::string current_gateway_key(AppCtx& ctx);

// ---------------------------------------------------------------------------------------------- body readers

// A reader's outcome: the value, or the finished refusal.
template <class T>
class Authed {
 public:
  Authed(T value) : value_(std::move(value)) {}                     // NOLINT(implicit)
  Authed(http::Response refusal) : refusal_(std::move(refusal)) {}  // NOLINT(implicit)

  explicit operator bool() const { return value_.has_value(); }
  T& value() { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  http::Response take_refusal() { return std::move(*refusal_); }

 private:
  std::optional<T> value_;
  std::optional<http::Response> refusal_;
};

// Key check, then the whole body under the route's limit. Refusals: 401, 413 "context_overflow_error",
// 400 "Invalid JSON body: {}".
boost::asio::awaitable<Authed<std::string>> read_authed_bytes(AppCtx& ctx, http::Request& request, ErrorForm form);

// The 400 refusal for a body that does not parse as the reader's record.
http::Response invalid_json_body(ErrorForm form, std::string_view reader_error);

// Logs what a body that was read leaves for the operator to know. Only a /v1/messages body has anything:
// a warning when its raw tool inputs could not be read (the request itself is served).
template <class T>
void log_body_notes(AppCtx&, const T&) {}
void log_body_notes(AppCtx& ctx, const protocol::AnthropicBody& body);

// Key check, the whole body under the route's limit, then `parse` (Result<T>(std::string_view)) over the bytes;
// a parse error is refused 400 "Invalid JSON body: {}" in the given error form.
template <class T>
struct AuthedBody {
  template <class Parse>
  static boost::asio::awaitable<Authed<T>> read(AppCtx& ctx, http::Request& request, ErrorForm form, Parse parse) {
    auto bytes = co_await read_authed_bytes(ctx, request, form);
    if (!bytes) co_return bytes.take_refusal();
    Result<T> record = parse(std::string_view(bytes.value()));
    std::string().swap(bytes.value());  // the raw body is not needed once it is read as a record
    if (!record) co_return invalid_json_body(form, record.error());
    log_body_notes(ctx, record.value());
    co_return std::move(record).value();
  }
};

// Dashboard bodies: a JSON record read with the strict JSON layer; Anthropic error form.
template <json::Record T>
struct AuthedJson {
  static boost::asio::awaitable<Authed<T>> read(AppCtx& ctx, http::Request& request) {
    return AuthedBody<T>::read(ctx, request, ErrorForm::anthropic,
                               [](std::string_view bytes) { return json::read<T>(bytes); });
  }
};

}  // namespace zv::context
