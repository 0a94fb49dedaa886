#pragma once
// A gateway started in-process on an ephemeral loopback port with a temporary data directory, and the
// blocking test HTTP client to talk to it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "composition/gateway_start.hpp"
#include "gateway/gateway.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace zv::testing {

// One row of a route refusal table: the request, sent with or without the gateway key, and the status and body
// it must get; an empty body is not checked, a body starting with '{' is compared as JSON.
struct RouteCase {
  std::string method, target;
  bool with_key;
  unsigned status;
  std::string body;
};

// A running gateway; stopped and its directory removed at the end of the test.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { runtime_.reset(); }

  void start(context::GatewayConfig config = {}) {
    config.listen_address = "127.0.0.1:0";
    config.app_data_dir = dir_.path / "data";
    config.handle_signals = false;
    if (!config.clock) config.clock = clock_;
    for (auto& r : extra_routes_) config.route_registrars.push_back(r);
    if (!config.services.engines) config.services.engines = services_.engines;
    if (!config.services.compaction) config.services.compaction = services_.compaction;
    runtime_ = std::make_unique<gateway::Runtime>(2);
    auto started = composition::start_gateway(*runtime_, std::move(config));
    ASSERT_TRUE(started.ok()) << started.error();
    started_ = std::move(started).value();
    port_ = static_cast<unsigned short>(std::stoi(started_.address.substr(started_.address.rfind(':') + 1)));
    runtime_->start_background();
  }

  Reply send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = {}) {
    return send_request(port_, method, target, headers, body);
  }

  void expect_replies(const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
      auto reply = send(c.method, c.target, c.with_key ? Headers{{"x-api-key", key()}} : Headers{});
      EXPECT_EQ(reply.status, c.status) << c.target;
      if (c.body.empty()) continue;
      if (c.body.front() == '{') {
        EXPECT_EQ(json::parse(reply.body).value(), json::parse(c.body).value()) << c.target;
      } else {
        EXPECT_EQ(reply.body, c.body) << c.target;
      }
    }
  }

  context::AppCtx& ctx() { return *started_.ctx; }
  std::string key() { return ctx().state->get_gateway_key().value; }
  std::vector<log::LogEntry> log_lines_with(const std::string& category) {
    std::vector<log::LogEntry> out;
    for (auto& e : ctx().log->list()) {
      if (e.category == category) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<context::RouteRegistrar> extra_routes_;
  context::Services services_;  // the services a test puts in place of the stand-ins
  std::unique_ptr<gateway::Runtime> runtime_;
  composition::StartedGateway started_;
  unsigned short port_ = 0;
};

}  // namespace zv::testing
