// Route matching, methods, HEAD, 405 with Allow, path parameters and the layer that runs before routing.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

using namespace zv::http;

namespace zv::http {
namespace {

// Drives a router in memory, without sockets, and checks the status, body and headers it returns.
// Handlers made by answer echo their label, the path parameters and the body limit, so the
// response text shows which route ran and what the router put into the request. Tests take the
// routes from sample_router and pass each request through run, which finishes the coroutine before
// returning. The query string parser is tested on its own.
Handler answer(std::string text) {
  return [text](Request& r) -> asio::awaitable<Response> {
    std::string body = text;
    for (const auto& [name, value] : r.params) body += " " + name + "=" + value;
    body += " limit=" + std::to_string(r.body_limit);
    co_return Response::text(200, body);
  };
}

Response run(const Router& router, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  // Without a '?', find gives npos and substr keeps the whole target; "/api/logs?x=1" becomes
  // "/api/logs".
  req.path = target.substr(0, target.find('?'));
  asio::io_context io;
  // co_spawn only queues the coroutine. io.run() executes it on this thread, so it must come
  // before fut.get(), which would otherwise block forever; get also rethrows what the handler
  // threw.
  auto fut = asio::co_spawn(io, router.handle(req), asio::use_future);
  io.run();
  return fut.get();
}

Router sample_router() {
  Router r;
  r.get("/api/logs", answer("logs"));
  r.post("/api/mlx/provision", answer("provision-start"));
  r.del("/api/mlx/provision", answer("provision-delete"));
  r.get("/api/models/live-status", answer("live"));
  r.post("/api/models/:alias/disable", answer("disable"));
  r.get("/api/models/:alias", answer("model"));
  // 104857600 is 100 * 1024 * 1024; routes registered without options report 2097152, which is 2 *
  // 1024 * 1024.
  r.post("/v1/messages", answer("messages"), RouteOptions{104'857'600});
  return r;
}

TEST(Router, MatchesExactPathsMethodsAndParameters) {
  const Router router = sample_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/api/logs", 200, "logs limit=2097152"},
      {"GET", "/api/logs?x=1", 200, "logs limit=2097152"},
      {"GET", "/api/logs/", 404, ""},
      {"GET", "/api/log", 404, ""},
      {"POST", "/api/mlx/provision", 200, "provision-start limit=2097152"},
      {"DELETE", "/api/mlx/provision", 200, "provision-delete limit=2097152"},
      {"POST", "/api/models/qwen%20coder/disable", 200, "disable alias=qwen coder limit=2097152"},
      {"POST", "/api/models//disable", 404, ""},
      {"GET", "/api/models/live-status", 200, "live limit=2097152"},  // a static segment wins over ":alias"
      {"GET", "/api/models/other", 200, "model alias=other limit=2097152"},
      {"POST", "/v1/messages", 200, "messages limit=104857600"},
      {"HEAD", "/api/logs", 200, "logs limit=2097152"},
      {"GET", "/api/models/%ff", 400, ""},
  };
  for (const auto& c : cases) {
    const Response res = run(router, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // Bodies are compared for 200 only, so the empty text in the 404 and 400 rows is not checked.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST(Router, WrongMethodIs405WithAllow) {
  const Router router = sample_router();
  const Response get = run(router, "GET", "/api/mlx/provision");
  EXPECT_EQ(get.status, 405u);
  ASSERT_NE(get.header("allow"), nullptr);
  // The comparison is exact, so the order counts: sample_router registers POST before DELETE on
  // this path.
  EXPECT_EQ(*get.header("allow"), "POST,DELETE");
  const Response post = run(router, "POST", "/api/logs");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(*post.header("allow"), "GET,HEAD");
}

TEST(Router, LayerAnswersBeforeRouting) {
  Router router = sample_router();
  router.set_layer([](const Request& r) -> std::optional<Response> {
    // "/nowhere" has no route, so 403 instead of 404 shows that the layer answered first; nullopt
    // lets routing go on.
    if (r.path.find("blocked") != std::string::npos || r.path == "/nowhere") return Response::empty(403);
    return std::nullopt;
  });
  EXPECT_EQ(run(router, "GET", "/nowhere").status, 403u);
  EXPECT_EQ(run(router, "GET", "/api/logs").status, 200u);
}

TEST(Router, QueryStrings) {
  const auto pairs = parse_query("model_id=qwen%2F3&x=a+b&flag");
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0], (std::pair<std::string, std::string>{"model_id", "qwen/3"}));
  EXPECT_EQ((*pairs)[1].second, "a b");
  EXPECT_EQ((*pairs)[2], (std::pair<std::string, std::string>{"flag", ""}));
  // A cut-off escape, non-hex digits and a byte that is not valid UTF-8 each fail the whole parse.
  for (const char* bad : {"a=%", "a=%zz", "a=%ff"}) EXPECT_FALSE(parse_query(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zv::http
