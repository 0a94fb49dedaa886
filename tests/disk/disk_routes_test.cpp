// The disk-usage routes over loopback HTTP.

#include <gtest/gtest.h>

#include "disk/disk_usage_routes.hpp"
#include "disk_test_support.hpp"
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
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/disk-usage", ""},
           {"POST", "/api/disk-usage/reclaim/generated", ""},
           {"POST", "/api/disk-usage/reclaim-orphan", R"({"relative_path":"models/leftover"})"}}) {
    const Reply r = authed(method, target, body, false);
    EXPECT_EQ(r.status, 401u) << target;
    EXPECT_EQ(r.body, kAuthRefusal) << target;
  }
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

TEST_F(DiskRoutes, TheOrphanBodyIsReadBeforeTheKey) {
  Headers json_type{{"content-type", "application/json"}};
  EXPECT_EQ(send("POST", "/api/disk-usage/reclaim-orphan", {}, R"({"relative_path":"x"})").status, 415u);
  EXPECT_EQ(send("POST", "/api/disk-usage/reclaim-orphan", json_type, "{").status, 400u);
  const Reply unfit = send("POST", "/api/disk-usage/reclaim-orphan", json_type, R"({"relative_path":7})");
  EXPECT_EQ(unfit.status, 422u);
  EXPECT_EQ(unfit.body.find('7'), std::string::npos) << "nothing sent is echoed: " << unfit.body;
}

}  // namespace
}  // namespace zv::testing
