// The disk-usage routes over loopback HTTP.

#include <gtest/gtest.h>

#include <atomic>

#include "disk/disk_usage_routes.hpp"
#include "disk_test_support.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/local_engine.hpp"
#include "models/mlx_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/gateway_fixture.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAuthRefusal =
    R"({"error":{"message":"Zorvane: Missing or invalid Gateway API key )"
    "\u2014 check Settings \u2192 Connection \u2192 Gateway against the key shown in Zorvane's Gateway panel. If "
    "this used to work, the key may have changed (a reinstall or a rotation) \u2014 copy the current one from "
    R"(there again.","type":"authentication_error"},"type":"error"})";

class DiskRoutes : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back(disk::disk_usage_routes());
    GatewayFixture::SetUp();
  }
  // Sends one request through the fixture. The content type goes along only with a non-empty body;
  // with_key = false drops the authorization header and leaves the rest of the request the same.
  Reply authed(const std::string& method, const std::string& target, const std::string& body = {},
               bool with_key = true) {
    Headers h;
    if (with_key) h.emplace_back("authorization", "Bearer " + key());
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return send(method, target, h, body);
  }
  fs::path data() { return dir_.path / "data"; }
};

TEST_F(DiskRoutes, TheReportListsRowsAndLeftovers) {
  write_file(data() / "generated" / "a.png", 40);
  write_file(data() / "models" / "leftover" / "w.bin", 25);
  const Reply r = authed("GET", "/api/disk-usage");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The delimiter j is needed: the label ends in a parenthesis followed by a quote, which would
  // close a plain raw literal too early.
  EXPECT_NE(r.body.find(R"j({"key":"generated","label":"Generated images and audio (removed feature)","bytes":40,)j"
                        R"("item_count":1,"cap_bytes":null,"reclaimable":true,"rebuildable":false,)"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("orphaned":[{"relative_path":"models/leftover","bytes":25}],"total_bytes":)"),
            std::string::npos)
      << r.body;
}

TEST_F(DiskRoutes, EveryRouteWantsTheKeyAndDeletesNothingWithout) {
  write_file(data() / "generated" / "a.png", 40);
  write_file(data() / "models" / "leftover" / "w.bin", 25);
  // The requests are well formed and aim at files that exist, so the missing key is the one thing
  // to refuse them for.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/disk-usage", ""},
           {"POST", "/api/disk-usage/reclaim/generated", ""},
           {"POST", "/api/disk-usage/reclaim-orphan", R"({"relative_path":"models/leftover"})"}}) {
    const Reply r = authed(method, target, body, false);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, kAuthRefusal) << target;
  }
  // A 401 alone would not show that nothing happened: a route that deletes first and checks the
  // key later would answer the same.
  EXPECT_TRUE(fs::exists(data() / "generated" / "a.png"));
  EXPECT_TRUE(fs::exists(data() / "models" / "leftover"));
}

TEST_F(DiskRoutes, ReclaimsAnswerWhatTheyFreedOrWhy) {
  write_file(data() / "generated" / "a.png", 40);
  write_file(data() / "models" / "leftover" / "w.bin", 25);
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // The cases run in order against one data directory. The first reclaim of generated frees its 40
  // bytes, so the second succeeds with 0; the orphan goes the same way, 25 and then 0. An unknown
  // JSON field is accepted, a path with .. is refused, and a%20b comes back decoded as "a b" in
  // the error text.
  for (const Case& c : std::vector<Case>{
           {"/api/disk-usage/reclaim/generated", "", 200, R"({"bytes_freed":40})"},
           {"/api/disk-usage/reclaim/generated", "", 200, R"({"bytes_freed":0})"},
           {"/api/disk-usage/reclaim/logs", "", 400, R"({"error":"\"logs\" is not a reclaimable disk category."})"},
           {"/api/disk-usage/reclaim/a%20b", "", 400, R"({"error":"\"a b\" is not a reclaimable disk category."})"},
           {"/api/disk-usage/reclaim-orphan", R"({"relative_path":"models/../x"})", 400,
            R"({"error":"Not a recognized orphaned-directory path."})"},
           {"/api/disk-usage/reclaim-orphan", R"({"relative_path":"models/leftover","other":1})", 200,
            R"({"bytes_freed":25})"},
           {"/api/disk-usage/reclaim-orphan", R"({"relative_path":"models/leftover"})", 200, R"({"bytes_freed":0})"},
       }) {
    const Reply r = authed("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
  }
}

// Three bodies, one fitting, one cut off and one with a number for the path, get the same 401
// without a key. Given the key, the faults come apart: 415 for a missing content type, 400 for
// broken JSON, 422 for a wrong field type.
TEST_F(DiskRoutes, TheKeyIsCheckedBeforeTheOrphanBodyIsRead) {
  const Headers json_type{{"content-type", "application/json"}};
  for (const char* body : {R"({"relative_path":"x"})", "{", R"({"relative_path":7})"}) {
    EXPECT_EQ(send("POST", "/api/disk-usage/reclaim-orphan", json_type, body).status, 401u) << body;
  }
  // The key is also taken from x-api-key, without the Bearer prefix that authed() uses. key_only
  // has no content type, which is what earns the 415.
  const Headers key_only{{"x-api-key", key()}};
  Headers json_key = key_only;
  json_key.emplace_back("content-type", "application/json");
  EXPECT_EQ(send("POST", "/api/disk-usage/reclaim-orphan", key_only, R"({"relative_path":"x"})").status, 415u);
  EXPECT_EQ(send("POST", "/api/disk-usage/reclaim-orphan", json_key, "{").status, 400u);
  const Reply unfit = send("POST", "/api/disk-usage/reclaim-orphan", json_key, R"({"relative_path":7})");
  EXPECT_EQ(unfit.status, 422u);
  EXPECT_EQ(unfit.body.find('7'), std::string::npos) << "nothing sent is echoed: " << unfit.body;
}

// An MLX engine with one instance of the first MLX catalog model, in the state the test sets.
class OneMlxInstance final : public engine::EngineRuntime {
 public:
  std::atomic<settings::ServerState> state{settings::ServerState::stopped};

  // A starting instance is missing from this list, so code that looks only here would take the
  // engine for idle; any_running() reports both states.
  boost::asio::awaitable<std::vector<models::Model>> list_models(context::AppCtx&) override {
    std::vector<models::Model> rows;
    if (state == settings::ServerState::running) rows.push_back(models::mlx_catalog::model_row(mlx()));
    co_return rows;
  }
  bool is_provisioned(context::AppCtx&, const std::string&) override { return true; }
  boost::asio::awaitable<void> start(context::AppCtx&, std::string) override { co_return; }
  boost::asio::awaitable<bool> stop(context::AppCtx&, std::string) override { co_return true; }
  boost::asio::awaitable<engine::InstanceStatus> status(context::AppCtx&, std::string) override {
    co_return engine::InstanceStatus{state, std::nullopt, mlx().id};
  }
  boost::asio::awaitable<std::optional<engine::InstanceStatus>> any_running(context::AppCtx&) override {
    // One read serves both the check and the answer. Reading state twice could pass the check as
    // running and then report stopped, if the test changed it in between.
    const settings::ServerState now = state;
    if (now != settings::ServerState::starting && now != settings::ServerState::running) co_return std::nullopt;
    co_return engine::InstanceStatus{now, std::nullopt, mlx().id};
  }
  boost::asio::awaitable<engine::PipelineOutcome> dispatch(engine::DispatchArgs&) override {
    co_return engine::refused(protocol::ApiErrorKind::ApiError, 502, "not used");
  }
};

class DiskRoutesBesideMlx : public DiskRoutes {
 protected:
  void SetUp() override {
    // The engine set has to be in services_ before the base SetUp runs. It starts as the idle set,
    // and only its MLX runtime is replaced, so the rest of the set stays as it was made.
    services_.engines = engine::make_idle_engine_set();
    services_.engines->mlx.runtime = mlx_;
    DiskRoutes::SetUp();
  }
  std::shared_ptr<OneMlxInstance> mlx_ = std::make_shared<OneMlxInstance>();
};

// The DFlash2 prefix cache stays while an MLX model is starting or running, and goes once none is.
TEST_F(DiskRoutesBesideMlx, TheDflashCacheStaysWhileAnMlxModelStartsOrRuns) {
  write_file(data() / "dflash-prefix-l2" / "block.bin", 30);
  for (const auto state : {settings::ServerState::starting, settings::ServerState::running}) {
    mlx_->state = state;
    const Reply r = authed("POST", "/api/disk-usage/reclaim/dflash_prefix_l2");
    EXPECT_EQ(r.status, 400u) << static_cast<int>(state);
    EXPECT_EQ(r.body, "{\"error\":\"DFlash2 is starting or running \u2014 stop that model, then reclaim it\"}")
        << static_cast<int>(state);
  }
  EXPECT_TRUE(fs::exists(data() / "dflash-prefix-l2" / "block.bin"));
  // The same file yields its 30 bytes once the engine is stopped, so the two refusals above
  // depended on the state and not on the category.
  mlx_->state = settings::ServerState::stopped;
  EXPECT_EQ(authed("POST", "/api/disk-usage/reclaim/dflash_prefix_l2").body, R"({"bytes_freed":30})");
}

}  // namespace
}  // namespace zv::testing
