// The dashboard page in headless chromium against a real gateway: catalog entries whose tiny model and engine
// build (a wrapper around the machine's real llama-server) the loopback hub serves are set up, loaded and
// calibrated from the page (one of them, broken on disk once set up, fails to load and is deleted), beside a
// built-in row that is on disk but too large for this machine; a coding client's request is watched on the
// Overview; the settings, the disk report with a leftover directory and a removed feature's files, and the Live
// Log are the gateway's own; feedback goes to a loopback stand-in of the feedback service. The scenarios in
// gateway_scenarios.test.mjs drive it as a person would. Beside it, the gateway composed as the shipped program
// composes it, without an update or a feedback service, for shipped_scenarios.test.mjs, and once more with the
// tiny model of the first built-in row on the real llama-server, for shipped_model_scenarios.test.mjs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../llama_provision/provision_fixture.hpp"
#include "../models/manifest_fixtures.hpp"
#include "dashboard/dashboard_routes.hpp"
#include "disk/disk_usage_routes.hpp"
#include "endpoints/endpoints.hpp"
#include "feedback/feedback_routes.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "llama_provision/provisioning.hpp"
#include "models/catalog_index.hpp"
#include "models/llama_catalog.hpp"
#include "platform/fixed_machine.hpp"
#include "platform/system_resources_route.hpp"
#include "routing/model_routes.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/program_run.hpp"
#include "support/stand_in_hub.hpp"
#include "support/stand_in_service.hpp"
#include "support/tiny_gguf.hpp"
#include "util/clock.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPageTestDir = ZV_PAGE_TEST_DIR;
// A short calibration ladder that still leaves a client request its reply budget beside the gateway's reserve.
constexpr std::uint32_t kContext = 8192;

// Catalog entries the hub serves: one set up from the page, one whose download the hub refuses, one whose file
// breaks once it is set up, and one whose name is markup.
constexpr const char* kSetUpId = "zv-page-setup";
constexpr const char* kBrokenId = "zv-page-broken";
constexpr const char* kCorruptId = "zv-page-corrupt";
constexpr const char* kHostileId = "zv-page-hostile";
constexpr const char* kHostileName = "<img src=x onerror=\"window.__zvInjected=1\"> Quote's \"Model\"";
constexpr const char* kEngineTag = "b778";
// A message the feedback stand-in answers as a service that is rate-limiting reports.
constexpr const char* kRateLimitedMessage = "please rate-limit this one";
const std::string kEngineArchive = std::string("llama-") + kEngineTag + "-bin-macos-x64.tar.gz";

class PageAgainstGateway : public LlamaGatewayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPageTestDir / "node_modules" / "playwright-core"))
        << "the page test tools are not installed: run scripts/install-deps";
    set_up_engine_gateway({.context_length = kContext,
                           .client_routes = false,  // among the page's routes, which end with the dashboard's
                           .model_running = false,
                           .with_engine = [&](context::GatewayConfig& config) {
                             serve_set_up_from_hub(config);
                             add_page_routes(config);
                           }});
  }

  // The hub serves the engine build and the weights of the catalog entries the page sets up; the disk holds
  // leftovers for the Storage tab.
  void serve_set_up_from_hub(context::GatewayConfig& config) {
    write_disk_leftovers();
    // It writes until a reply's budget runs out, so that a calibration of it has a decode to measure.
    const auto tiny = write_tiny_llama_model(dir_.path / "tiny", "hub", 2, {kContext, false});
    std::ifstream in(tiny.model, std::ios::binary);
    const std::string gguf(std::istreambuf_iterator<char>(in), {});
    archive_ = llama_provision::make_release_archive(
        dir_.path, std::string("llama-") + kEngineTag,
        "exec " + llama_server_binary().string() + " \"$@\" " + std::string(kEngineThreadArgs));
    hub_.put_file("/releases/" + kEngineArchive, archive_);
    add_entry(kSetUpId, "Page Set-up Model 3B", gguf);
    // The first download stalls halfway, so that the page shows its progress and the user can cancel it.
    hub_.push_fault(weights_path(kSetUpId), {HubFault::Kind::stall_after, 0, gguf.size() / 2});
    add_entry(kBrokenId, "Page Broken Model 3B", gguf);
    for (int i = 0; i < 20; ++i) hub_.push_fault(weights_path(kBrokenId), {HubFault::Kind::status, 404});
    add_entry(kCorruptId, "Page Corrupt Model 3B", gguf);
    add_entry(kHostileId, kHostileName, gguf);
    config.hub_base_url = hub_.base_url();
    config.engine_release_base_url = hub_.base_url() + "/releases";
  }

  // Set-up through the hub, calibration, Vadud1, the machine's resources, the client endpoints, the disk report,
  // feedback to the stand-in service and the dashboard's own routes, last: its stand-ins fill the gaps.
  void add_page_routes(context::GatewayConfig& config) {
    llama_provision::LlamaProvisionOptions provision;
    provision.engine.slot = llama_provision::EngineArchiveSlot::macos_x86_64;
    llama_provision::wire_llama_provisioning(config, manager_, provision);
    config.route_registrars.push_back(llama_calibration::calibration_routes(manager_));
    config.route_registrars.push_back(routing::routing_routes());
    config.route_registrars.push_back(platform::system_resources_routes());
    config.route_registrars.push_back(endpoints::client_endpoint_routes());
    config.route_registrars.push_back(disk::disk_usage_routes());
    feedback_.on("POST", "/report", [](const ServiceRequest& r) -> boost::asio::awaitable<http::Response> {
      co_return r.body.find(kRateLimitedMessage) != std::string::npos ? http::Response::json(429, "{}")
                                                                      : http::Response::json(200, "{}");
    });
    config.route_registrars.push_back(feedback::feedback_routes({.service_url = feedback_.base_url()}));
    config.route_registrars.push_back(dashboard::dashboard_routes());
  }

  // Puts a model that writes until its reply budget runs out in place of the set-up model's weights (stopped),
  // so that a client's request lasts long enough to watch; calibrating it would have taken much longer.
  void make_set_up_model_talkative() {
    fs::create_directories(dir_.path / "talkative");
    const auto talkative = write_tiny_llama_model(dir_.path / "talkative", "hub", 2, {kContext, false});
    bool replaced = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path / "data" / "models")) {
      const bool set_up_weights =
          entry.path().filename() == "weights.gguf" && entry.path().string().find(kSetUpId) != std::string::npos;
      if (!set_up_weights) continue;
      fs::copy_file(talkative.model, entry.path(), fs::copy_options::overwrite_existing);
      replaced = true;
    }
    ASSERT_TRUE(replaced) << "no weights of " << kSetUpId << " under the data directory";
  }

  // What the Storage tab offers to reclaim: files of a removed feature, and a model directory that no catalog
  // entry owns any more.
  void write_disk_leftovers() {
    const auto data = dir_.path / "data";
    fs::create_directories(data / "generated");
    std::ofstream(data / "generated" / "old-image.png") << std::string(150'000, 'x');
    fs::create_directories(data / "models" / "zv-page-leftover");
    std::ofstream(data / "models" / "zv-page-leftover" / "weights.gguf") << std::string(40'000, 'w');
  }

  void add_entry(const std::string& id, const std::string& name, const std::string& gguf) {
    auto json = llama_entry(id);
    json["display_name"] = name;
    json["repo_id"] = "org/" + id;
    json["gguf_filename"] = "weights.gguf";
    json["gguf_architecture"] = "llama";
    json["size_bytes"] = gguf.size();
    json["context_length"] = kContext;
    json["reasoning_capable"] = false;
    json["engine_channel"]["tag"] = kEngineTag;
    json["engine_channel"]["macos_x86_64"] = {{"filename", kEngineArchive},
                                              {"sha256", llama_provision::sha256_hex(archive_)},
                                              {"size_bytes", archive_.size()}};
    std::vector<models::AdapterManifestEntry> entries{read_entry(json)};
    ASSERT_EQ(models::instance().apply_entries(std::move(entries)).size(), 1u) << id;
    hub_.put_file(weights_path(id), gguf);
  }
  static std::string weights_path(const std::string& id) { return "/org/" + id + "/resolve/main/weights.gguf"; }

  void TearDown() override {
    if (runtime_) (void)send("POST", std::string("/api/llama/server/stop?model_id=") + kSetUpId, auth());
    LlamaGatewayFixture::TearDown();
  }

  StandInHub hub_;
  StandInService feedback_;
  std::string archive_;
};

TEST_F(PageAgainstGateway, Scenarios) {
  const auto run = run_program(
      {"node", "--test", "--test-reporter=tap", (kPageTestDir / "gateway_scenarios.test.mjs").string()},
      {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_GATEWAY_KEY=" + key(),
       std::string("ZV_SETUP_MODEL=") + kSetUpId, "ZV_ONBOARDED_MODEL=" + spec().id,
       std::string("ZV_BROKEN_MODEL=") + kBrokenId, std::string("ZV_CORRUPT_MODEL=") + kCorruptId,
       "ZV_DATA_DIR=" + (dir_.path / "data").string(), std::string("ZV_HOSTILE_MODEL=") + kHostileId,
       std::string("ZV_HOSTILE_NAME=") + kHostileName, "ZV_PAGE_ARTEFACTS=" + std::string(ZV_PAGE_ARTEFACTS)});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  // The other views, on a page of their own (the scenarios above rotated the key and offloaded the model).
  make_set_up_model_talkative();
  // Past the trailing throughput window of the calibrations above, so that the Overview starts at rest.
  clock_->advance(std::chrono::minutes(2));
  const auto views_run =
      run_program({"node", "--test", "--test-reporter=tap", (kPageTestDir / "gateway_views.test.mjs").string()},
                  {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_GATEWAY_KEY=" + key(),
                   std::string("ZV_SETUP_MODEL=") + kSetUpId, "ZV_PAGE_ARTEFACTS=" + std::string(ZV_PAGE_ARTEFACTS),
                   std::string("ZV_RATE_LIMITED_MESSAGE=") + kRateLimitedMessage,
                   "ZV_GATEWAY_NOW_MS=" + std::to_string(ctx().clock->now_unix_ms())});
  EXPECT_EQ(views_run.exit_code, 0) << views_run.output;

  // The report the page sent reached the service with its diagnostics; the refused one was forwarded too.
  const auto reports = feedback_.requests_for("/report");
  ASSERT_EQ(reports.size(), 2u);
  const auto sent = json::parse(reports[0].body).value();
  EXPECT_EQ(sent["category"], "bug");
  EXPECT_EQ(sent["message"], "The dial looked right.");
  EXPECT_TRUE(sent["diagnostics"].is_array() && !sent["diagnostics"].empty()) << reports[0].body;
  EXPECT_NE(reports[1].body.find(kRateLimitedMessage), std::string::npos);
}

class PageAgainstShippedGateway : public ComposedGatewayFixture {};

TEST_F(PageAgainstShippedGateway, Scenarios) {
  ASSERT_TRUE(composition::CompositionOptions{}.updates.service_url.empty()) << "this build names an update service";
  ASSERT_TRUE(feedback::FeedbackSettings::shipped().service_url.empty()) << "this build names a feedback service";
  start_composed();
  const auto run = run_program(
      {"node", "--test", "--test-reporter=tap", (kPageTestDir / "shipped_scenarios.test.mjs").string()},
      {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_PAGE_ARTEFACTS=" + std::string(ZV_PAGE_ARTEFACTS)});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The gateway composed as the shipped program composes it, with the tiny model on disk for the first built-in GGUF
// row and the real llama-server, for shipped_model_scenarios.test.mjs. The Live Log's times are the page's own
// (the real clock), on a machine of 50 GB with room for the row (40 GB) but never for a 56 GB row, also on disk.
// The engine's launch waits while the scenarios' hold file stands.
class PageAgainstShippedGatewayWithAModel : public LlamaGatewayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kPageTestDir / "node_modules" / "playwright-core"))
        << "the page test tools are not installed: run scripts/install-deps";
    rows_ = {&spec(), &too_large_};
    context::GatewayConfig config;
    config.clock = system_clock();
    machine_->set_total(50'000'000'000ULL);
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = true}, std::move(config));
  }

  const models::LlamaModelSpec& too_large_ = *models::llama_catalog::find_spec("qwen3.8-27b-q6-k-gguf");
  std::shared_ptr<FixedMachine> machine_ = std::make_shared<FixedMachine>();
};

TEST_F(PageAgainstShippedGatewayWithAModel, Scenarios) {
  const auto run = run_program(
      {"node", "--test", "--test-reporter=tap", (kPageTestDir / "shipped_model_scenarios.test.mjs").string()},
      {"ZV_BASE_URL=http://127.0.0.1:" + std::to_string(port_), "ZV_GATEWAY_KEY=" + key(), "ZV_MODEL=" + spec().id,
       "ZV_MODEL_ALIAS=" + spec().claude_alias, "ZV_TOO_LARGE_ALIAS=" + too_large_.claude_alias,
       "ZV_ENGINE_HOLD=" + (dir_.path / "hold").string(), "ZV_PAGE_ARTEFACTS=" + std::string(ZV_PAGE_ARTEFACTS)});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace zv::testing
