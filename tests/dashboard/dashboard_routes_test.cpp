// The dashboard's JSON routes over loopback HTTP: Live Log, guard settings, status panels, stream abort and
// alerts; and the model-id query of the engines' set-up routes.

#include "dashboard/dashboard_routes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dashboard/alert_routes.hpp"
#include "dashboard/model_id_query.hpp"
#include "dashboard/status_routes.hpp"
#include "finalize/context_usage_tracker.hpp"
#include "json/json.hpp"
#include "platform/machine_probe.hpp"
#include "stream/stream_registry.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"

namespace zv::testing {
namespace {

constexpr std::string_view kAuthRefusal =
    R"({"error":{"message":"Zorvane: Missing or invalid Gateway API key )"
    "\u2014 check Settings \u2192 Connection \u2192 Gateway against the key shown in Zorvane's Gateway panel. If "
    "this used to work, the key may have changed (a reinstall or a rotation) \u2014 copy the current one from "
    R"(there again.","type":"authentication_error"},"type":"error"})";

// The whole settings body without spaces, its members in byte order, so a new setting has to be
// added at its sorted place. Both the defaults route and the reset reply are held against it. The
// 4 for `mlx_max_concurrent_per_model` stands only as long as no other recommendation is set on
// the machine probe.
constexpr std::string_view kDefaults =
    R"({"admission_queue_wait_secs":30,"autoload_enabled":false,"autoload_wait_secs":180,)"
    R"("control_plane_overall_secs":20,"control_plane_stall_secs":20,"idle_unload_secs":900,)"
    R"("inference_chat_overall_secs":600,"inference_chat_stall_secs":180,"internal_call_overall_secs":45,)"
    R"("internal_call_stall_secs":45,"llama_dispatch_rate_limit":30,"llama_sustained_dispatch_limit":42,)"
    R"("llama_sustained_token_limit":8000000,"local_backend_probation_cooldown_secs":300,)"
    R"("local_backend_probation_max_attempts":3,"local_failure_escalation_threshold":10,)"
    R"("local_prime_on_model_load":false,"local_prime_yields_to_real_requests":false,"mlx_dispatch_rate_limit":30,)"
    R"("mlx_max_concurrent_per_model":4,"mlx_speculative":true,"mlx_sustained_dispatch_limit":42,)"
    R"("mlx_sustained_token_limit":8000000,"stream_content_stall_secs":600,"vadud1_auto_load_enabled":true,)"
    R"("vadud1_auto_unload_enabled":true})";

// Adds the dashboard's routes to the gateway of the base fixture and sends requests with the right
// key. Tests that need a wrong key, no key or their own headers call `send` directly instead of
// `authed`.
class DashboardTest : public GatewayFixture {
 protected:
  void SetUp() override {
    // Pushed before the base set-up runs, so the list already holds the dashboard's routes when
    // the base class does its own work.
    extra_routes_.push_back(dashboard::dashboard_routes());
    GatewayFixture::SetUp();
  }
  Headers auth() { return {{"authorization", "Bearer " + key()}}; }
  Reply authed(const std::string& method, const std::string& target, const std::string& body = {}) {
    Headers h = auth();
    // A content type goes along only with a body. A call such as the bare POST to the reset route
    // therefore sends neither, and the route has to cope with that.
    if (!body.empty()) h.emplace_back("content-type", "application/json");
    return send(method, target, h, body);
  }
  // The state file's place taken by a directory that is not empty: every save fails.
  void break_state_file() {
    // `remove` does not throw if the file is not there yet. `create_directories` then makes both
    // the directory at the state file's path and the child `blocker`; the child matters because a
    // plain remove can clear an empty directory but not a filled one.
    const auto state_file = dir_.path / "data" / "zorvane-state.json";
    std::filesystem::remove(state_file);
    std::filesystem::create_directories(state_file / "blocker");
  }
};

// Each route gets a wrong key, not a missing one. A protected route must answer with the full
// refusal text, and the one open route must answer 200 in spite of the bad key. The closing
// request, with the right key, shows that the same routes do work.
TEST_F(DashboardTest, ProtectedRoutesRefuseWithoutTheKeyAndOpenOnesAnswer) {
  struct Case {
    const char* method;
    const char* target;
    bool open;
  };
  for (const Case& c : {Case{"GET", "/api/logs", false}, Case{"GET", "/api/context-usage", false},
                        Case{"GET", "/api/throughput", false}, Case{"GET", "/api/models/live-status", false},
                        Case{"POST", "/api/models/m/abort-streams", false}, Case{"GET", "/api/settings", false},
                        Case{"POST", "/api/settings", false}, Case{"POST", "/api/settings/reset", false},
                        Case{"GET", "/api/settings/defaults", false}, Case{"GET", "/api/vision-events", true}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The same small body is sent to GET and POST alike, without a content type. A 401 on the POST
    // routes thus also shows that the key is judged before the missing content type or the content
    // of the body can lead to another refusal.
    Reply r = send(c.method, c.target, {{"authorization", "Bearer wrong"}}, "{}");
    if (c.open) {
      EXPECT_EQ(r.status, 200u);
    } else {
      EXPECT_EQ(r.status, 401u);
      EXPECT_EQ(r.body, kAuthRefusal);
    }
  }
  EXPECT_EQ(authed("GET", "/api/settings/defaults").body, kDefaults);
}

TEST_F(DashboardTest, LiveLogIsNewestFirstBoundedAndCarriesEveryMember) {
  for (int i = 0; i < 230; ++i) ctx().log->push(log::LogCategory::State, "ok", "line " + std::to_string(i));
  Reply r = authed("GET", "/api/logs");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto body = json::parse(r.body).value();
  ASSERT_EQ(body.size(), 1u);
  const auto& entries = body["entries"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0]["summary"], "line 229");
  // Ids grow with each push, so newest first means that they fall along the list.
  EXPECT_GT(entries[0]["id"].get<std::uint64_t>(), entries[1]["id"].get<std::uint64_t>());
  // The id and the time differ from run to run. The text is therefore compared in two pieces:
  // everything before `,"id"`, and everything from `,"input_tokens"` on, with the time copied from
  // the entry itself. The value of the id is left out, while the unset members must appear as null
  // or as an empty string and not be dropped.
  const std::string newest = json::dump(entries[0]);
  EXPECT_EQ(newest.substr(0, newest.find(R"(,"id")")),
            R"({"backend":"","category":"state","critical":false,"detail":null,"duration_ms":null)");
  EXPECT_EQ(newest.substr(newest.find(R"(,"input_tokens")")),
            R"(,"input_tokens":null,"output_tokens":null,"real_model":"","status":"ok","summary":"line 229",)"
            R"("ts_ms":)" +
                std::to_string(entries[0]["ts_ms"].get<std::uint64_t>()) + "}");
}

// Unset, the MLX concurrency shows what the start-up probe recommends for this machine; once set, the setting.
TEST_F(DashboardTest, TheMlxConcurrencyShowsTheMachinesRecommendationUntilSet) {
  ctx().services.machine->set_recommended_mlx_concurrency(2);
  // Reads the one member afresh from the given route on each call, so every check sees the current
  // state and not an earlier reply.
  auto shown = [&](const std::string& target) {
    return json::parse(authed("GET", target).body).value()["mlx_max_concurrent_per_model"];
  };
  EXPECT_EQ(shown("/api/settings"), 2);
  // The defaults route follows the probe as well, so its reply is not a constant: here it says 2
  // where `kDefaults` has 4.
  EXPECT_EQ(shown("/api/settings/defaults"), 2);
  ASSERT_EQ(authed("POST", "/api/settings", R"({"mlx_max_concurrent_per_model":3})").status, 200u);
  EXPECT_EQ(shown("/api/settings"), 3);
}

TEST_F(DashboardTest, SettingsChangesAreCheckedLoggedAndSurviveARestart) {
  // Zero is a legal value for `idle_unload_secs`, unlike for the timeouts further down, which must
  // be at least 1. Only two members are sent; those left out keep their values, which the check of
  // `autoload_wait_secs` after the restart relies on.
  Reply changed = authed("POST", "/api/settings", R"({"idle_unload_secs":0,"mlx_max_concurrent_per_model":3})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  auto body = json::parse(changed.body).value();
  EXPECT_EQ(body["idle_unload_secs"], 0);
  EXPECT_EQ(body["mlx_max_concurrent_per_model"], 3);
  EXPECT_FALSE(body.contains("warning"));
  // Kept for its length: the refusals below must leave the number of lines as it is here.
  auto lines = log_lines_with("state");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().summary, "Guard settings updated");
  EXPECT_EQ(lines.front().status, "ok");

  // Refusals change nothing and write no line.
  struct Refusal {
    const char* body;
    const char* contains;
  };
  // The first body pairs a valid change with an unknown field, and the whole request has to fail:
  // were the valid half applied, `idle_unload_secs` would be 1 after the restart and not 0.
  // `autoload_enabled` is shown in the settings reply but is not accepted as a change. Just the
  // beginning of the list of expected names is matched.
  for (const Refusal& c : {Refusal{R"({"idle_unload_secs":1,"autoload_enabled":true})",
                                   "Invalid JSON body: unknown field `autoload_enabled`, expected one of "
                                   "`inference_chat_overall_secs`, `inference_chat_stall_secs`"},
                           Refusal{R"({"idle_unload_secs":"x"})", "Invalid JSON body: "}}) {
    Reply r = authed("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  Reply bounds = authed("POST", "/api/settings",
                        R"({"inference_chat_overall_secs":0,"control_plane_stall_secs":0,"autoload_wait_secs":1})");
  // Three values lie below their minimum, and one reply names all three instead of stopping at the
  // first. The errors come in an order of their own: `autoload_wait_secs` stands before
  // `control_plane_stall_secs` although it was sent after it. The literals use the delimiter `x`
  // because the text contains a parenthesis followed by a quote, which would end a plain raw
  // literal early.
  EXPECT_EQ(bounds.status, 400u);
  EXPECT_EQ(bounds.body,
            R"x({"errors":["inference_chat_overall_secs must be at least 1s (0 would effectively disable the guard )x"
            R"x(it configures)","autoload_wait_secs must be at least 20s )x"
            "\u2014"
            R"x( a real large catalog entry's measured llama.cpp cold-start ceiling is 8.1-9.1s; anything close )x"
            R"x(to that guarantees every auto-load attempt times out and spawns-then-kills a real process for )x"
            R"x(nothing","control_plane_stall_secs must be at least 1s (0 would effectively disable the guard it )x"
            R"x(configures)"]})x");
  EXPECT_EQ(log_lines_with("state").size(), lines.size());

  // The change is on disk: a restart reads it back.
  runtime_.reset();
  // The old runtime is let go first, so what the new one reports has to come from the file and not
  // from memory.
  start();
  Reply after = authed("GET", "/api/settings");
  // Equality of the whole bodies covers the refusals too: none of the values refused above may
  // have reached the disk.
  EXPECT_EQ(after.body, changed.body);
  EXPECT_EQ(json::parse(after.body).value()["autoload_wait_secs"], 180);

  // The body is ignored here: it asks for 5 seconds, yet the reply is the full set of defaults
  // with 900.
  Reply reset = authed("POST", "/api/settings/reset", R"({"idle_unload_secs":5})");
  EXPECT_EQ(reset.body, kDefaults);
  EXPECT_EQ(log_lines_with("state").front().summary, "Guard settings reset to defaults");
}

TEST_F(DashboardTest, AFailedSaveKeepsTheChangeAndSaysSo) {
  // Broken after the gateway has started, so the start itself can still read or write its state as
  // usual.
  break_state_file();
  Reply r = authed("POST", "/api/settings", R"({"idle_unload_secs":600})");
  // A failed save is not a failed request. The change holds in memory, so the status stays 200 and
  // the trouble is told in an extra `warning` member that a successful save leaves out.
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = json::parse(r.body).value();
  EXPECT_EQ(body["idle_unload_secs"], 600);
  const std::string warning = body["warning"];
  // `rfind` with position 0 tests for a prefix. The rest of the message is the reason for the
  // failed save, which may differ between systems and is not compared.
  EXPECT_EQ(warning.rfind("applied, but couldn't persist to disk: ", 0), 0u) << warning;
  // The 33 characters before the warning are exactly `"vadud1_auto_unload_enabled":true`: 28 for
  // the quoted name, 1 for the colon and 4 for the value. Renaming the last setting, or adding one
  // after it, means changing this number and the text together.
  EXPECT_EQ(r.body.substr(r.body.find(R"(,"warning")") - 33, 33), R"("vadud1_auto_unload_enabled":true)")
      << "the warning comes last";
  auto line = log_lines_with("state").front();
  EXPECT_EQ(line.status, "warn");
  EXPECT_EQ(line.summary.rfind("Guard settings updated in memory, but couldn't persist to disk: ", 0), 0u);
  // Read back through a second request, which shows that the value is in force and was not merely
  // echoed in the reply to the POST.
  EXPECT_EQ(json::parse(authed("GET", "/api/settings").body).value()["idle_unload_secs"], 600);

  // Reset follows the same rule but words its warning differently, so the two prefixes are checked
  // apart.
  Reply reset = authed("POST", "/api/settings/reset");
  auto reset_body = json::parse(reset.body).value();
  EXPECT_EQ(std::string(reset_body["warning"]).rfind("reset in memory, but couldn't persist to disk: ", 0), 0u);
}

TEST_F(DashboardTest, StatusPanelsOnAFreshStart) {
  struct Case {
    const char* target;
    const char* body;
  };
  // "Nothing yet" has two forms: the two usage panels say so with `has_data`, while the live
  // status is an empty object because no model has an entry.
  for (const Case& c : {Case{"/api/vision-events", R"({"has_data":false})"},
                        Case{"/api/context-usage", R"({"has_data":false})"}, Case{"/api/models/live-status", "{}"}}) {
    Reply r = authed("GET", c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  Reply t = authed("GET", "/api/throughput");
  ASSERT_EQ(t.status, 200u);
  // The members of this reply do not come in byte order, as `prefill_progress` and `tpm` lead.
  // What stands under `tpm` is not compared; the test pins the start of the text and the run of
  // stream members, which are zero or false with no stream open.
  EXPECT_EQ(t.body.rfind(R"({"prefill_progress":null,"tpm":)", 0), 0u) << t.body;
  EXPECT_NE(t.body.find(R"("active_streams":0,"active_model_count":0,"any_active_stream_is_cold_start":false,)"
                        R"("any_active_stream_is_prefilling":false)"),
            std::string::npos)
      << t.body;
}

TEST_F(DashboardTest, ContextUsageHeadlineIsTheNewestRow) {
  auto& tracker = *ctx().services.context_usage;
  tracker.record_context_usage(1000, 4000, "llama_cpp", "older-model", "cli", {}, "older", "fp1");
  // Moves the test clock between the two records, so the second has a later time and the order of
  // the rows does not rest on a tie.
  clock_->advance(std::chrono::seconds(1));
  tracker.record_context_usage(2000, 8000, "llama_cpp", "newer-model", "cli", {}, "newer", "fp2");
  Reply r = authed("GET", "/api/context-usage");
  ASSERT_EQ(r.status, 200u);
  auto body = json::parse(r.body).value();
  ASSERT_EQ(body["entries"].size(), 2u);
  const auto& newest = body["entries"][0];
  EXPECT_EQ(newest["real_model"], "newer-model");
  // The rows come from the tracker alone, with no engine running behind them. The load details
  // then fall back to false and zero instead of going missing.
  EXPECT_EQ(newest["is_cold_start"], false) << "no engine instance serves it";
  EXPECT_EQ(newest["dispatches_since_load"], 0);
  EXPECT_EQ(newest["load_generation"], 0);
  json::Value headline = body;
  // What is left without the rows is the headline. It must repeat the newest row: 2000 of 8000
  // tokens gives 25.0 percent, and the threshold and the time are taken from `entries[0]`, so a
  // headline built from the older row would differ.
  headline.erase("entries");
  EXPECT_EQ(json::dump(headline),
            R"({"backend":"llama_cpp","client_label":"cli","compaction_threshold_pct":)" +
                json::dump(newest["compaction_threshold_pct"]) +
                R"(,"context_length":8000,"count_basis":"measured","has_data":true,"input_tokens":2000,)"
                R"("pct_of_ceiling":25.0,"real_model":"newer-model","updated_at_ms":)" +
                json::dump(newest["updated_at_ms"]) + "}");
  // Checked on the raw reply, since the text compared above was written by the test's own `dump`
  // and says nothing of the order the route sent.
  EXPECT_EQ(r.body.find(R"({"backend")"), 0u) << "members in byte order";
}

TEST_F(DashboardTest, AbortStreamsSignalsTheAliasStreamsAndLogsIt) {
  auto& registry = *ctx().services.streams;
  // Two streams share the alias so that aborting one by id can be told from aborting them all. The
  // handles stay alive to the end of the test, and with them the registrations.
  auto a = registry.register_stream("coder");
  auto b = registry.register_stream("coder");
  auto other = registry.register_stream("other");

  struct Case {
    std::string target;
    std::string body;
  };
  const std::string b_id = std::to_string(b.registration.id());
  // An unknown alias is no error and counts 0. The second row names a real stream under the wrong
  // alias and must also count 0, so the id is looked up within the alias. The last row hits stream
  // `b`, and its unknown parameter `x` does no harm.
  for (const Case& c :
       {Case{"/api/models/nobody/abort-streams", R"({"abortedStreams":0})"},
        Case{"/api/models/other/abort-streams?stream_id=" + b_id, R"({"abortedStreams":0})"},
        Case{"/api/models/coder/abort-streams?stream_id=" + b_id + "&x=1", R"({"abortedStreams":1})"}}) {
    EXPECT_EQ(authed("POST", c.target).body, c.body) << c.target;
  }
  EXPECT_TRUE(b.cancel.borrow());
  EXPECT_FALSE(a.cancel.borrow());
  auto line = log_lines_with("state").front();
  // An abort by id uses the singular and names the stream; the abort of the whole alias below is
  // worded with "response(s)" and a count.
  EXPECT_EQ(line.summary, "Aborted 1 in-flight response for coder (stream " + b_id + ")");
  EXPECT_EQ(line.status, "warn");
  EXPECT_EQ(line.real_model, "coder");

  // The count is 2 although `b` was cancelled before: it is still registered, and signalling it
  // again is harmless.
  EXPECT_EQ(authed("POST", "/api/models/coder/abort-streams").body, R"({"abortedStreams":2})");
  EXPECT_TRUE(a.cancel.borrow());
  EXPECT_FALSE(other.cancel.borrow());
  EXPECT_EQ(log_lines_with("state").front().summary, "Aborted 2 in-flight response(s) for coder");

  // A bad query is refused before the key is checked.
  for (const char* query : {"?stream_id=abc", "?stream_id=1&stream_id=2", "?stream_id=-1"}) {
    // The three queries are not a number, a repeated parameter and a negative number. No key is
    // passed, so a 401 here would mean that the key was looked at first.
    EXPECT_EQ(send("POST", std::string("/api/models/coder/abort-streams") + query).status, 400u) << query;
  }
}

// A process of its own on a loopback port, as a foreign engine would be.
class ForeignListener {
 public:
  // The port is left at 0, so the system picks a free one and parallel runs do not collide.
  // `getsockname` then reads back which port it was, in network byte order, hence `ntohs`. Nothing
  // accepts connections: the listen queue is enough for a client's connect to succeed.
  ForeignListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ForeignListener() { close(); }
  // Can be called twice, as the test closes by hand and the destructor closes again. Setting `fd_`
  // to -1 is what prevents the second call from closing a descriptor that has since been given to
  // something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST_F(DashboardTest, AForeignListenerIsAnOrphanAlertUntilItGoes) {
  EXPECT_EQ(authed("GET", "/api/orphan-alerts").body, R"({"alerts":[]})");
  ForeignListener foreign;
  // The alert is pushed by hand with the real port of the listener. The listing must keep it as
  // long as that port is taken, and must not write a log line while doing so.
  ctx().orphan_alerts->push(log::OrphanAlert{"llama.cpp", foreign.port(), "Something else holds the port.", 42});
  const std::string listed = R"({"alerts":[{"detected_at_ms":42,"engine":"llama.cpp","message":"Something else )"
                             R"(holds the port.","port":)" +
                             std::to_string(foreign.port()) + "}]}";
  EXPECT_EQ(authed("GET", "/api/orphan-alerts").body, listed);
  EXPECT_TRUE(log_lines_with("mlx_server").empty());

  foreign.close();
  // No dismissal was sent. With the port free the alert drops out of the listing, and exactly one
  // log line explains why.
  EXPECT_EQ(authed("GET", "/api/orphan-alerts").body, R"({"alerts":[]})");
  auto lines = log_lines_with("mlx_server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].summary, "Port " + std::to_string(foreign.port()) +
                                  " is free again, so the earlier \"llama.cpp\" alert has cleared itself \u2014 "
                                  "whatever was holding it has gone.");
  // The line is filed under the MLX server's category and backend although the alert speaks of
  // "llama.cpp"; that name appears only inside the text.
  EXPECT_EQ(lines[0].backend, "mlx");
  EXPECT_EQ(lines[0].status, "ok");
}

TEST_F(DashboardTest, AlertDismissalsCheckTheKeyThenReadTheBody) {
  // This test does not list the orphan alerts: as the test above shows, a listing drops an alert
  // whose port is free, and then there would be nothing left to dismiss.
  ctx().orphan_alerts->push(log::OrphanAlert{"llama.cpp", 8090, "held", 1});
  ctx().patch_alerts->push(log::PatchAlert{"m", "mod", "declined", "0.1", "msg", 2});
  EXPECT_EQ(authed("GET", "/api/patch-alerts").body,
            R"({"alerts":[{"detail":"declined","detected_at_ms":2,"message":"msg","mlx_vlm_version":"0.1",)"
            R"("model_id":"m","module":"mod"}]})");
  struct Case {
    const char* target;
    Headers headers;
    std::string body;
    unsigned status;
    const char* reply;
  };
  const Headers json_only = {{"content-type", "application/json"}};
  Headers json_key = auth();
  json_key.emplace_back("content-type", "application/json");
  for (const Case& c : {
           // The rows follow the order of the checks. Without a key the answer is 401 even for
           // broken JSON; with the key but no content type it is 415; text that is not JSON gives
           // 400; JSON of the wrong shape, such as port 70000 (above 65535) or missing members,
           // gives 422. The rows also depend on one another: the array form removes the orphan
           // alert, so the row after it finds nothing and reports `removed` false. Names must
           // match exactly, so `llama_cpp` and `M` miss.
           Case{"/api/orphan-alerts/dismiss", {}, R"({"engine":"llama.cpp","port":8090})", 401, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_only, R"({"engine":"llama.cpp",)", 401, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_only, R"({"engine":"llama.cpp","port":70000})", 401, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_only, R"({"engine":"llama.cpp","port":8090})", 401, nullptr},
           Case{"/api/orphan-alerts/dismiss", auth(), R"({"engine":"llama.cpp","port":8090})", 415, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_key, R"({"engine":"llama.cpp",)", 400, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_key, R"({"engine":"llama.cpp","port":70000})", 422, nullptr},
           Case{"/api/orphan-alerts/dismiss", json_key, R"({"engine":"llama_cpp","port":8090})", 200,
                R"({"removed":false,"success":true})"},
           Case{"/api/orphan-alerts/dismiss", json_key, R"(["llama.cpp",8090])", 200,
                R"({"removed":true,"success":true})"},
           Case{"/api/orphan-alerts/dismiss", json_key, R"({"engine":"llama.cpp","port":8090,"x":1})", 200,
                R"({"removed":false,"success":true})"},
           Case{"/api/patch-alerts/dismiss", json_only, R"({"model_id":"<secret>"})", 401, nullptr},
           Case{"/api/patch-alerts/dismiss", json_key, R"({"model_id":"<secret>"})", 422, nullptr},
           Case{"/api/patch-alerts/dismiss", json_key, R"({"model_id":"M","module":"mod","detail":"declined"})", 200,
                R"({"removed":false,"success":true})"},
           Case{"/api/patch-alerts/dismiss", json_key, R"({"model_id":"m","module":"mod","detail":"declined"})", 200,
                R"({"removed":true,"success":true})"},
       }) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    Reply r = send("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A null `reply` means that only the status is fixed for this row.
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply);
    }
    // Runs for each row, but bites on the two that carry `<secret>` as the model id: one is
    // refused for its key, the other for its missing members.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << "refusals never repeat the request";
  }
  EXPECT_EQ(authed("GET", "/api/patch-alerts").body, R"({"alerts":[]})");
}

// The shipped gateway's routes that read a plain JSON body say why a body is not JSON.
class ComposedBodyReaders : public ComposedGatewayFixture {};

TEST_F(ComposedBodyReaders, BodiesThatAreNotJsonAreRefusedWithTheParsersReason) {
  start_composed();
  struct Case {
    std::string body;
    std::string reason;
  };
  // Columns count from 1 and point at where the parser gave up. In `{"port": tru}` the word starts
  // at column 10, and column 13 is the closing brace standing where the `e` should be; in `[1,]`
  // it is the bracket at column 4.
  const std::vector<Case> cases = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"port\": tru}", "expected ident at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
  };
  for (const char* target : {"/api/export/save-file", "/api/disk-usage/reclaim-orphan", "/api/orphan-alerts/dismiss",
                             "/api/patch-alerts/dismiss"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.body);
      // The key goes in `x-api-key` here and is valid, so the 400 can only be about the body. Each
      // of the four targets gets each of the three bodies.
      const Reply r = send("POST", target, {{"content-type", "application/json"}, {"x-api-key", key()}}, c.body);
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, "Failed to parse the request body as JSON: " + c.reason);
    }
  }
}

TEST(ModelIdQueryTest, ModelIdQueries) {
  using dashboard::ModelIdQuery;
  struct Case {
    ModelIdQuery kind;
    std::optional<std::string> query;
    std::string error;
  };
  // An empty `error` means that the query is accepted. The kind decides what is looked at:
  // `context_override=x` passes for `mlx_model_id` but is an invalid number for `llama_model_id`.
  // Having no query string at all is reported as a missing field, and `%zz` fails because `zz` is
  // not a pair of hex digits.
  for (const Case& c : {
           Case{ModelIdQuery::mlx_model_id, "model_id=a", ""},
           Case{ModelIdQuery::mlx_model_id, std::nullopt,
                "Failed to deserialize query string: missing field `model_id`"},
           Case{ModelIdQuery::mlx_model_id, "model_id=a&model_id=b",
                "Failed to deserialize query string: duplicate field `model_id`"},
           Case{ModelIdQuery::mlx_model_id, "model_id=a&context_override=x", ""},
           Case{ModelIdQuery::llama_model_id, "model_id=a&context_override=x",
                "Failed to deserialize query string: context_override: invalid digit found in string"},
           Case{ModelIdQuery::llama_model_id, "model_id=%zz",
                "Failed to deserialize query string: invalid percent-encoding"},
       }) {
    EXPECT_EQ(dashboard::model_id_query_error(c.kind, c.query), c.error) << c.query.value_or("<none>");
  }
}

}  // namespace
}  // namespace zv::testing
