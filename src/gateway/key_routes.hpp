#pragma once
// The gateway-key routes (masked key, rotation, the dashboard's one-time reveal), the dashboard page with its
// fresh reveal nonce, and the pause, resume and status routes of the gateway.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/dashboard_page.hpp"

namespace zv::context {
struct AppCtx;
}
#include "http/http_server.hpp"
#include "json/json.hpp"

namespace zv::gateway {

inline constexpr std::chrono::seconds kRevealNonceLifetime{300};
inline constexpr std::size_t kRevealNonceCapacity = 50;

struct GatewayKeyRevealBody {
  static constexpr std::string_view json_name = "GatewayKeyRevealBody";
  std::string nonce;
  static GatewayKeyRevealBody from_json(const json::Object& o);
};

using RevealNonceTable = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// Drops nonces issued more than 300 seconds before `now`, then the oldest while 50 or more remain.
void prune_expired_reveal_nonces(RevealNonceTable& table, std::chrono::steady_clock::time_point now);

// The Host is loopback and Origin (or, without one, Referer) is "http://" + that Host. Logs the
// non-loopback and the neither-header refusals.
bool reveal_request_is_same_origin(context::AppCtx& ctx, const http::HeaderMap& headers);

// GET "/": the page with a fresh reveal nonce, under a Content-Security-Policy with a fresh script nonce.
// Compressed when the request accepts gzip.
http::Response serve_ui(context::AppCtx& ctx, const http::HeaderMap& headers);
// GET "/api/gateway/key": {"masked": ten bullets and the key's last four characters}.
http::Response gateway_key(context::AppCtx& ctx);
// POST "/api/gateway/key/rotate". The new key is saved on the blocking pool.
boost::asio::awaitable<http::Response> gateway_key_rotate(context::AppCtx& ctx, const http::Request& request);
// POST "/api/gateway/key/reveal".
boost::asio::awaitable<http::Response> gateway_key_reveal(context::AppCtx& ctx, http::Request& request);

// GET "/api/gateway/status" ({"paused", "version"}: the running version, so that the page can show it without
// an update check), POST "/api/gateway/pause", POST "/api/gateway/resume" ({"paused"}).
http::Response gateway_status(context::AppCtx& ctx);
http::Response gateway_pause(context::AppCtx& ctx, const http::Request& request);
http::Response gateway_resume(context::AppCtx& ctx, const http::Request& request);

}  // namespace zv::gateway
