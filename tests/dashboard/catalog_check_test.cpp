// The catalog check against a loopback stand-in of the update service, and its saved status.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard_routes.hpp"
#include "json/json.hpp"
#include "models/manifest_fixtures.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"

namespace zv::testing {
namespace {

// Answers one request with a fixed response, then closes; the response may name the port it is served from.
class OneShotServer {
 public:
  // Wraps the fixed text in a callable that ignores the port, so both constructors share one path.
  explicit OneShotServer(std::string response)
      : OneShotServer([response = std::move(response)](std::uint16_t) { return response; }) {}
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even before the thread reaches accept. The thread is started in the body because
  // target_, declared after thread_, must exist before the thread writes to it.
  explicit OneShotServer(const std::function<std::string(std::uint16_t port)>& respond)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname below
    // then reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // respond runs here in the capture, on the constructing thread and after port_ is known. The
    // callable and whatever it refers to therefore need not outlive the constructor; the thread
    // owns just the finished text.
    thread_ = std::thread([this, response = respond(port_)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the listening socket down before a client came; the
      // thread then ends with target_ empty.
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // A request may arrive in several pieces, so this reads on until the blank line that ends
      // the headers. A body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      target_ = request.substr(0, request.find("\r\n"));
      std::size_t sent = 0;
      // send may take part of the data, so the loop goes on from the first unsent byte. A client
      // that stops reading early, as one may with the body over the size cap, makes send fail and
      // ends the loop; MSG_NOSIGNAL keeps that from killing the test process with SIGPIPE.
      while (sent < response.size()) {
        const auto n = ::send(conn, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(conn);
    });
  }
  // The order matters: the shutdown wakes a thread still waiting in accept, so that join can
  // return, and the descriptor is closed after the thread has stopped using it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the thread to finish, so target_ is read without a lock. Call it after the request
  // was made: with no client it would block in join. The empty thread put in place keeps thread_
  // joinable, since joining twice would throw, here on a second call or in the destructor.
  std::string request_line() {
    thread_.join();
    thread_ = std::thread([] {});
    return target_;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string target_;
};

// `status` is the code with its reason phrase, such as "404 Not Found". The length is counted from
// the body in bytes, so the client knows where it ends.
std::string http_response(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class CatalogCheckTest : public GatewayFixture {
 protected:
  // Starts nothing: the routes need the service's address, which a test has once its server is
  // bound. Each test calls start_against itself.
  void SetUp() override {}
  // Assigns the routes instead of appending, so a test that starts several gateways in turn leaves
  // no route to an earlier service behind.
  void start_against(const std::string& url) {
    extra_routes_ = {dashboard::dashboard_routes(url)};
    start();
  }
  Reply check() { return send("POST", "/api/adapter-manifest/check", {{"x-api-key", key()}}); }
  // The fixture clock's wall time in whole milliseconds. Expected bodies call this after the
  // check, so they match as long as the clock has not moved since.
  std::string at_ms() { return std::to_string(clock_->now_wall().time_since_epoch() / std::chrono::milliseconds(1)); }
};

TEST_F(CatalogCheckTest, AppliesEntriesLogsEachAndPersistsTheResult) {
  Json bad = llama_entry("dash-bad");
  // The bad entry stands between two good ones, which shows that a refusal stops neither the entry
  // before it nor the one after.
  bad["repo_id"] = "../escape";
  const std::string doc = document({llama_entry("dash-one"), bad, llama_entry("dash-two")}).dump();
  OneShotServer service(http_response("200 OK", doc));
  start_against(service.url());

  EXPECT_EQ(send("GET", "/api/adapter-manifest/status").body, R"({"last_checked_at_ms":null,"result":null})");
  // A check without the key must be turned away before the service is asked: the server answers a
  // single connection, and the check below needs it.
  EXPECT_EQ(send("POST", "/api/adapter-manifest/check").status, 401u);

  Reply r = check();
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(service.request_line(), "GET /adapter-manifest/latest.json HTTP/1.1");
  const std::string refusal =
      "manifest entry 'dash-bad' has an unsafe value for 'repo_id' ('../escape') \u2014 must be exactly two plain "
      "path components joined by a single '/' (org/repo, no '\\\\', no '..', not absolute, neither half empty); "
      "refusing to apply rather than risk a path-traversal write";
  EXPECT_EQ(r.body, R"({"checked_at_ms":)" + at_ms() +
                        R"(,"reached_endpoint":true,"applied_ids":["dash-one","dash-two"],"rejected":[["dash-bad",")" +
                        refusal + R"("]],"error":null})");
  // The newest line comes first, so lines[2] is about dash-one, lines[1] the refusal of dash-bad
  // and lines[0] about dash-two.
  auto lines = log_lines_with("adapter-manifest");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].status, "info");
  EXPECT_EQ(lines[2].summary.rfind("Applied manifest entry 'dash-one' (claude_alias: ", 0), 0u);
  EXPECT_EQ(lines[1].status, "warn");
  EXPECT_EQ(lines[0].status, "info");

  // The saved result survives a restart.
  runtime_.reset();
  // The routes set by start_against are still in place. The server has used up its one answer, so
  // the result below has to come from what was saved.
  start();
  EXPECT_EQ(send("GET", "/api/adapter-manifest/status").body,
            R"({"last_checked_at_ms":)" + at_ms() +
                R"(,"result":{"applied_ids":["dash-one","dash-two"],"checked_at_ms":)" + at_ms() +
                R"(,"error":null,"reached_endpoint":true,"rejected":[["dash-bad",")" + refusal + R"("]]}})");
}

TEST_F(CatalogCheckTest, RefusedResponses) {
  struct Case {
    std::string response;
    // Raw JSON as it stands in the reply, so a message carries its own quotes.
    std::string error;  // "null" for none
  };
  // One entry over the cap of 200, with distinct ids cap-0 to cap-200, so that the count is the
  // sole ground for refusing.
  const std::string entries_201 = [] {
    Json list = Json::array();
    for (int i = 0; i < 201; ++i) list.push_back(llama_entry("cap-" + std::to_string(i)));
    return document(list).dump();
  }();
  // A 404 counts as an endpoint that was reached and has no manifest: no error and no log line.
  // The blank body is 2 * 1024 * 1024 + 1 = 2097153 bytes, one more than the cap.
  const Case cases[] = {
      {http_response("404 Not Found", "nothing"), "null"},
      {http_response("500 Internal Server Error", "{}"),
       R"("adapter-manifest endpoint returned HTTP 500 Internal Server Error")"},
      {http_response("200 OK", std::string(2'097'153, ' ')),
       "\"adapter-manifest response body: response body exceeded the 2097152-byte safety cap \u2014 refusing to "
       "buffer further\""},
      {http_response("200 OK", entries_201),
       R"("adapter-manifest document has 201 entries, exceeding the 200-entry safety cap -- refusing rather than )"
       R"(processing a possibly-compromised or misconfigured manifest")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    OneShotServer service(c.response);
    start_against(service.url());
    Reply r = check();
    EXPECT_EQ(r.body, R"({"checked_at_ms":)" + at_ms() +
                          R"(,"reached_endpoint":true,"applied_ids":[],"rejected":[],)"
                          R"("error":)" +
                          c.error + "}");
    EXPECT_EQ(log_lines_with("adapter-manifest").size(), c.error == "null" ? 0u : 1u);
    runtime_.reset();
  }
  // Nothing listens: no response at all.
  start_against("http://127.0.0.1:1");
  auto body = json::parse(check().body).value();
  EXPECT_EQ(body["reached_endpoint"], false);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(std::string(body["error"]).rfind("couldn't reach the adapter-manifest endpoint: ", 0), 0u);
  EXPECT_EQ(log_lines_with("adapter-manifest").front().summary.rfind("Adapter-manifest check failed: ", 0), 0u);
}

// The shipped gateway trusts the host of the update service it was built with as the second host engine builds
// may come from, on the standard https port (also when named) and on the service's own port; a base on a trusted
// host that names another port, or carries user information, stays refused, and the refusal says why.
class ComposedCatalogCheckTest : public ComposedGatewayFixture {
 protected:
  Reply check() { return send("POST", "/api/adapter-manifest/check", {{"x-api-key", key()}}); }
  Reply status() { return send("GET", "/api/adapter-manifest/status"); }
};

// As shipped there is no update service: a check says that catalog updates aren't part of this build, asks no
// host, and saves and logs nothing; a failure saved before is not shown as the last check. An update service
// that is configured but unreachable still fails saying so.
TEST_F(ComposedCatalogCheckTest, WithoutAnUpdateServiceCatalogUpdatesArentAvailable) {
  // The second half starts with default options and expects no service, so a build that names one
  // has to stop here.
  ASSERT_TRUE(composition::CompositionOptions{}.updates.service_url.empty()) << "this build names an update service";
  composition::CompositionOptions unreachable;
  unreachable.updates.service_url = "http://127.0.0.1:1";
  start_composed(std::move(unreachable));
  Reply r = check();
  ASSERT_EQ(r.status, 200u);
  auto body = json::parse(r.body).value();
  EXPECT_EQ(body["reached_endpoint"], false);
  EXPECT_EQ(std::string(body["error"]).rfind("couldn't reach the adapter-manifest endpoint: ", 0), 0u) << r.body;
  // Proves that the failure was saved; without it, the empty status after the restart would show
  // nothing.
  EXPECT_NE(status().body, R"({"last_checked_at_ms":null,"result":null})");
  runtime_.reset();

  start_composed();
  EXPECT_EQ(status().body, R"({"last_checked_at_ms":null,"result":null})");
  // The key is checked before availability: 401 without it, 501 with it.
  EXPECT_EQ(send("POST", "/api/adapter-manifest/check").status, 401u);
  r = check();
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(r.body, R"({"error":"Catalog updates aren't available in this build."})");
  EXPECT_EQ(status().body, R"({"last_checked_at_ms":null,"result":null})");
  EXPECT_TRUE(log_lines_with("adapter-manifest").empty());
}

TEST_F(ComposedCatalogCheckTest, TheUpdateServiceHostIsTrustedForEngineBuilds) {
  auto entry_at = [](const std::string& id, const std::string& base) {
    Json entry = llama_entry(id);
    entry["engine_channel"]["download_base"] = base;
    return entry;
  };
  // The response is built from the port because one entry must name the service's own port,
  // unknown until the server is bound.
  OneShotServer service([&](std::uint16_t port) {
    return http_response("200 OK",
                         document({entry_at("svc-build", "https://127.0.0.1/engines/b1"),
                                   entry_at("svc-port-build", "https://127.0.0.1:" + std::to_string(port) + "/b1"),
                                   entry_at("named-443-build", "https://github.com:443/b1"),
                                   entry_at("port-build", "https://github.com:8443/b1"),
                                   entry_at("user-build", "https://me@github.com/b1")})
                             .dump());
  });
  const std::string service_port = service.url().substr(service.url().rfind(':') + 1);
  composition::CompositionOptions options;
  options.updates.service_url = service.url();
  start_composed(std::move(options));

  Reply r = send("POST", "/api/adapter-manifest/check", {{"x-api-key", key()}});
  ASSERT_EQ(r.status, 200u);
  const auto body = json::parse(r.body).value();
  EXPECT_EQ(body["applied_ids"], json::Value::array({"svc-build", "svc-port-build", "named-443-build"}));
  const std::string end = "refusing to apply rather than risk downloading and executing an attacker-controlled binary";
  // Each refusal is an [id, reason] pair. The arrays are spelled out because a braced list of
  // pairs that start with a string would become an object.
  EXPECT_EQ(body["rejected"],
            json::Value::array(
                {json::Value::array(
                     {"port-build",
                      "manifest entry 'port-build' has an engine_channel.download_base ('https://github.com:8443/b1') "
                      "that names a port other than the standard https port \u2014 engine builds are downloaded only "
                      "from the standard https port of Zorvane's own trusted hosts (github.com, 127.0.0.1), or from "
                      "the update service's own address (127.0.0.1:" +
                          service_port + "); " + end}),
                 json::Value::array(
                     {"user-build",
                      "manifest entry 'user-build' has an engine_channel.download_base ('https://me@github.com/b1') "
                      "that carries user information before its host \u2014 engine builds are downloaded only from "
                      "Zorvane's own trusted hosts (github.com, 127.0.0.1), with nothing in front of the host name; " +
                          end})}));
}

// An entry whose codex alias a built-in row already has is refused, so the model list names each codex alias once,
// on the row that owns it.
TEST_F(ComposedCatalogCheckTest, AnEntryTakingABuiltinCodexAliasIsRefused) {
  // The first two ids differ from the built-in rows' ids, yet their codex aliases come out the
  // same; the third entry's alias is free and shows that the rest of the document still applies.
  OneShotServer service(http_response(
      "200 OK",
      document({llama_entry("qwen3.6-27b-iq4-xs-gguf"), mlx_entry("qwen3.6-27b-new-mlx"), llama_entry("zv-own-alias")})
          .dump()));
  composition::CompositionOptions options;
  options.updates.service_url = service.url();
  start_composed(std::move(options));

  Reply r = check();
  ASSERT_EQ(r.status, 200u);
  const auto body = json::parse(r.body).value();
  EXPECT_EQ(body["applied_ids"], json::Value::array({"zv-own-alias"}));
  auto refusal = [](const std::string& alias) {
    return "codex_alias '" + alias +
           "' is already in use by another model \u2014 refusing to apply this manifest entry rather than silently "
           "overwrite its routing";
  };
  EXPECT_EQ(body["rejected"],
            json::Value::array({json::Value::array({"qwen3.6-27b-iq4-xs-gguf", refusal("qw-en-3627-gg")}),
                                json::Value::array({"qwen3.6-27b-new-mlx", refusal("qw-en-3627-zv")})}));

  Reply listed = send("GET", "/v1/models", {{"authorization", "Bearer " + key()}});
  ASSERT_EQ(listed.status, 200u);
  // Collecting ids in a list keeps duplicates visible: two rows with one alias would give two ids,
  // and a missing alias an empty list. Either fails the comparisons with a single id below.
  std::map<std::string, std::vector<std::string>> owners;  // codex alias -> native ids listed with it
  const auto list = json::parse(listed.body).value();
  for (const auto& model : list["data"]) {
    owners[model["codex_alias"].get<std::string>()].push_back(model["native_id"].get<std::string>());
  }
  EXPECT_EQ(owners["qw-en-3627-gg"], std::vector<std::string>{"qwen3.6-27b-ud-q4-k-xl-gguf"});
  EXPECT_EQ(owners["qw-en-3627-zv"], std::vector<std::string>{"models/mlx-community-qwen3.6-27b-4bit"});
  EXPECT_EQ(owners["zv-ow-na-li-gg"], std::vector<std::string>{"zv-own-alias"});
}

}  // namespace
}  // namespace zv::testing
