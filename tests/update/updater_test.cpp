// The updater in a running gateway against a loopback stand-in of the update service: the check loop and its
// skip rule, checks and the status route, installs of a signed test executable, and the restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/cancellation.hpp"
#include "platform/tool_runner.hpp"
#include "support/file_text.hpp"
#include "support/gateway_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_service.hpp"
#include "support/test_context.hpp"
#include "support/wait_until.hpp"
#include "update/executable_installer.hpp"
#include "update/minisign_signer.hpp"
#include "update/update_routes.hpp"

namespace zv::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::UpdateInstallState;

constexpr const char* kCheckPath = "/check-update/linux/x86_64/0.7.2";
constexpr const char* kPackagePath = "/packages/zorvane-0.8.0";

// The bound of a wait for the updater's background work.
constexpr auto kUpdaterWait = 20s;

// What the probe executable at `path` prints.
std::string run_executable(const fs::path& path) {
  // Blocks until the program has ended. The probes print their version and a newline, so an output
  // of "0.8.0\n" proves that the new bytes are in place and can be executed.
  auto out = run_to_end(platform::run_tool(path, {}, {}, system_clock()));
  return out.out;
}

// The signature goes into the manifest as given. A check does not verify it against a package, so
// tests that stop at the check can pass a placeholder, while installs that should succeed need one
// made by the fixture's signer.
http::Response manifest_reply(const std::string& version, const std::string& url, const std::string& signature) {
  json::Value m = json::Value::object();
  m["version"] = version;
  m["notes"] = "Faster loads";
  m["pub_date"] = "2024-05-01T12:00:00Z";
  m["platforms"]["linux-x86_64"]["url"] = url;
  m["platforms"]["linux-x86_64"]["signature"] = signature;
  return http::Response::json(200, json::dump(m));
}

// The package as one body with its length, or in chunks without one (the second half only after `gate` fired).
http::Response package_reply(const std::string& bytes, bool with_length, async::CancellationSignal gate = {}) {
  http::Response r = http::Response::empty(200);
  r.headers.emplace_back("content-type", "application/octet-stream");
  if (with_length) {
    r.body = bytes;
    return r;
  }
  // The bytes and the gate are captured by value because the stream runs after this function has
  // returned. The test keeps its own copy of the gate and fires that one to let the second half
  // go.
  r.stream = [bytes, gate](http::StreamSink& sink) -> asio::awaitable<void> {
    // The half is rounded down, so with an odd size the extra byte belongs to the second write.
    // Tests that wait for the first half must compute size / 2 in the same way.
    co_await sink.write(std::string_view(bytes).substr(0, bytes.size() / 2));
    co_await gate.wait();
    co_await sink.write(std::string_view(bytes).substr(bytes.size() / 2));
  };
  return r;
}

class UpdaterTest : public GatewayFixture {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path / "app");
    // Works on a copy, so an install replaces this file and not the built probe that other tests
    // need. The copy has a directory to itself, apart from the gateway's data, which lets a test
    // count the entries beside it to find leftovers.
    fs::copy_file(ZV_VERSION_PROBE_OLD, exe_);
    new_package_ = read_file(ZV_VERSION_PROBE_NEW);
  }

  void start_updater(bool with_shell = true) {
    update::UpdaterSettings settings;
    settings.service_url = service_.base_url();
    settings.public_key = signer_.public_key_file();
    settings.os = "linux";
    settings.arch = "x86_64";
    settings.executable = exe_;
    context::GatewayConfig config;
    updater_ = update::wire_updater(config, settings);
    // Registered before the gateway starts, so no install state is missed. Polling the status
    // route could skip short states such as installing, whereas this list keeps them in order. The
    // mutex lets the test thread copy the list while the updater is still reporting.
    updater_->observe_install([this](const UpdateInstallState& s) {
      std::lock_guard lock(states_mutex_);
      states_.push_back(s);
    });
    if (with_shell) config.services.app_handle = shell_slot(app_);
    start(std::move(config));
  }

  // A state file as an earlier run left it.
  void seed_state(std::optional<state::PersistedUpdateResult> result, std::optional<std::uint64_t> checked_at_ms) {
    fs::create_directories(dir_.path / "data");
    // Written through the same class the gateway loads its state with, so the file has the real
    // format. The object is gone when this function returns, before the gateway opens the file.
    auto state = state::AppState::load(dir_.path / "data" / context::kStateFileName);
    // The result and the check time are stored separately, and either may be left out. That allows
    // a state with a check time but no result.
    if (result) {
      ASSERT_TRUE(state->set_last_update_result(*result).ok());
    }
    if (checked_at_ms) {
      ASSERT_TRUE(state->set_last_update_check_at_ms(*checked_at_ms).ok());
    }
  }

  void offer_new_release(const std::string& signature) {
    // The manifest says "v0.8.0" with the prefix, while the routes are expected to report "0.8.0".
    service_.reply("GET", kCheckPath, manifest_reply("v0.8.0", service_.base_url() + kPackagePath, signature));
  }

  Reply authed(const std::string& method, const std::string& target) {
    // Checks, installs and restarts answer 401 without this header. The status routes are read
    // without it.
    return send(method, target, {{"authorization", "Bearer " + key()}});
  }
  // Null as long as there is no install to show, otherwise an object with its status.
  json::Value install_status() { return json::parse(send("GET", "/api/update/install/status").body).value()["result"]; }
  // Waits on real time, not on the test clock. A missing state counts as not ended. The state of
  // an earlier install that has finished would end the wait at once, so call this after the
  // install route has answered that a new one started.
  bool install_ends() {
    return wait_until(
        [&] {
          auto s = updater_->install_state();
          return s && !s->busy();
        },
        kUpdaterWait);
  }
  std::vector<UpdateInstallState> states() {
    std::lock_guard lock(states_mutex_);
    // Returns a copy made under the lock, so the caller can index it freely while further states
    // arrive.
    return states_;
  }
  // The path contains the running version, so only checks made as 0.7.2 are counted.
  std::size_t check_requests() { return service_.requests_for(kCheckPath).size(); }
  // The test clock stands still unless a test advances it, which is why expected replies can
  // contain exact times.
  std::uint64_t now_ms() { return clock_->now_unix_ms(); }

  StandInService service_;
  MinisignSigner signer_;
  fs::path exe_ = dir_.path / "app" / "zorvane";
  std::string new_package_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>("0.7.2");
  std::shared_ptr<update::Updater> updater_;
  std::mutex states_mutex_;
  std::vector<UpdateInstallState> states_;
};

// ------------------------------------------------------------------------------------------------ check loop

TEST_F(UpdaterTest, TheLoopChecksAtOnceThenEvery1800SecondsSkippingWhileAChecksIsRecent) {
  service_.reply("GET", kCheckPath, http::Response::empty(204));
  start_updater();
  const std::uint64_t started_ms = now_ms();
  updater_->start_check_loop(started_.ctx, app_);
  // A listener on the clock means the loop has finished its round and sleeps. Without this wait,
  // an advance could come before the loop has set its timer and the wake-up would be lost.
  ASSERT_TRUE(clock_->wait_for_listeners(1, 20s)) << "the first check ran and the loop sleeps";
  EXPECT_EQ(check_requests(), 1u);
  // 7 × 1800 s = 3.5 h: each wake-up finds the check of this version recent and asks nothing.
  for (int i = 0; i < 7; ++i) {
    clock_->advance(update::kCheckInterval);
    ASSERT_TRUE(clock_->wait_for_listeners(1, 20s));
  }
  EXPECT_EQ(check_requests(), 1u);
  // The eighth step makes 8 × 1800 s = 14,400 s. A check exactly four hours old already counts as
  // due, so this wake-up sends the second request.
  clock_->advance(update::kCheckInterval);  // 4 h after the first check
  ASSERT_TRUE(clock_->wait_for_listeners(1, 20s));
  EXPECT_EQ(check_requests(), 2u);
  auto status = json::parse(send("GET", "/api/update/status").body).value();
  // The stored time is that of the second check, 14,400,000 ms after the start. The skipped
  // wake-ups in between did not move it.
  EXPECT_EQ(status["result"]["checked_at_ms"], started_ms + 4 * 3600 * 1000);
  EXPECT_EQ(service_.requests_for(kCheckPath).front().header("accept"), "application/json");
}

TEST_F(UpdaterTest, TheSkipRuleReadsTheStoredCheck) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_version;  // of a stored result
    std::int64_t stored_age_ms;                 // negative: in the future
    // Whether the loop is expected to ask the service in its first round.
    bool checks;
  };
  // Read once for all cases, since none of them advances the clock and the ages stay exact.
  const std::uint64_t now = clock_->now_unix_ms();
  // The second and third cases lie on either side of the four-hour limit: 14,340,000 ms is one
  // minute short and 14,400,000 ms is exactly on it. The first shows that a check made by another
  // version does not count, even when it is a minute old.
  for (const Case& c : {
           Case{"a result of an older version: checked at once", "0.7.1", 60'000, true},
           Case{"this version, 3 h 59 min ago", "0.7.2", 14'340'000, false},
           Case{"this version, 4 h ago", "0.7.2", 14'400'000, true},
           Case{"no stored result, a check 1 h ago", std::nullopt, 3'600'000, false},
           Case{"a check time in the future", "0.7.2", -3'600'000, false},
       }) {
    SCOPED_TRACE(c.name);
    // The previous case's gateway has to go before its data directory is removed. Otherwise it
    // could still be using the state file that is about to be replaced.
    runtime_.reset();
    fs::remove_all(dir_.path / "data");
    std::optional<state::PersistedUpdateResult> stored;
    // The result's own time is set to 1, which is far more than four hours ago. The cases that
    // skip therefore show that the separately stored check time decides, not the time inside the
    // result.
    if (c.stored_version)
      stored = state::PersistedUpdateResult{.current_version = *c.stored_version, .checked_at_ms = 1};
    // Computed with signed numbers so that a negative age lands in the future: an age of
    // -3,600,000 ms gives one hour from now.
    seed_state(stored, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.stored_age_ms));
    const std::size_t before = check_requests();
    service_.reply("GET", kCheckPath, http::Response::empty(204));
    start_updater();
    updater_->start_check_loop(started_.ctx, app_);
    // The loop goes to sleep after a skipped check as well as after a real one, so this wait
    // serves both outcomes.
    ASSERT_TRUE(clock_->wait_for_listeners(1, 20s));
    EXPECT_EQ(check_requests() - before, c.checks ? 1u : 0u);
    // A skipped check touches nothing: the status still shows the stored result.
    if (!c.checks && !stored) {
      EXPECT_EQ(send("GET", "/api/update/status").body, R"({"result":null})");
    }
  }
}

// ------------------------------------------------------------------------------------- checks and the status

TEST_F(UpdaterTest, ForcedChecksAndTheStatusTheyLeave) {
  start_updater();
  EXPECT_EQ(send("GET", "/api/update/status").body, R"({"result":null})");
  EXPECT_EQ(send("POST", "/api/update/check").status, 401u);
  EXPECT_EQ(check_requests(), 0u) << "a refused request starts no check";

  // One timestamp serves the replies below, because the clock is not advanced in between.
  const std::string t = std::to_string(now_ms());
  service_.reply("GET", kCheckPath, http::Response::empty(204));
  EXPECT_EQ(authed("POST", "/api/update/check").body,
            R"({"result":{"available":false,"checked_at_ms":)" + t +
                R"(,"current_version":"0.7.2","download_url":null,"error":null,"latest_version":null,"notes":null}})");

  offer_new_release("c2ln");
  EXPECT_EQ(authed("POST", "/api/update/check").body,
            R"({"result":{"available":true,"checked_at_ms":)" + t + R"(,"current_version":"0.7.2","download_url":")" +
                service_.base_url() + kPackagePath +
                R"(","error":null,"latest_version":"0.8.0","notes":"Faster loads"}})");
  // The offer also goes into the gateway's state, not just into the reply.
  ASSERT_TRUE(ctx().state->get_last_update_result()->available);

  // Only a newer release is offered: the same or an older one is not.
  for (const char* version : {"0.7.2", "v0.7.1", "0.7.2-rc.1"}) {
    service_.reply("GET", kCheckPath, manifest_reply(version, service_.base_url() + kPackagePath, "c2ln"));
    auto body = json::parse(authed("POST", "/api/update/check").body).value()["result"];
    EXPECT_EQ(body["available"], false) << version;
    EXPECT_EQ(body["latest_version"], nullptr) << version;
  }

  // A failed check keeps the stored result of the last good one and shows its error.
  offer_new_release("c2ln");
  // The loop above left a result without an offer, so a good one is stored again for the failed
  // check to be compared with.
  ASSERT_EQ(authed("POST", "/api/update/check").status, 200u);
  const auto good = ctx().state->get_last_update_result();
  // This manifest names a newer version but has no signature, so it is refused as a whole and the
  // version is not offered.
  service_.reply("GET", kCheckPath, http::Response::json(200, R"({"version":"0.9.0","url":"https://x.example/p"})"));
  auto failed = json::parse(authed("POST", "/api/update/check").body).value()["result"];
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["error"], "the `signature` field was not set on the updater response");
  // The reply carries the error, while the state keeps the earlier offer untouched.
  EXPECT_EQ(ctx().state->get_last_update_result(), good);
  // Log lines come newest first, so front() is the latest entry and back() the oldest.
  EXPECT_EQ(log_lines_with("update").front().summary,
            "Update check failed: the `signature` field was not set on the updater response");

  service_.reply("GET", kCheckPath, http::Response::text(500, "down"));
  EXPECT_EQ(json::parse(authed("POST", "/api/update/check").body).value()["result"]["error"],
            "the update service answered 500 Internal Server Error");
}

TEST_F(UpdaterTest, AStoredOfferOfTheRunningVersionIsNotShownAsAvailable) {
  // The update was installed and the program restarted before any check of the new version.
  seed_state(
      state::PersistedUpdateResult{
          .available = true, .current_version = "0.7.1", .latest_version = "0.7.2", .checked_at_ms = 5},
      5);
  start_updater();
  // The offer is judged again against the running version: 0.7.2 is not newer than 0.7.2, so
  // available turns false although true was stored. The current version is the running one too,
  // not the stored 0.7.1, while the check time stays as it was.
  EXPECT_EQ(send("GET", "/api/update/status").body,
            R"({"result":{"available":false,"checked_at_ms":5,"current_version":"0.7.2","download_url":null,)"
            R"("error":null,"latest_version":"0.7.2","notes":null}})");
}

TEST_F(UpdaterTest, WithoutTheShellTheUpdaterOnlyAnswersItsRoutes) {
  start_updater(false);
  Reply check = authed("POST", "/api/update/check");
  EXPECT_EQ(check.status, 503u);
  EXPECT_EQ(check.body, "updater not available outside the real app");
  EXPECT_EQ(authed("POST", "/api/update/restart").body, "restart not available outside the real app");
  Reply install = authed("POST", "/api/update/install");
  // An install answers 409 here and not 503 like a check. Its message also lacks the remark about
  // being on the latest version, as no check could establish that.
  EXPECT_EQ(install.status, 409u);
  EXPECT_EQ(install.body, R"({"error":"No update available to install."})");
  EXPECT_EQ(check_requests(), 0u);
}

// ------------------------------------------------------------------------------------------------- install

TEST_F(UpdaterTest, InstallAfterARestartChecksFirstThenDownloadsVerifiesInstallsAndRestartsIntoTheNewVersion) {
  offer_new_release(signer_.sign(new_package_));
  service_.reply("GET", kPackagePath, package_reply(new_package_, true));
  start_updater();
  EXPECT_EQ(install_status(), nullptr);
  EXPECT_EQ(run_executable(exe_), "0.7.2\n");

  // The reply says only that the install has begun. Download, verification and replacement go on
  // in the background.
  Reply started = authed("POST", "/api/update/install");
  EXPECT_EQ(started.body, R"({"started":true})");
  ASSERT_TRUE(install_ends());
  EXPECT_EQ(send("GET", "/api/update/install/status").body, R"({"result":{"status":"ready_to_restart"}})");
  EXPECT_EQ(check_requests(), 1u) << "no release was kept, so a real check ran first";
  auto updates = log_lines_with("update");
  EXPECT_EQ(updates.back().summary,
            "Install was requested with no update handle in memory (normal after a restart) \u2014 running a real "
            "check first rather than refusing.");
  EXPECT_EQ(updates.front().summary, "Update downloaded and installed \u2014 ready to restart");
  EXPECT_EQ(service_.requests_for(kPackagePath).front().header("accept"), "application/octet-stream");

  auto seen = states();
  // The number of download reports depends on how the body arrives, so only a minimum is fixed:
  // the start, at least one progress report, installing, and ready. The tests below count from the
  // two ends of the list for the same reason.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().status, UpdateInstallState::Status::downloading);
  EXPECT_EQ(seen.front().downloaded_bytes, 0u);
  // The first state is reported before the package's reply has arrived, so the total is not yet
  // known.
  EXPECT_EQ(seen.front().total_bytes, std::nullopt);
  // Third from the end is the last download report, ahead of installing and ready_to_restart. By
  // then the count has to equal the whole package.
  const auto& last_download = seen[seen.size() - 3];
  EXPECT_EQ(last_download.status, UpdateInstallState::Status::downloading);
  EXPECT_EQ(last_download.downloaded_bytes, new_package_.size());
  EXPECT_EQ(last_download.total_bytes, new_package_.size()) << "the Content-Length";
  EXPECT_EQ(seen[seen.size() - 2].status, UpdateInstallState::Status::installing);
  EXPECT_EQ(seen.back().status, UpdateInstallState::Status::ready_to_restart);
  EXPECT_EQ(read_file(update::previous_executable_path(exe_)), read_file(ZV_VERSION_PROBE_OLD))
      << "the replaced executable is kept until the new one starts";

  // The restart starts the executable now installed, as the shell does.
  std::string restarted_output;
  // Set before the restart is requested, since the handler runs when the shell is asked. It writes
  // to a local of this test, so the output is read only after wait_for_restarts has returned.
  app_->on_restart([&] { restarted_output = run_executable(exe_); });
  EXPECT_EQ(send("POST", "/api/update/restart").status, 401u);
  // The request without a key must not have reached the shell.
  EXPECT_EQ(app_->restarts(), 0);
  EXPECT_EQ(authed("POST", "/api/update/restart").body, R"({"restarting":true})");
  ASSERT_TRUE(app_->wait_for_restarts(1));
  EXPECT_EQ(restarted_output, "0.8.0\n");
  EXPECT_EQ(log_lines_with("update").front().summary, "Restarting to finish installing the update");

  // An installed update can be installed again: the kept release is not used up.
  EXPECT_EQ(authed("POST", "/api/update/install").body, R"({"started":true})");
  ASSERT_TRUE(install_ends());
  // The package is downloaded a second time, while the number of checks stays at one. The release
  // found by the first install is still known to the updater.
  EXPECT_EQ(service_.requests_for(kPackagePath).size(), 2u);
  EXPECT_EQ(check_requests(), 1u);
}

TEST_F(UpdaterTest, ADownloadWithoutContentLengthCountsBytesWithNoTotal) {
  // Signed over the message itself and not its hash, so this test also takes the legacy algorithm
  // through a complete install.
  offer_new_release(signer_.sign(new_package_, false));
  async::CancellationSignal gate;
  service_.reply("GET", kPackagePath, package_reply(new_package_, false, gate));
  start_updater();
  // With a release found beforehand, the install can go straight to the download.
  ASSERT_EQ(authed("POST", "/api/update/check").status, 200u);
  ASSERT_EQ(authed("POST", "/api/update/install").body, R"({"started":true})");
  // The second half is held back by the gate, so once the first half is counted the state stays
  // put. That makes the exact comparison and the second install request below free of races.
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = install_status();
        return s["status"] == "downloading" && s["downloaded_bytes"] == new_package_.size() / 2;
      },
      kUpdaterWait));
  EXPECT_EQ(send("GET", "/api/update/install/status").body, R"({"result":{"downloaded_bytes":)" +
                                                                std::to_string(new_package_.size() / 2) +
                                                                R"(,"status":"downloading","total_bytes":null}})");
  // A second install while the first downloads is refused and changes nothing.
  Reply again = authed("POST", "/api/update/install");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"An update install is already in progress."})");
  EXPECT_EQ(install_status()["downloaded_bytes"], new_package_.size() / 2);
  // Releases the second half, without which the download could not end.
  gate.fire();
  ASSERT_TRUE(install_ends());
  EXPECT_EQ(install_status()["status"], "ready_to_restart");
  // The total must stay unknown in every reported state, the later ones included, and must not be
  // filled in from the bytes received.
  for (const auto& s : states()) EXPECT_EQ(s.total_bytes, std::nullopt);
  EXPECT_EQ(run_executable(exe_), "0.8.0\n");
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyNeverReplacesTheExecutable) {
  MinisignSigner stranger;
  // The package itself is the right one and the manifest is well formed. Only the signer differs,
  // so the refusal has to come from the signature.
  offer_new_release(stranger.sign(new_package_));
  service_.reply("GET", kPackagePath, package_reply(new_package_, true));
  start_updater();
  ASSERT_EQ(authed("POST", "/api/update/install").body, R"({"started":true})");
  ASSERT_TRUE(install_ends());
  const std::string message = "the update was signed with another key than the configured update public key";
  EXPECT_EQ(send("GET", "/api/update/install/status").body,
            R"({"result":{"message":")" + message + R"(","status":"error"}})");
  auto seen = states();
  ASSERT_GE(seen.size(), 3u);
  // The signature is examined after the state has changed to installing, because it needs the
  // whole package. The sequence therefore ends with installing and then error.
  EXPECT_EQ(seen[seen.size() - 2].status, UpdateInstallState::Status::installing);
  EXPECT_EQ(log_lines_with("update").front().summary, "Update install failed: " + message);
  EXPECT_EQ(read_file(exe_), read_file(ZV_VERSION_PROBE_OLD));
  // No kept executable exists either, which shows that the refusal came before the replacement
  // began.
  EXPECT_FALSE(fs::exists(update::previous_executable_path(exe_)));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(exe_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing was written beside it";
}

TEST_F(UpdaterTest, InstallRefusalsAndAMissingPackage) {
  service_.reply("GET", kCheckPath, http::Response::empty(204));
  start_updater();
  // No release is known yet, so the install makes its own check first. The 204 reply then leads to
  // the message about the latest version.
  Reply none = authed("POST", "/api/update/install");
  EXPECT_EQ(none.status, 409u);
  EXPECT_EQ(none.body, "{\"error\":\"No update available to install \u2014 you are already on the latest version.\"}");
  EXPECT_EQ(send("POST", "/api/update/install").status, 401u);

  // The manifest now offers a release, but no reply is set for the package's path, so the download
  // gets a 404. The install has been accepted by then, and the failure appears in the status and
  // not in the route's reply.
  offer_new_release(signer_.sign(new_package_));
  ASSERT_EQ(authed("POST", "/api/update/install").body, R"({"started":true})");
  ASSERT_TRUE(install_ends());
  const std::string message = "`Download request failed with status: 404 Not Found`";
  EXPECT_EQ(install_status()["message"], message);
  EXPECT_EQ(log_lines_with("update").front().summary, "Update install failed: " + message);
  // A download that fails leaves the installed file byte for byte as it was.
  EXPECT_EQ(read_file(exe_), read_file(ZV_VERSION_PROBE_OLD));
}

// An install asked for after a check that refused the manifest shows that refusal, not an earlier install's error;
// after a check that found no release it shows no install at all.
TEST_F(UpdaterTest, AnInstallThatFindsNoReleaseNoLongerShowsTheEarlierInstallsError) {
  offer_new_release(signer_.sign(new_package_));
  start_updater();
  ASSERT_EQ(authed("POST", "/api/update/install").body, R"({"started":true})");  // its package is missing
  ASSERT_TRUE(install_ends());
  ASSERT_EQ(install_status()["message"], "`Download request failed with status: 404 Not Found`");

  // The version is a number and not a string, so the reader refuses the manifest. The wording is
  // not fixed here: the check's own error is taken and must appear unchanged in the install
  // status.
  service_.reply("GET", kCheckPath, http::Response::json(200, R"({"version":7})"));
  const auto checked = json::parse(authed("POST", "/api/update/check").body).value();
  const auto refusal = checked["result"]["error"];
  ASSERT_TRUE(refusal.is_string()) << json::dump(checked);
  // The 0.8.0 release found earlier must not be installed after this refusal, although it was
  // valid when it was offered.
  EXPECT_EQ(authed("POST", "/api/update/install").status, 409u);
  EXPECT_EQ(install_status(), json::Value({{"message", refusal}, {"status", "error"}}));

  // No separate check is requested this time. The install finds out by itself that there is no
  // release, and the status goes back to null.
  service_.reply("GET", kCheckPath, http::Response::empty(204));
  EXPECT_EQ(authed("POST", "/api/update/install").status, 409u);
  EXPECT_EQ(send("GET", "/api/update/install/status").body, R"({"result":null})");
}

// --------------------------------------------------------------------------------------------------- restart

TEST_F(UpdaterTest, TheRestartIsAskedForOnlyOnceTheReplyIsOut) {
  start_updater();
  // The shell's restart blocks here until the client has its reply: a route that restarted before answering would
  // keep it waiting, and the restart would then see no reply.
  std::mutex m;
  std::condition_variable cv;
  bool replied = false;
  bool restarted_after_reply = false;
  app_->on_restart([&] {
    std::unique_lock lock(m);
    // Gives up after 10 s and then returns the flag as it stands. If the route waited for the
    // shell before answering, the reply could not arrive during that time and the result would be
    // false.
    restarted_after_reply = cv.wait_for(lock, 10s, [&] { return replied; });
  });
  Reply r = authed("POST", "/api/update/restart");
  {
    // The flag is changed under the mutex, so the handler cannot test it, find it false and then
    // miss the notification before it starts to wait.
    std::lock_guard lock(m);
    replied = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.body, R"({"restarting":true})");
  // The handler uses this test's locals by reference, so its result is read only after the restart
  // has been counted.
  ASSERT_TRUE(app_->wait_for_restarts(1));
  EXPECT_TRUE(restarted_after_reply);
}

}  // namespace
}  // namespace zv::testing
