// Feedback forwarding against a loopback stand-in of the feedback service: the checks and their texts, the exact
// document sent, and how the service's answers map to the dashboard's.

#include <gtest/gtest.h>

#include "async/cancellation.hpp"
#include "feedback/feedback_routes.hpp"
#include "support/gateway_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/stand_in_service.hpp"

namespace zv::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a gateway with the feedback route against a local service that records what it receives. A
// test starts the gateway, submits a body with the gateway key, then compares both the reply to
// the caller and the report that reached the service. The service belongs to the fixture and
// outlives a gateway restart within a test, so its recorded requests add up until the test ends.
class FeedbackTest : public GatewayFixture {
 protected:
  // The service accepts by default; a test that needs another answer replaces this one after
  // SetUp.
  void SetUp() override { service_.reply("POST", "/report", http::Response::empty(204)); }

  // An empty url means the local service, so this helper cannot start a gateway that has no
  // address configured. A null slot means no shell is attached.
  void start_with(std::shared_ptr<app_control::AppHandleSlot> slot = nullptr,
                  std::chrono::milliseconds timeout = 10'000ms, std::string url = {}) {
    context::GatewayConfig config;
    config.route_registrars.push_back(
        feedback::feedback_routes({.service_url = url.empty() ? service_.base_url() : url, .timeout = timeout}));
    config.services.app_handle = std::move(slot);
    start(std::move(config));
  }

  Reply submit(const std::string& body) {
    return send("POST", "/api/feedback", {{"authorization", "Bearer " + key()}}, body);
  }
  std::string error_message(const Reply& r) { return json::parse(r.body).value()["error"]["message"]; }
  // Matches the path "/report" and not "/stall/report".
  std::vector<ServiceRequest> reports() { return service_.requests_for("/report"); }

  StandInService service_;
};

TEST_F(FeedbackTest, ChecksComeInTheirOrderWithTheirTexts) {
  start_with();
  const std::string long_text(8000, 'x');
  std::string multibyte;
  // The result is 8000 characters in 16000 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 8000; ++i) multibyte += "\u00e9";  // two bytes each
  struct Case {
    std::string body;
    unsigned status;
    std::string message;  // of the refusal; empty when accepted
  };
  // The second row breaks both rules and gets the category text, which shows that check runs
  // first. The category is compared as it stands, so " bug" fails, while the message is trimmed
  // before the empty and length checks: 8000 characters with spaces around them pass. Trimming
  // covers Unicode space such as U+3000 and U+2028. A missing field or a wrong type is refused as
  // a JSON error.
  for (const Case& c : {
           Case{R"({"category":"Bug","message":"x"})", 400, "category must be \"bug\" or \"feature\""},
           Case{R"({"category":" bug","message":""})", 400, "category must be \"bug\" or \"feature\""},
           Case{R"({"category":"bug","message":" \t\r\n\u3000\u2028"})", 400, "message required"},
           Case{R"({"category":"bug","message":")" + long_text + "x\"}", 400,
                "message too long \u2014 8000 character limit"},
           Case{R"({"category":"feature","message":")" + multibyte + "\"}", 200, ""},
           Case{R"({"category":"bug","message":")" + multibyte + "\u00e9\"}", 400,
                "message too long \u2014 8000 character limit"},
           Case{R"({"category":"bug","message":"  )" + long_text + "  \"}", 200, ""},
           Case{R"({"category":"bug"})", 400, "Invalid JSON body: missing field `message`"},
           Case{R"({"category":"bug","message":"x","attach_diagnostics":"yes"})", 400,
                "Invalid JSON body: invalid type: string \"yes\", expected a boolean"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = submit(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body).value()["error"]["type"], "invalid_request_error");
      EXPECT_EQ(error_message(r), "Zorvane: " + c.message);
    }
  }
  // Two rows expect 200, so a refused body must never have reached the service.
  EXPECT_EQ(reports().size(), 2u) << "only the accepted reports were sent";
  // The body is valid, so the 401 can only come from the missing key.
  Reply no_key = send("POST", "/api/feedback", {}, R"({"category":"bug","message":"x"})");
  EXPECT_EQ(no_key.status, 401u);
}

TEST_F(FeedbackTest, TheDocumentSentIsTrimmedVersionedAndRedacted) {
  start_with(shell_slot(std::make_shared<RecordingApp>("1.2.3-beta.1+b7")));
  // The no-break space at the end is trimmed too, while the line break and tab inside the message
  // stay.
  ASSERT_EQ(submit(R"({"category":"bug","message":"\n  line one\n\tline two \u00a0"})").body, R"({"ok":true})");
  ASSERT_EQ(reports().size(), 1u);
  // The comparison is on the exact text, so it also fixes the order of the keys.
  EXPECT_EQ(reports()[0].body, R"({"category":"bug","message":"line one\n\tline two","app_version":"1.2.3-beta.1+b7",)"
                               R"("target":"linux","arch":")" +
                                   std::string(app_control::build_arch()) + "\"}")
      << "no diagnostics key without the flag";
  EXPECT_EQ(reports()[0].header("content-type"), "application/json");

  // 25 Live Log entries: the 20 newest go, newest first, each with only its category, status and duration.
  for (int i = 0; i < 25; ++i) {
    // The summary, model and detail hold words that the checks below search for in the report.
    ctx().log->append({.category = log::LogCategory::Inference,
                       .status = i % 2 ? "ok" : "error",
                       .summary = "secret prompt text " + std::to_string(i),
                       .duration_ms = static_cast<std::uint64_t>(i),
                       .real_model = "model-x",
                       .detail = "secret detail"});
  }
  ASSERT_EQ(submit(R"({"category":"feature","message":"m","attach_diagnostics":true})").status, 200u);
  auto sent = json::parse(reports()[1].body).value();
  ASSERT_EQ(sent["diagnostics"].size(), 20u);
  // The newest entry is i = 24, which is even and therefore "error".
  EXPECT_EQ(json::dump(sent["diagnostics"][0]), R"({"category":"inference","duration_ms":24,"status":"error"})");
  // With 20 entries from 24 downwards, the last is 24 - 19 = 5, and entries 0 to 4 are left out.
  EXPECT_EQ(sent["diagnostics"][19]["duration_ms"], 5);
  EXPECT_EQ(reports()[1].body.find("secret"), std::string::npos);
  EXPECT_EQ(reports()[1].body.find("model-x"), std::string::npos);
  // The key order is read from the raw text. The pattern is 16 characters long, so the 10 that
  // follow are the first key with its quotes.
  const std::string raw = reports()[1].body;
  EXPECT_EQ(raw.substr(raw.find("\"diagnostics\":[{") + 16, 10), R"("category")") << "keys in their declared order";
}

TEST_F(FeedbackTest, WithoutAShellTheFallbackVersionAndAnEmptyLogGiveAnEmptySnapshot) {
  start_with();
  ASSERT_EQ(submit(R"({"category":"bug","message":"m","attach_diagnostics":true})").status, 200u);
  // With the flag set, an empty log sends an empty array, whereas without the flag the key is
  // absent.
  EXPECT_EQ(reports()[0].body, R"({"category":"bug","message":"m","app_version":"0.7.2","target":"linux","arch":")" +
                                   std::string(app_control::build_arch()) + R"(","diagnostics":[]})");
}

TEST_F(FeedbackTest, TheServicesAnswersMapToTheDashboards) {
  async::CancellationSignal never;
  // Holds its answer back until the signal fires, so the gateway's own timeout has to end the
  // wait.
  service_.on("POST", "/stall/report", [never](const ServiceRequest&) -> asio::awaitable<http::Response> {
    co_await never.wait();
    co_return http::Response::empty(200);
  });
  struct Case {
    std::string path;  // the service's base path
    http::Response answer;
    unsigned status;
    std::string kind;
  };
  const std::string rate_limited =
      "Zorvane: Zorvane's feedback service is rate-limiting reports right now \u2014 try again in a few minutes.";
  const std::string unavailable = "Zorvane: Couldn't send your report right now \u2014 try again in a bit.";
  // A 2xx answer becomes 200 and a 429 keeps its status. Everything else here becomes 502,
  // including the redirect, which is not treated as success. In the stall row the answer field has
  // no effect, because that request goes to "/stall/report".
  for (const Case& c : {
           Case{"", http::Response::json(201, "{}"), 200, ""},
           Case{"", http::Response::text(429, "slow down"), 429, "rate_limit_error"},
           Case{"", http::Response::text(500, "oops"), 502, "api_error"},
           Case{"", http::Response::text(503, "down"), 502, "api_error"},
           Case{"", http::Response::empty(302).with_header("location", "/elsewhere"), 502, "api_error"},
           Case{"/stall", http::Response::empty(200), 502, "api_error"},
       }) {
    SCOPED_TRACE(std::to_string(c.answer.status) + c.path);
    // The previous gateway is taken down before the next one starts with a different address.
    runtime_.reset();
    service_.reply("POST", "/report", c.answer);
    // The short timeout keeps the stall row quick; "/report" is appended to the base path by the
    // route.
    start_with(nullptr, 300ms, service_.base_url() + c.path);
    Reply r = submit(R"({"category":"bug","message":"m"})");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})");
    } else {
      EXPECT_EQ(json::parse(r.body).value()["error"]["type"], c.kind);
      EXPECT_EQ(error_message(r), c.status == 429 ? rate_limited : unavailable);
    }
  }
  // Nobody listening, and no address configured.
  for (const std::string& url : {std::string("http://127.0.0.1:1"), std::string("unset")}) {
    runtime_.reset();
    context::GatewayConfig config;
    // Builds the config by hand because start_with would replace an empty address with the local
    // service's. The word "unset" keeps the failure message readable.
    config.route_registrars.push_back(feedback::feedback_routes({.service_url = url == "unset" ? "" : url}));
    start(std::move(config));
    Reply r = submit(R"({"category":"bug","message":"m"})");
    EXPECT_EQ(r.status, 502u) << url;
    // A refused connection and a missing address look the same to the caller as a failing service.
    EXPECT_EQ(error_message(r), unavailable);
  }
  never.fire();  // the stalled answer ends, and with it the task holding it
}

}  // namespace
}  // namespace zv::testing
