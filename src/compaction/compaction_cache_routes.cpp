/*
 * Answers two GET requests from the shared summary cache: one with its counters, the other with a
 * stored message set looked up by hash. The second checks the caller's key before it loads
 * anything, then leaves it to a plain function to turn the lookup into a JSON reply.
 */
#include "compaction/compaction_cache_routes.hpp"

#include "compaction/compaction_cache.hpp"
#include "context/app_ctx.hpp"
#include "context/auth.hpp"
#include "json/json.hpp"

namespace zv::compaction {

namespace asio = boost::asio;

http::Response compaction_cache_source(const CompactionCache& cache, const std::string& content_hash) {
  auto text = cache.load_source(content_hash);
  // A load that fails for whatever reason becomes a 404 carrying the error text.
  if (!text) {
    json::Value body = json::Value::object();
    body["error"] = text.error();
    return http::Response::json(404, json::dump(body));
  }
  json::Value body = json::Value::object();
  body["content_hash"] = content_hash;
  if (auto parsed = json::parse(text.value())) {
    body["messages"] = std::move(parsed).value();
  } else {
    // Stored text that does not parse as JSON is still answered with 200, as a string under "raw".
    body["raw"] = text.value();
  }
  return http::Response::json(200, json::dump(body));
}

void register_compaction_cache_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                      std::shared_ptr<CompactionCache> cache) {
  router.get("/api/compaction-cache/stats", [cache](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, stats_json(cache->stats()));
  });
  router.get("/api/compaction-cache/source/:content_hash",
             [ctx, cache](http::Request& request) -> asio::awaitable<http::Response> {
               if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
               co_return compaction_cache_source(*cache, std::string(request.param("content_hash")));
             });
}

}  // namespace zv::compaction
