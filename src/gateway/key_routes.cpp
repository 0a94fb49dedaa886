/*
 * Gives the gateway key to the dashboard in exchange for a one-time nonce, and handles key
 * rotation, pausing and status. serve_ui stores a fresh nonce in the shared ctx.reveal_nonces
 * table and writes the same value into the page; gateway_key_reveal takes a nonce from a request
 * body and erases it before it answers with the key. Both hold the table's mutex while they prune
 * and change it. Rotation, pause and resume use no nonce and go through check_gateway_auth before
 * they change anything.
 */
#include "gateway/key_routes.hpp"

#include <fmt/format.h>

#include "app_control/app_control.hpp"
#include "context/auth.hpp"
#include "gateway/gateway.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace zv::gateway {

namespace {

http::Response key_body(std::string_view key) {
  json::Writer w;
  w.begin_object().field("key", key).end_object();
  return http::Response::json(200, w.take());
}

http::Response paused_body(bool paused) {
  return http::Response::json(200, paused ? R"({"paused":true})" : R"({"paused":false})");
}

// The framework-style JSON body reading of the reveal route, once the content type was found to be JSON: 400
// for malformed JSON, 422 for JSON that does not fit the record.
std::optional<http::Response> read_reveal_body(const std::string& bytes, GatewayKeyRevealBody& out) {
  auto doc = json::parse_document(bytes);
  if (!doc) return http::rejection(400, "Failed to parse the request body as JSON: " + doc.error());
  const json::Value& root = doc->root;
  // The record may also come as an array of its fields: ["abc"] reads like {"nonce":"abc"}, while
  // [] and ["a","b"] get a 422 that names their length.
  if (root.is_array()) {
    if (root.size() != 1) {
      return http::rejection(422, fmt::format("Failed to deserialize the JSON body into the target type: invalid "
                                              "length {}, expected struct GatewayKeyRevealBody with 1 element",
                                              root.size()));
    }
    // Checked ahead of get<std::string>() so that [5] or [null] is answered with a 422.
    if (!root[0].is_string()) {
      return http::rejection(422,
                             "Failed to deserialize the JSON body into the target type: invalid type for "
                             "the nonce, expected a string");
    }
    out.nonce = root[0].get<std::string>();
    return std::nullopt;
  }
  // Everything but an array is left to json::read, whose error text goes into the 422.
  auto record = json::read<GatewayKeyRevealBody>(*doc);
  if (!record) {
    return http::rejection(422, "Failed to deserialize the JSON body into the target type: " + record.error());
  }
  out = std::move(record).value();
  return std::nullopt;
}

}  // namespace

GatewayKeyRevealBody GatewayKeyRevealBody::from_json(const json::Object& o) {
  return GatewayKeyRevealBody{o.required<std::string>("nonce")};
}

// The caller must hold the table's mutex. The age test is strict, so a nonce exactly 300 seconds
// old is kept.
void prune_expired_reveal_nonces(RevealNonceTable& table, std::chrono::steady_clock::time_point now) {
  std::erase_if(table, [now](const auto& entry) { return now - entry.second > kRevealNonceLifetime; });
  // The bound is >= so that there is room for the nonce serve_ui adds next: 50 entries shrink to
  // 49, and the new one makes 50. The map has no order by time, hence the scan for the oldest.
  while (table.size() >= kRevealNonceCapacity) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    table.erase(oldest);
  }
}

bool reveal_request_is_same_origin(context::AppCtx& ctx, const http::HeaderMap& headers) {
  const auto host = headers.first_visible("host");
  // A missing Host is refused first, since the expected origin is built from it.
  if (!host) return false;
  if (!context::host_is_loopback(*host)) {
    ctx.log->push(log::LogCategory::Auth, "warn",
                  fmt::format("Rejected a /reveal call for a non-loopback Host {} \u2014 this server only answers for "
                              "its own loopback address.",
                              util::quoted_excerpt(*host, '\'')));
    return false;
  }
  std::string expected = "http://";
  expected.append(*host);
  if (headers.first("origin") != nullptr) {
    // An Origin that can be read decides alone: "null" is refused even if the Referer would match.
    if (const auto origin = headers.first_visible("origin")) {
      return !origin->empty() && util::ascii_iequals(*origin, expected);
    }
  }
  if (const auto referer = headers.first_visible("referer")) {
    if (util::ascii_iequals(*referer, expected)) return true;
    return referer->size() > expected.size() && util::ascii_iequals(referer->substr(0, expected.size()), expected) &&
           (*referer)[expected.size()] == '/';
  }
  ctx.log->push(log::LogCategory::Auth, "warn", "Rejected a /reveal call with neither Origin nor Referer set");
  return false;
}

http::Response serve_ui(context::AppCtx& ctx, const http::HeaderMap& headers) {
  const std::string nonce = util::uuid_v4_simple();
  {
    // The nonce is in the table before the page that carries it is rendered, and the lock is
    // released before the rendering starts.
    std::lock_guard lock(ctx.reveal_nonces.mutex);
    const auto now = ctx.clock->now_monotonic();
    prune_expired_reveal_nonces(ctx.reveal_nonces.issued, now);
    ctx.reveal_nonces.issued.emplace(nonce, now);
  }
  http::Response res;
  res.status = 200;
  // A separate value from the reveal nonce, because this one is also sent in a response header
  // while the other can be exchanged for the key.
  const std::string csp_nonce = util::uuid_v4_simple();
  // A stored copy of the page would hold a nonce that is spent or expired, hence "no-store". The
  // body depends on Accept-Encoding, hence "vary".
  res.headers = {{"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store, no-cache, must-revalidate"},
                 {"content-security-policy", dashboard_content_security_policy(csp_nonce)},
                 {"vary", "accept-encoding"}};
  const std::string* accept_encoding = headers.first("accept-encoding");
  if (accept_encoding != nullptr && accepts_gzip(*accept_encoding)) {
    res.headers.emplace_back("content-encoding", "gzip");
    res.body = ctx.dashboard_page->render_gzip(nonce, csp_nonce);
  } else {
    res.body = ctx.dashboard_page->render(nonce, csp_nonce);
  }
  return res;
}

http::Response gateway_key(context::AppCtx& ctx) {
  const std::string key = context::current_gateway_key(ctx);
  std::string masked;
  // The count is fixed, so the masked text does not show how long the key is.
  for (int i = 0; i < 10; ++i) masked += "\u2022";
  // A 20-character key is cut at 16. For one under four characters the unsigned size() - 4 would
  // wrap round, so the cut is at 0.
  masked += key.substr(key.size() >= 4 ? key.size() - 4 : 0);
  json::Writer w;
  w.begin_object().field("masked", masked).end_object();
  return http::Response::json(200, w.take());
}

boost::asio::awaitable<http::Response> gateway_key_rotate(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) co_return context::auth_refusal();
  // Read before the change, because comparing it with the returned key is how a failed save is
  // told apart below.
  const std::string key_before = context::current_gateway_key(ctx);
  const auto rotate = [](state::AppState& s) { return s.rotate_gateway_key(); };
  auto rotation = state::change_on_blocking_pool(*ctx.state, ctx.blocking_executor, rotate);
  const state::WithSave<std::string> rotated = co_await std::move(rotation);
  if (!rotated.save.ok()) {
    ctx.log->push(log::LogCategory::State, "error",
                  fmt::format("Couldn't persist rotated gateway key: {}", rotated.save.error()));
    // After a failed save, an unchanged key means the old one stays in force, and the reply is a
    // 200 with a warning. A changed key falls through and is answered as a rotation.
    if (rotated.value == key_before) {
      json::Writer w;
      w.begin_object()
          .field("key", rotated.value)
          .field("warning", fmt::format("not rotated: the new key couldn't be persisted to disk, so the current key "
                                        "stays in force: {}",
                                        rotated.save.error()))
          .end_object();
      co_return http::Response::json(200, w.take());
    }
  }
  ctx.log->push(log::LogCategory::Auth, "info", "Gateway key rotated \u2014 the previous key is no longer valid");
  co_return key_body(rotated.value);
}

boost::asio::awaitable<http::Response> gateway_key_reveal(context::AppCtx& ctx, http::Request& request) {
  // The content type is checked before a byte of the body is read.
  if (!http::has_json_content_type(request)) {
    co_return http::rejection(415, "Expected request with `Content-Type: application/json`");
  }
  http::BodyRead body = co_await request.read_body();
  if (body.outcome == http::BodyRead::Outcome::too_large) {
    co_return http::rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (body.outcome == http::BodyRead::Outcome::failed) co_return http::rejection(400, body.error);
  GatewayKeyRevealBody reveal;
  if (auto refused = read_reveal_body(body.bytes, reveal)) co_return std::move(*refused);

  // Comes before the nonce is touched, so a call refused here does not use it up.
  if (!reveal_request_is_same_origin(ctx, request.headers)) co_return context::auth_refusal();
  bool redeemed = false;
  {
    // Pruning first removes expired nonces, so the erase alone decides: it returns 1 for a nonce
    // still in the table, otherwise 0. Finding and removing are one step under the lock, so two
    // calls with the same nonce cannot both succeed. Keep co_await out of this block, as the
    // coroutine could resume on another thread while holding the mutex.
    std::lock_guard lock(ctx.reveal_nonces.mutex);
    prune_expired_reveal_nonces(ctx.reveal_nonces.issued, ctx.clock->now_monotonic());
    redeemed = ctx.reveal_nonces.issued.erase(reveal.nonce) == 1;
  }
  if (!redeemed) co_return context::auth_refusal();
  const std::string key = context::current_gateway_key(ctx);
  ctx.log->push(log::LogCategory::Auth, "info", "Gateway key issued to the dashboard");
  co_return key_body(key);
}

http::Response gateway_status(context::AppCtx& ctx) {
  json::Writer w;
  w.begin_object()
      .field("paused", ctx.gateway_paused->load())
      .field("version", ctx.services.app_handle ? app_control::app_version_or_fallback(*ctx.services.app_handle)
                                                : std::string(app_control::kFallbackAppVersion))
      .end_object();
  return http::Response::json(200, w.take());
}

// The former state is not looked at: a second pause logs again and gives the same answer.
http::Response gateway_pause(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  ctx.gateway_paused->store(true);
  ctx.log->push(log::LogCategory::State, "info",
                "Gateway paused \u2014 inference requests will be refused until resumed");
  return paused_body(true);
}

http::Response gateway_resume(context::AppCtx& ctx, const http::Request& request) {
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  ctx.gateway_paused->store(false);
  ctx.log->push(log::LogCategory::State, "info", "Gateway resumed");
  return paused_body(false);
}

}  // namespace zv::gateway
