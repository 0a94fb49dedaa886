#pragma once
// Route table of the gateway: exact path patterns with ":name" segments, one handler per method, a body limit
// per method route, HEAD served by GET routes, 404 for unknown paths and 405 with "Allow" for a known path
// with another method. One layer runs before every route (the Host pin); it may answer in the route's place.
//
// Every area registers its own routes on the router that `build_router` (gateway.hpp) makes. A handler
// gets the request with its path parameters, its route's body limit and Live Log category filled in; it owns its
// whole answer. A handler that throws is answered with a 500 by the server, which reports the failure first.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_server.hpp"

namespace zv::http {

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  // The Live Log category under which the server reports this route's failures ("inference" for the client
  // endpoints); the router copies it into the request.
  std::string log_category{kDefaultLogCategory};
  // Runs before anything the request carries is read, its path parameters included; an answer stops the request
  // there (the gateway-key check of routes that must refuse a stranger before looking at what it sent).
  std::function<std::optional<Response>(const Request&)> pre_check;
};

// Runs before routing; an answer stops the request there.
using Layer = std::function<std::optional<Response>(const Request&)>;

class Router {
 public:
  // Registers one method route. Patterns start with "/" and match whole segments; ":name" matches any one
  // non-empty segment. A path registered twice with the same method keeps the first handler.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return route("GET", pattern, std::move(handler), std::move(options));
  }
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return route("POST", pattern, std::move(handler), std::move(options));
  }
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    return route("DELETE", pattern, std::move(handler), std::move(options));
  }

  void set_layer(Layer layer) { layer_ = std::move(layer); }

  // Whether a route for `method` is registered on a pattern of the same shape (parameter names aside).
  bool has_route(std::string_view method, std::string_view pattern) const;

  asio::awaitable<Response> handle(Request& request) const;

  std::size_t path_count() const { return paths_.size(); }
  std::size_t method_route_count() const;
  // Every method route as "METHOD pattern", paths in the order first registered.
  std::vector<std::string> routes() const;

 private:
  struct MethodRoute {
    std::string method;
    Handler handler;
    RouteOptions options;
  };
  struct PathRoute {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<MethodRoute> methods;
  };
  // The best matching path and its decoded parameters; on an undecodable parameter, `bad_param` is set.
  struct Match {
    const PathRoute* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool bad_param = false;
  };
  Match match(std::string_view path) const;

  std::vector<PathRoute> paths_;
  Layer layer_;
};

// Percent-decoding; none when a "%" is not followed by two hex digits or the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);
// "a=1&b=x%20y" -> pairs ("+" is a space); none when a component cannot be decoded.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

// The plain-text rejection the router and the pre-handler readers answer with (unknown path, bad query ...).
// True when the request's content type is JSON: "application/json" or an "application/...+json" type, any
// parameters after ";" and the case of the type aside.
bool has_json_content_type(const Request& request);

Response rejection(unsigned status, std::string text);

}  // namespace zv::http
