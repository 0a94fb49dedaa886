/*
 * Registers one GET route whose handler copies the notices text into a new string for each 200
 * response, reading neither request nor context.
 */
#include "notices/third_party_notices.hpp"

#include "http/router.hpp"

namespace zv::notices {

context::RouteRegistrar third_party_notices_routes() {
  return [](http::Router& router, const std::shared_ptr<context::AppCtx>&) {
    router.get("/third-party-licenses.txt", [](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response::text(200, std::string(third_party_notices_text()));
    });
  };
}

}  // namespace zv::notices
