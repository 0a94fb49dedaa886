/*
 * Runs a real gateway inside the test process and talks to it over loopback HTTP. The fixture
 * starts the gateway before each test on a port chosen by the system and reads that port back from
 * the reported address. Each request then opens its own connection, blocks until the whole reply
 * is read and returns it as plain data. Tests can also reach the gateway's context directly to
 * read its key and log. The runtime is destroyed before the temporary directory, so nothing is
 * still writing there when it is deleted.
 */
#pragma once
// A gateway started in-process on an ephemeral loopback port with a temporary data directory, and a small
// blocking HTTP client to talk to it.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway.hpp"
#include "log.hpp"
#include "state.hpp"
#include "util/uuid.hpp"

namespace zv::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The random part keeps tests that run in parallel out of each other's directories.
    path = std::filesystem::temp_directory_path() / ("zv-gateway-test-" + uuid_v4_simple());
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload is used because an exception leaving a destructor would end the
    // whole test run.
    std::filesystem::remove_all(path, ec);
  }
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The name must be given in lower case. A missing header and an empty one both give an empty
  // string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection. A "host" entry in `headers` replaces the default Host header; the value
// "<none>" sends no Host header at all.
inline Reply send_request(unsigned short port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      host_given = true;
      // host_given is already set, so the default is not added later either.
      if (value == "<none>") continue;
    }
    // insert() keeps earlier fields of the same name, so a test can send a header twice; set()
    // would replace the first.
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets Content-Length from the body; a POST without a body goes through it as well.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a length without sending a body; without this the read would wait
  // for bytes that never come.
  parser.skip(method == "HEAD");
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // emplace() keeps the first value when a header is repeated.
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = parser.get().body();
  return reply;
}

// A running gateway; stopped and its directory removed at the end of the test.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { runtime_.reset(); }

  void start(GatewayConfig config = {}) {
    config.listen_address = "127.0.0.1:0";
    config.app_data_dir = dir_.path / "data";
    config.handle_signals = false;
    if (!config.clock) config.clock = clock_;
    // Routes are handed over here, so a test must fill extra_routes_ before start() runs.
    for (auto& r : extra_routes_) config.route_registrars.push_back(r);
    runtime_ = std::make_unique<Runtime>(2);
    auto started = start_gateway(*runtime_, std::move(config));
    // A failure returns from start() only, but as a fatal failure during SetUp() it also keeps the
    // test body from running.
    ASSERT_TRUE(started.ok()) << started.error();
    started_ = std::move(started).value();
    // Port 0 was requested, so the real port is known only from the address, after its last colon.
    port_ = static_cast<unsigned short>(std::stoi(started_.address.substr(started_.address.rfind(':') + 1)));
    runtime_->start_background();
  }

  Reply send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = {}) {
    return send_request(port_, method, target, headers, body);
  }

  AppCtx& ctx() { return *started_.ctx; }
  std::string key() { return ctx().state->get_gateway_key().value; }
  std::vector<LogEntry> log_lines_with(const std::string& category) {
    std::vector<LogEntry> out;
    for (auto& e : ctx().log->list()) {
      if (e.category == category) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<RouteRegistrar> extra_routes_;
  std::unique_ptr<Runtime> runtime_;
  StartedGateway started_;
  unsigned short port_ = 0;
};

}  // namespace zv::testing
