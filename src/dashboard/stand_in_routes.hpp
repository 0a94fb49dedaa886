#pragma once
// The routes of the gateway's route table whose subsystem is not built yet. Each is registered with its
// method, so a wrong method gets 405 with "Allow", and reads its query as the real route will (a malformed
// one is 400); it then answers 501 with {"error": what is not available yet}. A stand-in is added only where
// no area has registered the (method, path) already, so registering the real route first replaces it.

#include <string_view>
#include <variant>

#include "http/router.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::dashboard {

// The query a route reads before its handler.
enum class StandInQuery { none, mlx_model_id, llama_model_id };

struct StandInRoute {
  std::string_view method;
  std::string_view path;
  std::string_view subsystem;  // named in the 501 error
  bool key = true;             // the real route checks the gateway key
  StandInQuery query = StandInQuery::none;
};

// The query rejection text of a model-id query, or empty when the query reads.
std::string model_id_query_error(StandInQuery kind, const std::optional<std::string>& query);

// The `model_id` of a model route's query after the query's refusal (400) and the gateway key's (401), in that
// order.
std::variant<std::string, http::Response> authed_model_id(context::AppCtx& ctx, StandInQuery kind,
                                                          const http::Request& request);

void register_stand_in_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::dashboard
