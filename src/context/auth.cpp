/*
 * Decides whether a request may be served and turns each refusal into a finished response. The
 * Host pin looks at the Host header alone; the body readers run the key check first, against the
 * key the state service holds at that moment, and only then await the body. Key and body refusals
 * share one error builder, so the caller's ErrorForm settles their shape. With a blocking pool, a
 * newly made key is handed out without waiting for its save.
 */
#include "context/auth.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "context/app_ctx.hpp"
#include "context/gateway_config.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "util/text.hpp"

namespace zv::context {

namespace {

// Returns a view into the caller's text, so that text must outlive the result; blank input gives
// an empty view.
std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Length first, then every byte pair without stopping early.
bool equal_in_constant_time(std::string_view candidate, std::string_view key) {
  // Equal sizes also keep candidate[i] in range in the loop below.
  if (candidate.size() != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Differing bits pile up and no later byte can clear them: 'a' against 'c' gives 0x61 ^ 0x63 =
    // 0x02, so diff stays nonzero whatever follows.
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(candidate[i]) ^ static_cast<unsigned char>(key[i])));
  }
  return diff == 0;
}

void log_refusal(AppCtx& ctx, std::string_view reason) {
  ctx.log->push_rate_limited(
      reason, log::log_texts::kRequestCheckWindow, log::LogCategory::Auth, "warn",
      [reason](std::uint64_t suppressed) { return log::log_texts::unauthenticated_summary(reason, suppressed); });
}

}  // namespace

// ------------------------------------------------------------------------------------------------ Host pin

bool host_is_loopback(std::string_view host) {
  if (host.find('@') != std::string_view::npos) return false;
  std::string_view name;
  if (!host.empty() && host.front() == '[') {
    // For "[::1]:54321" rest is "::1]:54321", close is 3, after is ":54321" and name is "::1".
    // Only a colon or nothing may follow the bracket, so "[::1]x" is refused.
    const std::string_view rest = host.substr(1);
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    name = rest.substr(0, close);
  } else {
    const auto first = host.find(':');
    if (first == std::string_view::npos) {
      name = host;
    } else {
      // A second colon without brackets leaves no clear split between name and port, so only the
      // bracketed form reaches the "::1" comparison below.
      if (host.find(':', first + 1) != std::string_view::npos) return false;
      name = host.substr(0, first);
    }
  }
  if (name.empty()) return false;
  // Host names ignore case: "LocalHost:8080" is cut to "LocalHost" and matches once lowered.
  const std::string lowered = util::ascii_lower(name);
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

std::optional<http::Response> pin_host_to_loopback(AppCtx& ctx, const http::Request& request) {
  const std::string* host = request.headers.first("host");
  // Only a Host that is present, visible ASCII and not loopback is refused; a request without the
  // header is passed on.
  if (host == nullptr || !http::is_visible_ascii(*host) || host_is_loopback(*host)) return std::nullopt;
  const std::string value = *host;
  // One key covers every refused name, so different hosts share a single log window; the 403 is
  // still built for each request.
  ctx.log->push_rate_limited(
      log::log_texts::kNonLoopbackHostKey, log::log_texts::kRequestCheckWindow, log::LogCategory::Auth, "warn",
      [&value](std::uint64_t suppressed) { return log::log_texts::non_loopback_host_summary(value, suppressed); });
  json::Writer w;
  w.begin_object().key("error").begin_object();
  w.field("message", fmt::format("Zorvane: this server only answers for its own loopback address, not {}.",
                                 util::quoted_excerpt(value, '\'')));
  w.field("type", "forbidden");
  w.end_object().end_object();
  return http::Response::json(403, w.take());
}

// ------------------------------------------------------------------------------------------------ key check

std::string current_gateway_key(AppCtx& ctx) {
  auto key = ctx.state->gateway_key_without_saving();
  if (!key.is_new) return std::move(key.value);
  // Every protected request asks for the key on an I/O thread: a key made just now is saved on the blocking
  // pool, and handed out at once (a failed save keeps it in memory for this run either way).
  auto save = [state = ctx.state, log = ctx.log] {
    // The job owns state and log through shared_ptr copies, so it can run on the pool without
    // relying on the caller's ctx reference.
    if (auto saved = state->persist(); !saved) {
      log->push(log::LogCategory::State, "error",
                fmt::format("Couldn't persist newly generated gateway key: {}", saved.error()));
    }
  };
  if (ctx.blocking_executor) {
    boost::asio::post(ctx.blocking_executor, std::move(save));
  } else {
    save();  // no blocking pool to hand it to
  }
  return std::move(key.value);
}

bool check_gateway_auth(AppCtx& ctx, const http::HeaderMap& headers) {
  const std::string key = current_gateway_key(ctx);
  const auto x_api_key = headers.first_visible("x-api-key");
  const auto authorization = headers.first_visible("authorization");
  if (!x_api_key && !authorization) {
    log_refusal(ctx, log::log_texts::kNoKeySupplied);
    return false;
  }
  bool accepted = false;
  // Either header is enough. The comparison stands left of "|| accepted" so that it runs even when
  // the other header has already matched.
  if (x_api_key) accepted = equal_in_constant_time(trim(*x_api_key), key) || accepted;
  if (authorization) {
    std::string_view candidate = *authorization;
    // The prefix is case-sensitive and removed as often as it repeats: "Bearer Bearer abc" leaves
    // "abc", while "bearer abc" is compared whole.
    constexpr std::string_view kBearer = "Bearer ";
    while (candidate.starts_with(kBearer)) candidate.remove_prefix(kBearer.size());
    accepted = equal_in_constant_time(trim(candidate), key) || accepted;
  }
  if (!accepted) log_refusal(ctx, log::log_texts::kKeyMismatch);
  return accepted;
}

http::Response error_response(ErrorForm form, unsigned status, protocol::ApiErrorKind kind, std::string_view message) {
  const json::Value body =
      form == ErrorForm::openai ? protocol::error_body_openai(kind, message) : protocol::error_body(kind, message);
  return http::Response::json(status, json::dump(body));
}

http::Response auth_refusal(ErrorForm form) {
  return error_response(form, 401, protocol::ApiErrorKind::AuthenticationError, AUTH_FAILURE_MESSAGE);
}

// ------------------------------------------------------------------------------------------------ body readers

http::Response invalid_json_body(ErrorForm form, std::string_view reader_error) {
  return error_response(form, 400, protocol::ApiErrorKind::InvalidRequestError,
                        fmt::format("Invalid JSON body: {}", reader_error));
}

// A failed key check returns before any of the body is read. Both references must stay valid until
// the coroutine finishes.
boost::asio::awaitable<Authed<std::string>> read_authed_bytes(AppCtx& ctx, http::Request& request, ErrorForm form) {
  if (!check_gateway_auth(ctx, request.headers)) co_return auth_refusal(form);
  http::BodyRead body = co_await request.read_body();
  switch (body.outcome) {
    case http::BodyRead::Outcome::ok: co_return std::move(body.bytes);
    case http::BodyRead::Outcome::too_large:
      co_return error_response(form, 413, protocol::ApiErrorKind::ContextOverflowError, kBodyTooLargeMessage);
    case http::BodyRead::Outcome::failed: break;
  }
  // A body that could not be read in full is answered with the same 400 as one that does not
  // parse.
  co_return invalid_json_body(form, body.error);
}

// Overload resolution prefers this non-template function to the empty template in the header, so
// AuthedBody reaches it for AnthropicBody alone.
void log_body_notes(AppCtx& ctx, const protocol::AnthropicBody& body) {
  if (!body.raw_tool_inputs_error) return;
  const std::string gap(26, ' ');
  ctx.log->push(log::LogCategory::Gateway, "warn",
                fmt::format("Tool-argument key-order preservation is not active for this request: the shadow parse "
                            "failed ({}).{}The request itself is unaffected, but replayed tool calls will use "
                            "alphabetized argument order,{}which costs an APC prefix-cache hit on MLX.",
                            *body.raw_tool_inputs_error, gap, gap));
}

}  // namespace zv::context
