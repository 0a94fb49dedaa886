// The gateway over real HTTP on loopback: Host pin, key check, body readers, key routes and reveal, pause,
// logos, what start-up leaves on disk, and a state file whose times lie past 64 bits.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "composition/gateway_start.hpp"
#include "context/auth.hpp"
#include "engine/spawn_config_advisor.hpp"
#include "gateway/key_routes.hpp"
#include "gateway/logos.hpp"
#include "json/json.hpp"
#include "support/catalog_picks.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"
#include "support/streaming_client.hpp"

using namespace zv::gateway;
using namespace zv::context;

namespace zv::testing {
namespace {

// The text of every failed key check.
const std::string kAuthFailure =
    "Missing or invalid Gateway API key \u2014 check Settings \u2192 Connection \u2192 Gateway against the key shown "
    "in "
    "Zorvane's Gateway panel. If this used to work, the key may have changed (a reinstall or a rotation) \u2014 copy "
    "the current one from there again.";

// The text is spliced into the JSON raw, which works because it holds no quote or backslash. Tests
// compare the result byte for byte, so the member order (error before type) matters as well as the
// wording.
std::string auth_refusal_body() {
  return R"({"error":{"message":"Zorvane: )" + kAuthFailure + R"(","type":"authentication_error"},"type":"error"})";
}

// Gives the permission bits alone, with the file type masked off. stat follows links, so a link
// yields its target's mode. If the call fails, the expectation is recorded and the zeroed struct
// makes the result 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// ------------------------------------------------------------------------------------------------ start-up

TEST_F(GatewayFixture, StartLeavesPrivateStateFileAndAnswersStatus) {
  const auto state_file = dir_.path / "data" / "zorvane-state.json";
  ASSERT_TRUE(std::filesystem::exists(state_file));
  // The state file holds the gateway key, so its owner alone may read it, and its directory may be
  // listed by that owner alone.
  EXPECT_EQ(mode_of(state_file), 0600u);
  EXPECT_EQ(mode_of(dir_.path / "data"), 0700u);
  const Reply r = send("GET", "/api/gateway/status");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"paused":false,"version":"0.7.2"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(GatewayFixture, SecondGatewayOnTakenPortFailsBeforeTouchingItsDirectory) {
  TempDir other;
  GatewayConfig config;
  // The fixture's own gateway is already listening on this address, so the second one must fail to
  // bind.
  config.listen_address = started_.address;
  config.app_data_dir = other.path / "data";
  config.handle_signals = false;
  Runtime runtime(1);
  ::testing::internal::CaptureStderr();
  auto second = composition::start_gateway(runtime, std::move(config));
  // Fetching the text also ends the capture. It comes before the first ASSERT, because a failed
  // ASSERT leaves the test and would otherwise leave stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(err, "Zorvane gateway: failed to bind " + started_.address + ": " + second.error() + "\n");
  EXPECT_NE(second.error().find("Address already in use"), std::string::npos);
  // The bind has to come before any directory is created: a start that fails this way leaves no
  // trace of itself on disk.
  EXPECT_FALSE(std::filesystem::exists(other.path / "data"));
}

TEST_F(GatewayFixture, PauseFlagReturnedIsTheContextsFlag) {
  // The flag is set through the handle that start-up returned, with no request sent. The status
  // route reports it, so handle and context share one atomic rather than holding a copy each.
  started_.paused->store(true);
  EXPECT_EQ(send("GET", "/api/gateway/status").body, R"({"paused":true,"version":"0.7.2"})");
}

TEST_F(GatewayFixture, RestartKeepsKeyAndSaltButStartsRunning) {
  const std::string first_key = key();
  const std::uint64_t first_salt = ctx().state->invariant_prefix_salt().value;
  EXPECT_EQ(send("POST", "/api/gateway/pause", {{"x-api-key", first_key}}).status, 200u);
  // The first gateway is torn down before the second starts on the same data directory. Key and
  // salt must therefore come back from disk, while the pause made just above must not: a pause
  // lasts only as long as the process that took it.
  runtime_.reset();
  start();
  EXPECT_EQ(key(), first_key);
  EXPECT_EQ(ctx().state->invariant_prefix_salt().value, first_salt);
  EXPECT_EQ(send("GET", "/api/gateway/status").body, R"({"paused":false,"version":"0.7.2"})");
}

// ------------------------------------------------------------------------------------------------ Host pin

TEST_F(GatewayFixture, ForeignHostIsRefusedBeforeRoutingWithItsValueQuoted) {
  // The path matches no route. Getting 403 and not 404 shows that the Host check runs ahead of
  // routing.
  const Reply r = send("GET", "/no/such/path", {{"host", "evil.example:54321"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(
      r.body,
      R"({"error":{"message":"Zorvane: this server only answers for its own loopback address, not 'evil.example:54321'.","type":"forbidden"}})");
}

// A Host of any length is quoted by an excerpt, in the refusal and in its Live Log line.
TEST_F(GatewayFixture, LongForeignHostIsQuotedByAnExcerpt) {
  const std::string host(60'000, 'h');
  // The excerpt is the first 64 characters, an ellipsis and the full length in brackets. A 60,000
  // character header thus adds less than a hundred characters to the reply and to the log.
  const std::string quoted = "'" + std::string(64, 'h') + "\u2026' (60000 characters)";
  const Reply r = send("GET", "/no/such/path", {{"host", host}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(json::parse(r.body).value()["error"]["message"],
            "Zorvane: this server only answers for its own loopback address, not " + quoted + ".");
  const auto lines = log_lines_with("auth");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].summary.starts_with("Refused a request addressed to " + quoted + ". ")) << lines[0].summary;
}

TEST_F(GatewayFixture, HostHeaderEdgeCases) {
  struct Case {
    std::string host;
    unsigned status;
  } cases[] = {
      {"<none>", 200},               // no Host header: passed on
      {"", 403},                     // empty value: refused
      {"localhost:54321", 200},      // loopback
      {"caf\xc3\xa9.example", 200},  // a byte above 0x7E: not tested, passed on
      {"127.0.0.2", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send("GET", "/api/gateway/status", {{"host", c.host}}).status, c.status) << c.host;
  }
}

TEST_F(GatewayFixture, HostRefusalsAreLoggedOncePerMinuteWithTheSuppressedCount) {
  // The first refusal is logged at once and the other nine are only counted. The count appears on
  // the next line that is written, which takes a further refusal after the minute has passed.
  for (int i = 0; i < 10; ++i) send("GET", "/", {{"host", "evil.example"}});
  ASSERT_EQ(log_lines_with("auth").size(), 1u);
  // The fixture's clock is moved by hand, so the minute passes without a wait.
  clock_->advance(std::chrono::seconds(60));
  send("GET", "/", {{"host", "evil.example"}});
  const auto lines = log_lines_with("auth");
  ASSERT_EQ(lines.size(), 2u);
  // log_lines_with lists the newest line first, so index 0 is the line from the second minute. It
  // carries the count 10 - 1 = 9.
  EXPECT_NE(lines[0].summary.find(" (9 more in the last minute)"), std::string::npos) << lines[0].summary;
}

// ------------------------------------------------------------------------------------------------ key check

TEST_F(GatewayFixture, KeyHeadersAcceptedAndRefused) {
  // One matching header is enough, whatever the other one holds. Padding is trimmed and the word
  // Bearer may be absent or repeated, but its case counts. The keys one character short and one
  // character long show that the whole key has to match, not just a common start.
  const std::string k = key();
  struct Case {
    const char* what;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"x-api-key", {{"x-api-key", k}}, 200},
      {"bearer", {{"authorization", "Bearer " + k}}, 200},
      {"bare key in authorization", {{"authorization", k}}, 200},
      {"bearer twice", {{"authorization", "Bearer Bearer " + k}}, 200},
      {"tab-padded", {{"x-api-key", "\t" + k + "\t"}}, 200},
      {"wrong x-api-key, right authorization", {{"x-api-key", "nope"}, {"authorization", "Bearer " + k}}, 200},
      {"right x-api-key, wrong authorization", {{"x-api-key", k}, {"authorization", "Bearer nope"}}, 200},
      {"lower-case scheme", {{"authorization", "bearer " + k}}, 401},
      {"one character short", {{"x-api-key", k.substr(0, k.size() - 1)}}, 401},
      {"one character long", {{"x-api-key", k + "0"}}, 401},
      {"no key", {}, 401},
      {"non-visible byte", {{"x-api-key", k + "\xc3\xa9"}}, 401},
  };
  for (const auto& c : cases) {
    // Resume is used because the gateway is already running: the accepted rows then change nothing
    // that a later row could notice.
    const Reply r = send("POST", "/api/gateway/resume", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      // Each refused row gets the same body, so the caller is not told whether the key was missing
      // or wrong. That difference goes to the Live Log, as the next test checks.
      EXPECT_EQ(r.body, auth_refusal_body()) << c.what;
    }
  }
}

TEST_F(GatewayFixture, RefusalReasonsAreLoggedSeparatelyAndRateLimited) {
  // Ten calls without a key give one line and nine suppressed. The \xff key below counts as a
  // missing key too, which makes ten suppressed. The wrong key is counted apart and gets a line of
  // its own.
  for (int i = 0; i < 10; ++i) send("POST", "/api/gateway/pause");
  send("POST", "/api/gateway/pause", {{"x-api-key", "zorvane-wrong"}});
  send("POST", "/api/gateway/pause", {{"x-api-key", "\xff"}});  // not visible ASCII: counts as no key
  auto lines = log_lines_with("auth");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].summary,
            "Rejected unauthenticated request \u2014 no key supplied (neither x-api-key nor Authorization header "
            "present)");
  EXPECT_EQ(lines[0].summary, "Rejected unauthenticated request \u2014 supplied key didn't match the real Gateway key");
  // Past the minute, the next call without a key writes a line again, and that line reports the
  // ten held back: nine from the loop and one from the unreadable key.
  clock_->advance(std::chrono::seconds(61));
  send("POST", "/api/gateway/pause");
  lines = log_lines_with("auth");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].summary.find("(and 10 more like it in the last minute"), std::string::npos) << lines[0].summary;
  // Thirteen pause calls were made and all were refused, so the flag must still be clear.
  EXPECT_FALSE(started_.paused->load());
}

// ------------------------------------------------------------------------------------------------ body readers

struct Probe {
  static constexpr std::string_view json_name = "Probe";
  std::string name;
  // A record without the member fails to read, which the reader turns into the 400 with "missing
  // field `name`" that KeyThenSizeThenJson expects.
  static Probe from_json(const json::Object& o) { return Probe{o.required<std::string>("name")}; }
};

// Adds probe routes around the body readers, each answering with something taken from the record
// it read, so that a test can tell a full read from a refusal. They differ in size limit, error
// form and parser.
class BodyReaderTest : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back([this](http::Router& router, const std::shared_ptr<AppCtx>& ctx) {
      // The handler keeps its own shared_ptr to the context. The registrar's parameter is a
      // reference that is gone once the registrar returns, whereas the handler runs later, on each
      // request.
      router.post("/probe", [ctx](http::Request& r) -> boost::asio::awaitable<http::Response> {
        auto body = co_await AuthedJson<Probe>::read(*ctx, r);
        // On failure the reader has already built the whole response, status and error form
        // included. The handler just passes it on.
        if (!body) co_return body.take_refusal();
        co_return http::Response::text(200, body->name);
      });
      router.post(
          "/probe-big",
          [ctx](http::Request& r) -> boost::asio::awaitable<http::Response> {
            // This reader is told its error form and its parser, where AuthedJson above needs
            // neither. Together with the larger limit in the route options, it stands for the
            // inference routes.
            auto body = co_await AuthedBody<Probe>::read(
                *ctx, r, ErrorForm::openai, [](std::string_view bytes) { return json::read<Probe>(bytes); });
            if (!body) co_return body.take_refusal();
            co_return http::Response::text(200, std::to_string(body->name.size()));
          },
          http::RouteOptions{kInferenceBodyLimit});
      // Its record is read only once the test lets it: a body whose reading takes long, in the time the test says.
      router.post(
          "/probe-held",
          [ctx, this](http::Request& r) -> boost::asio::awaitable<http::Response> {
            auto body = co_await AuthedBody<Probe>::read(*ctx, r, ErrorForm::anthropic, [this](std::string_view bytes) {
              // A promise can be set once only, so a test may send one request that gets this far:
              // a second would throw here.
              parse_began_.set_value();
              // Blocks the thread that is parsing, not just the coroutine. That is the point of
              // the route: if parsing ran on a connection thread, the other connections of that
              // thread would stall.
              parse_may_end_.wait();
              return json::read<Probe>(bytes);
            });
            if (!body) co_return body.take_refusal();
            co_return http::Response::text(200, std::to_string(body->name.size()));
          },
          http::RouteOptions{kInferenceBodyLimit});
      // Answers with the model, a colon and the number of raw tool inputs kept, for example "m:1"
      // for one tool_use block.
      router.post("/probe-messages", [ctx](http::Request& r) -> boost::asio::awaitable<http::Response> {
        auto body = co_await AuthedBody<protocol::AnthropicBody>::read(*ctx, r, ErrorForm::anthropic,
                                                                       protocol::parse_anthropic_body);
        if (!body) co_return body.take_refusal();
        co_return http::Response::text(200, body->request.model + ":" + std::to_string(body->raw_tool_inputs.size()));
      });
    });
    // The base SetUp comes last because it starts the gateway, and the routes must be in
    // extra_routes_ by then.
    GatewayFixture::SetUp();
  }
  // The name is 3 MiB, or 3,145,728 characters. That is over the default limit, so /probe answers
  // 413, and within the inference limit, so /probe-big reads it.
  std::string big_body() { return R"({"name":")" + std::string(3 * 1024 * 1024, 'x') + R"("})"; }

  // Two one-way signals: parse_began_ goes from the handler to the test, release_parse_ from the
  // test to the handler. Each future is taken from its promise in a member initialiser, so the
  // promise has to stay declared before its future.
  std::promise<void> parse_began_;
  std::future<void> parse_began_future_ = parse_began_.get_future();
  std::promise<void> release_parse_;
  std::shared_future<void> parse_may_end_ = release_parse_.get_future().share();
};

// The rows with two faults at once fix the order of the checks. Without a key, an oversized body
// and bad JSON both give 401. With the key, the same two bodies give 413 and 400.
TEST_F(BodyReaderTest, KeyThenSizeThenJson) {
  const Headers with_key{{"x-api-key", key()}};
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    unsigned status;
    // Compared only as far as it goes, so a row may give just the start of a message whose tail
    // carries the limit or the parser's own detail.
    std::string body_prefix;
  } cases[] = {
      {"accepted whatever the content type",
       {{"x-api-key", key()}, {"content-type", "text/plain"}},
       R"({"name":"a"})",
       200,
       "a"},
      {"no key beats an oversized body", {}, big_body(), 401, auth_refusal_body()},
      {"no key beats bad JSON", {}, "{", 401, auth_refusal_body()},
      {"oversized", with_key, big_body(), 413,
       R"({"error":{"message":"Zorvane: Request body exceeds this route's configured size limit)"},
      {"malformed JSON", with_key, "{", 400, R"({"error":{"message":"Zorvane: Invalid JSON body: )"},
      {"missing member", with_key, "{}", 400,
       R"({"error":{"message":"Zorvane: Invalid JSON body: missing field `name`","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    const Reply r = send("POST", "/probe", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body.substr(0, c.body_prefix.size()), c.body_prefix) << c.what << ": " << r.body;
  }
}

TEST_F(BodyReaderTest, InferenceRoutesReadLargeBodiesAndAnswerInOpenAiForm) {
  const Reply big = send("POST", "/probe-big", {{"x-api-key", key()}}, big_body());
  EXPECT_EQ(big.status, 200u);
  EXPECT_EQ(big.body, std::to_string(3 * 1024 * 1024));
  // The refusal has the OpenAI shape, with code and param present as null, because the route named
  // that form to its reader. Nothing in the request asks for it.
  const Reply bad = send("POST", "/probe-big", {}, "{}");
  EXPECT_EQ(bad.status, 401u);
  EXPECT_EQ(bad.body, R"({"error":{"code":null,"message":"Zorvane: )" + kAuthFailure +
                          R"(","param":null,"type":"authentication_error"}})");
}

// While one connection's large body is read into its record, however long that takes, the requests of every other
// connection are answered: whichever connection thread they are served on, none waits for that work.
TEST_F(BodyReaderTest, ALargeBodyBeingReadHoldsUpNoOtherConnection) {
  StreamingClient large(port_);
  large.post("/probe-held", key(), big_body());
  // The other connections are opened only after parsing has begun. Opened earlier, they could be
  // answered before there was anything to wait for, and the test would prove nothing.
  ASSERT_EQ(parse_began_future_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The outcome is collected and not asserted inside the loop. Leaving the test there would skip
  // the release below, with the handler still blocked in its parser.
  bool all_answered = true;
  for (int i = 0; i < 4; ++i) {  // the connections are served on the connection threads in turn
    StreamingClient other(port_);
    other.request("GET", "/api/gateway/status", key());
    // The read stands left of the &&, so each connection is still read after an earlier one has
    // failed.
    all_answered = other.read_until("\"paused\"") && all_answered;
  }
  release_parse_.set_value();
  EXPECT_TRUE(all_answered) << "a request waited for another connection's body to be read";
  ASSERT_TRUE(large.read_to_end());
  // The held request must finish as well once released, with the full count of 3145728 at the end
  // of its reply.
  EXPECT_TRUE(large.received.ends_with(std::to_string(3 * 1024 * 1024))) << large.received.substr(0, 200);
}

TEST_F(BodyReaderTest, MessagesReaderKeepsRawToolInputsAndSurvivesAFailedShadowRead) {
  const std::string body = R"({"model":"m","max_tokens":5,"messages":[{"role":"assistant","content":[)"
                           R"({"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":2}}]}]})";
  const Reply ok = send("POST", "/probe-messages", {{"x-api-key", key()}}, body);
  EXPECT_EQ(ok.status, 200u);
  // "m" is the model, and 1 counts the input of the single tool_use block. An empty gateway log
  // confirms that the second, raw reading of the body succeeded without a warning.
  EXPECT_EQ(ok.body, "m:1");
  EXPECT_TRUE(log_lines_with("gateway").empty());

  // The array form is a valid request but cannot be shadow-read: served, with one warning.
  const Reply array_form = send("POST", "/probe-messages", {{"x-api-key", key()}}, R"(["m",5,[]])");
  EXPECT_EQ(array_form.status, 200u) << array_form.body;
  const auto warnings = log_lines_with("gateway");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].status, "warn");
  // The run of spaces is part of the logged text and has to match exactly. Tidying it here alone
  // would break the test.
  EXPECT_NE(warnings[0].summary.find(").                          The request itself is unaffected"),
            std::string::npos);
}

// A client that asks "Expect: 100-continue" gets the interim reply once the reader wants the body, and none
// when it is refused before the body is read.
TEST_F(BodyReaderTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  namespace asio = boost::asio;
  // Talks over a plain socket so that the interim reply can be seen. It sends the head, waits,
  // sends the body only if invited, and returns everything received. The argument is either a
  // whole header line with its line end or empty.
  auto exchange = [this](const std::string& key_header) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::streambuf buffer;
    // Reads until `delimiter` (or the end); gives up after a generous bound so a server that waits for a body
    // it never invited fails the test instead of hanging it.
    auto read_until = [&](const std::string& delimiter) {
      asio::async_read_until(socket, buffer, delimiter, [](boost::system::error_code, std::size_t) {});
      // An io_context that has run out of work stays stopped, and a second call to this lambda
      // would then run nothing. restart clears that state.
      io.restart();
      // run_for returning 0 means that the read did not finish in time. Closing the socket cancels
      // it, and the run below then delivers the cancelled handler, so no pending operation is left
      // holding the buffer.
      if (io.run_for(std::chrono::seconds(30)) == 0 || !io.stopped()) socket.close();
      io.run();
      // The bytes are copied out and not consumed. The second call therefore returns the interim
      // reply together with the final one, which is why the accepted text can be checked for both
      // in sequence.
      return std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    };
    const std::string body = R"({"name":"abc"})";
    asio::write(socket,
                asio::buffer("POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + key_header +
                             "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::string received = read_until("\r\n\r\n");
    if (received.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) {
      asio::write(socket, asio::buffer(body));
      // Waits for the blank line followed directly by the body. The interim reply also ends in a
      // blank line but has a status line after it, so it cannot satisfy this delimiter.
      received = read_until("\r\n\r\nabc");
    }
    return received;
  };
  const std::string accepted = exchange("x-api-key: " + key() + "\r\n");
  // rfind with position 0 is a prefix test: it can match at the very start and nowhere else.
  EXPECT_EQ(accepted.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << accepted;
  EXPECT_EQ(accepted.substr(accepted.size() - 3), "abc");
  const std::string refused = exchange("");
  // The refusal comes first on the connection with no 100 before it, so the client was never asked
  // for the body.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << refused;
}

// Every route that the key protects answers a stranger from the request's head alone: a head that declares a body
// and sends none of it is refused 401 at once, and its connection is closed after the answer, its body unread. The
// dashboard's one-time key reveal is the one route that reads a body without the key (its nonce is the proof); the
// open routes read none. With the key, a body that is not JSON is refused by each route's reader as before.
class ComposedKeyFirst : public ComposedGatewayFixture {};

TEST_F(ComposedKeyFirst, AStrangerIsRefusedBeforeABodyByteIsRead) {
  start_composed();
  // Routes that answer without the key, written just as the router lists them. A route missing
  // here is taken as protected, so a new open route fails the test until someone adds it on
  // purpose.
  const std::vector<std::string> open_routes = {
      "GET /",
      "GET /assets/model-logos/:name",
      "GET /favicon.ico",
      "GET /third-party-licenses.txt",
      "GET /api/system/resources",
      "GET /api/vision-events",
      "GET /api/compaction-cache/stats",
      "GET /api/adapter-manifest/status",
      "GET /api/gateway/key",
      "GET /api/gateway/status",
      "GET /api/update/status",
      "GET /api/update/install/status",
      "GET /api/mlx/capability",
      "GET /api/llama/capability",
      "POST /api/gateway/key/reveal",
  };
  // Builds a second router from the same registrars merely to list its routes. It gets no context,
  // which is enough because none of its handlers is run. The requests below go to the gateway that
  // start_composed brought up.
  context::GatewayConfig composed;
  composition::compose_gateway(composed);
  const auto routes = build_router(nullptr, composed.route_registrars)->routes();
  std::size_t protected_routes = 0;
  for (const std::string& route : routes) {
    if (std::ranges::find(open_routes, route) != open_routes.end()) continue;
    ++protected_routes;
    const std::string method = route.substr(0, route.find(' '));
    std::string target;
    // Turns a route pattern into a real path, one segment at a time, each taken with its leading
    // slash. "/a/:b/c" gives "/a", then "/x" in place of "/:b", then "/c", so the target is
    // "/a/x/c".
    for (std::string_view rest = std::string_view(route).substr(method.size() + 1); !rest.empty();) {
      const auto slash = rest.find('/', 1);
      const std::string_view segment = rest.substr(0, slash);
      target += segment.starts_with("/:") ? std::string("/x") : std::string(segment);
      // On the last segment find returned npos. Removing more than the view holds is undefined, so
      // the count is capped at what is left, which empties the view and ends the loop.
      rest.remove_prefix(std::min(slash, rest.size()));
    }
    target += "?model_id=x";  // the routes that take a query read it before the key, as the head's part it is
    SCOPED_TRACE(route);
    StreamingClient client(port_);
    // Declares a million bytes and sends none. A route that waited for the body before checking
    // the key would not answer at all.
    client.send(method + " " + target +
                " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: 1000000\r\n\r\n");
    // Succeeds only when the server closes the connection. An answer that left it open would fail
    // here, and the unread body would still be owed on it.
    ASSERT_TRUE(client.read_to_end()) << "no answer and close before the body: " << client.received;
    EXPECT_TRUE(client.received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << client.received;
  }
  // Guards against a loop that checked little or nothing: with a short or empty route list, the
  // expectations above would pass without meaning anything.
  EXPECT_GT(protected_routes, 70u) << "the route list was not the shipped one";

  const std::string model = gguf().claude_alias;
  struct Keyed {
    std::string target;
    std::string refusal;
  };
  const std::string anthropic_form =
      R"({"error":{"message":"Zorvane: Invalid JSON body: EOF while parsing an object at line 1 column 1",)"
      R"("type":"invalid_request_error"},"type":"error"})";
  const std::string openai_form =
      R"({"error":{"code":null,"message":"Zorvane: Invalid JSON body: EOF while parsing an object at line 1 column 1",)"
      R"("param":null,"type":"invalid_request_error"}})";
  const std::string plain = "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1";
  // Each target gets a valid key and the single character "{", so the parser reports the end of
  // input at column 1. The expected text also pins which of three forms a route answers in:
  // Anthropic, OpenAI or plain text.
  for (const Keyed& c : {
           Keyed{"/api/settings", anthropic_form},
           Keyed{"/api/llama/tuning", anthropic_form},
           Keyed{"/api/mlx/tuning", anthropic_form},
           Keyed{"/api/feedback", anthropic_form},
           Keyed{"/api/vadud1/switch", anthropic_form},
           Keyed{"/api/models/" + model + "/reasoning-effort", anthropic_form},
           Keyed{"/v1/messages", anthropic_form},
           Keyed{"/v1/chat/completions", openai_form},
           Keyed{"/v1/responses", openai_form},
           Keyed{"/api/disk-usage/reclaim-orphan", plain},
           Keyed{"/api/orphan-alerts/dismiss", plain},
           Keyed{"/api/patch-alerts/dismiss", plain},
           Keyed{"/api/export/save-file", plain},
       }) {
    SCOPED_TRACE(c.target);
    const Reply r = send("POST", c.target, {{"x-api-key", key()}, {"content-type", "application/json"}}, "{");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.refusal);
  }
}

// ------------------------------------------------------------------------------------------------ reveal

// The body of a gzip reply.
std::string gunzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer in place of its
  // own wrapper.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  // Inflates in a single call into 1 MiB. A longer page would not reach Z_STREAM_END and would
  // fail the check below, so this size has to grow with the page.
  std::string out(1 << 20, '\0');
  // zlib's input pointer is not const, but inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
  // No input may be left over, which would mean stray bytes after the gzip trailer.
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

class RevealTest : public GatewayFixture {
 protected:
  // Loads the dashboard as a browser would and cuts the nonce out of its script. Each load makes
  // the server issue another nonce, so a test that needs several calls this several times.
  std::string load_page_nonce() {
    const Reply page = send("GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("cache-control"), "no-store, no-cache, must-revalidate");
    const std::string marker = "__ZORVANE_REVEAL_NONCE__ = \"";
    const auto at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos) << "no nonce in the page";
    // The expectation above only records the failure. Going on with npos would wrap the sum below
    // round to a small offset and read the wrong part of the page.
    if (at == std::string::npos) return {};
    const std::string nonce = page.body.substr(at + marker.size(), 32);
    // A closing quote right after 32 characters shows that the nonce is that long and was not cut
    // short by substr.
    EXPECT_EQ(page.body.substr(at + marker.size() + 32, 1), "\"");
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    return nonce;
  }
  std::string origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the headers by value in order to add the content type: without it the route answers 415,
  // before any origin rule is reached.
  Reply reveal(const std::string& nonce, Headers headers) {
    headers.emplace_back("content-type", "application/json");
    return send("POST", "/api/gateway/key/reveal", headers, R"({"nonce":")" + nonce + R"("})");
  }
};

TEST_F(RevealTest, EachPageNonceRevealsTheKeyOnce) {
  const std::string first = load_page_nonce();
  // Both nonces are issued before either is used, as with two open tabs. The second load must not
  // cancel the first, and using one must not use up the other.
  const std::string second = load_page_nonce();
  EXPECT_NE(first, second);
  for (const auto& nonce : {first, second}) {
    const Reply r = reveal(nonce, {{"origin", origin()}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"key":")" + key() + R"("})");
    EXPECT_EQ(reveal(nonce, {{"origin", origin()}}).status, 401u);
  }
}

// Each load names fresh script nonces in its policy, and every inline script and style of the page carries them.
TEST_F(RevealTest, PageRunsOnlyItsOwnScriptsUnderAStrictPolicy) {
  std::string nonces[2];
  for (auto& nonce : nonces) {
    const Reply page = send("GET", "/");
    const std::string policy = page.header("content-security-policy");
    for (const char* directive : {"default-src 'self'", "connect-src 'self'", "frame-ancestors 'none'",
                                  "base-uri 'none'", "object-src 'none'"}) {
      EXPECT_NE(policy.find(directive), std::string::npos) << directive << " missing from " << policy;
    }
    const std::string marker = "script-src 'nonce-";
    const auto at = policy.find(marker);
    ASSERT_NE(at, std::string::npos) << policy;
    nonce = policy.substr(at + marker.size(), 32);
    // Rules out unsafe-inline and unsafe-eval in one go, anywhere in the policy.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    for (const auto placeholder : {kRevealNoncePlaceholder, kCspNoncePlaceholder}) {
      EXPECT_EQ(page.body.find(placeholder), std::string::npos) << placeholder;
    }
    std::size_t tags = 0;
    for (std::size_t p = page.body.find("<script"); p != std::string::npos; p = page.body.find("<script", p + 1)) {
      ++tags;
      // 49 characters are the whole opening tag: 15 up to and including the first quote, 32 of
      // nonce, and 2 for the closing quote and bracket.
      EXPECT_EQ(page.body.substr(p, 49), "<script nonce=\"" + nonce + "\">");
    }
    EXPECT_EQ(tags, 2u);
    EXPECT_NE(page.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
  }
  EXPECT_NE(nonces[0], nonces[1]);
  // The gzip form is a separate rendering, so it is checked for filled placeholders too. The vary
  // header tells caches that the reply depends on accept-encoding.
  const Reply zipped = send("GET", "/", {{"accept-encoding", "gzip, br"}});
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(zipped.header("vary"), "accept-encoding");
  const std::string page = gunzip(zipped.body);
  EXPECT_NE(page.find("__ZORVANE_REVEAL_NONCE__ = \""), std::string::npos);
  EXPECT_EQ(page.find(kRevealNoncePlaceholder), std::string::npos);
  EXPECT_LT(zipped.body.size() * 3, page.size());
}

// The first row has neighbouring and repeated placeholders: a, C, b, R, c, C, C gives "aCbRcCC".
// Another has 100,000 characters between two placeholders at the very ends, with one filled by
// nothing. Plain and gzip forms must agree in each row.
TEST(DashboardPage, FillsEveryPlaceholderWithItsNonceInPlainAndGzipForms) {
  const std::string big(100'000, 'q');
  const struct {
    std::string document;
    std::string reveal, csp, expected;
  } cases[] = {
      {"a__ZORVANE_CSP_NONCE__b__ZORVANE_REVEAL_NONCE_PLACEHOLDER__c__ZORVANE_CSP_NONCE____ZORVANE_CSP_NONCE__", "R",
       "C", "aCbRcCC"},
      {"plain", "R", "C", "plain"},
      {"__ZORVANE_REVEAL_NONCE_PLACEHOLDER__" + big + "__ZORVANE_CSP_NONCE__", std::string(32, 'r'), "",
       std::string(32, 'r') + big},
      {"", "R", "C", ""},
  };
  for (const auto& c : cases) {
    const gateway::DashboardPage page(c.document);
    EXPECT_EQ(page.render(c.reveal, c.csp), c.expected);
    EXPECT_EQ(gunzip(page.render_gzip(c.reveal, c.csp)), c.expected);
    // A copied page must render as the original does, so whatever the page prepared from its
    // document has to survive copying.
    const gateway::DashboardPage copy = page;
    EXPECT_EQ(gunzip(copy.render_gzip(c.reveal, c.csp)), c.expected);
  }
}

// Names are matched without regard to case, and a weight of zero in any spelling means no. A
// weight given to gzip itself outranks the wildcard, so "gzip;q=0, *" is a no while "*" alone is a
// yes.
TEST(DashboardPage, GzipOnlyWhereTheClientAcceptsIt) {
  const std::pair<std::string_view, bool> cases[] = {
      {"gzip, deflate, br", true},
      {"GZip", true},
      {"br;q=1.0, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip ; q=0.000", false},
      {"deflate", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"", false},
      {"x-gzip", false},
  };
  for (const auto& [header, accepted] : cases) EXPECT_EQ(gateway::accepts_gzip(header), accepted) << header;
}

// When an Origin is present it decides alone, even if empty. The Referer counts only without one,
// and has to equal the origin or go on with a slash: the origin followed by "x" would name another
// port.
TEST_F(RevealTest, SameOriginRule) {
  const std::string o = origin();
  std::string upper = o;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Headers headers;
    bool accepted;
  } cases[] = {
      {"upper-case origin", {{"origin", upper}}, true},
      {"referer with a path", {{"referer", o + "/index.html"}}, true},
      {"referer equal to the origin", {{"referer", o}}, true},
      {"referer followed by another character", {{"referer", o + "x"}}, false},
      {"origin of another port beats a good referer", {{"origin", "http://127.0.0.1:1"}, {"referer", o + "/"}}, false},
      {"empty origin", {{"origin", ""}, {"referer", o + "/"}}, false},
      {"neither header", {}, false},
      {"localhost host and origin",
       {{"host", "localhost:" + std::to_string(port_)}, {"origin", "http://localhost:" + std::to_string(port_)}},
       true},
  };
  for (const auto& c : cases) {
    // Each row needs its own nonce, since an accepted reveal uses it up.
    const std::string nonce = load_page_nonce();
    const Reply r = reveal(nonce, c.headers);
    EXPECT_EQ(r.status, c.accepted ? 200u : 401u) << c.what;
    if (!c.accepted) {
      // A refused reveal leaves the nonce for the page's own retry.
      EXPECT_EQ(reveal(nonce, {{"origin", o}}).status, 200u) << c.what;
    }
  }
  const auto auth = log_lines_with("auth");
  ASSERT_FALSE(auth.empty());
  bool neither_logged = false;
  // The rows above log several kinds of refusal, so the list is searched for this one text instead
  // of relying on its position.
  for (const auto& e : auth)
    neither_logged |= e.summary == "Rejected a /reveal call with neither Origin nor Referer set";
  EXPECT_TRUE(neither_logged);
}

TEST_F(RevealTest, NonceExpiresAfterFiveMinutes) {
  // Two nonces are needed because a successful reveal spends the first. Both are issued at the
  // same reading of the hand-moved clock.
  const std::string young = load_page_nonce();
  const std::string old = load_page_nonce();
  clock_->advance(std::chrono::seconds(299));
  EXPECT_EQ(reveal(young, {{"origin", origin()}}).status, 200u);
  // 299 + 2 = 301 seconds, just past the limit of 300, whereas the first reveal at 299 was just
  // inside it.
  clock_->advance(std::chrono::seconds(2));
  EXPECT_EQ(reveal(old, {{"origin", origin()}}).status, 401u);
}

// The rows send neither Origin nor Referer, which the origin rule would answer with 401. Getting
// 415, 400, 422 or 413 instead shows that type, size and shape are judged first.
TEST_F(RevealTest, FrameworkRefusesBadBodiesBeforeTheOriginRule) {
  // Loaded before the bad requests and redeemed after them, so it also shows that none of them
  // used it up.
  const std::string nonce = load_page_nonce();
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    unsigned status;
  } cases[] = {
      {"not JSON content type", "text/plain", R"({"nonce":"x"})", 415},
      {"malformed", "application/json", "{", 400},
      {"no nonce", "application/json", "{}", 422},
      {"nonce not text", "application/json", R"({"nonce":5})", 422},
      {"nonce twice", "application/json", R"({"nonce":"a","nonce":"b"})", 422},
      {"array of two", "application/json", R"(["a","b"])", 422},
      {"array holding a number", "application/json", "[5]", 422},
      // The content type is judged before the body is read, so a foreign type wins over the size.
      {"not JSON content type, oversized", "text/plain", std::string(3 * 1024 * 1024, ' '), 415},
      {"oversized JSON", "application/json", std::string(3 * 1024 * 1024, ' '), 413},
  };
  for (const auto& c : cases) {
    const Reply r = send("POST", "/api/gateway/key/reveal", {{"content-type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  // The one-element array form is accepted.
  const Reply r =
      send("POST", "/api/gateway/key/reveal",
           {{"content-type", "application/json; charset=utf-8"}, {"origin", origin()}}, R"([")" + nonce + R"("])");
  EXPECT_EQ(r.status, 200u);
}

TEST(RevealNoncePrune, KeepsTheNewestAndDropsStaleEntries) {
  RevealNonceTable table;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 60; ++i) {
    // Pruning comes before the insert, as the sizes show: it leaves at most 49 entries, and the
    // insert makes 50. After 60 rounds the table holds n10 to n59.
    prune_expired_reveal_nonces(table, t0 + std::chrono::seconds(i));
    table.emplace(fmt::format("n{}", i), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(table.size(), 50u);
  EXPECT_FALSE(table.contains("n9"));
  EXPECT_TRUE(table.contains("n10"));
  // With no insert after it, the prune leaves 49, so n10, now the oldest, goes although it is only
  // 50 seconds old.
  prune_expired_reveal_nonces(table, t0 + std::chrono::seconds(60));
  EXPECT_EQ(table.size(), 49u);
  EXPECT_FALSE(table.contains("n10"));
  // Exactly 300 seconds old stays; older goes.
  prune_expired_reveal_nonces(table, t0 + std::chrono::seconds(311));
  EXPECT_TRUE(table.contains("n11"));
  // n11 was stored at second 11. At 311 it is exactly 300 old and stays, at 312 it is 301 old and
  // goes.
  prune_expired_reveal_nonces(table, t0 + std::chrono::seconds(312));
  EXPECT_FALSE(table.contains("n11"));
}

// ------------------------------------------------------------------------------------------------ key routes

TEST_F(GatewayFixture, MaskedKeyAndRotation) {
  const std::string old_key = key();
  const Reply masked = send("GET", "/api/gateway/key");
  EXPECT_EQ(masked.status, 200u);
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  // Just the last four characters are shown, enough to tell two keys apart. This route is open, so
  // the whole key must not appear in it.
  EXPECT_EQ(masked.body, R"({"masked":")" + bullets + old_key.substr(old_key.size() - 4) + R"("})");

  EXPECT_EQ(send("POST", "/api/gateway/key/rotate").status, 401u);
  const Reply rotated = send("POST", "/api/gateway/key/rotate", {{"x-api-key", old_key}});
  ASSERT_EQ(rotated.status, 200u);
  const std::string new_key = key();
  EXPECT_NE(new_key, old_key);
  // The reply carries the new key because the caller's own has just stopped working, as the
  // refused pause below confirms.
  EXPECT_EQ(rotated.body, R"({"key":")" + new_key + R"("})");
  EXPECT_EQ(send("POST", "/api/gateway/pause", {{"x-api-key", old_key}}).status, 401u);
  EXPECT_EQ(send("GET", "/api/gateway/key").body,
            R"({"masked":")" + bullets + new_key.substr(new_key.size() - 4) + R"("})");
}

// ------------------------------------------------------------------------------------------------ pause

TEST_F(GatewayFixture, PauseAndResume) {
  const Headers k{{"x-api-key", key()}};
  EXPECT_EQ(send("POST", "/api/gateway/pause", k).body, R"({"paused":true})");
  // Pausing twice is allowed and gives the same answer. The second call still writes its own line,
  // hence the two lines expected below.
  EXPECT_EQ(send("POST", "/api/gateway/pause", k).body, R"({"paused":true})");
  EXPECT_EQ(send("GET", "/api/gateway/status").body, R"({"paused":true,"version":"0.7.2"})");
  const auto paused_lines = log_lines_with("state");
  ASSERT_EQ(paused_lines.size(), 2u);
  EXPECT_EQ(paused_lines[0].summary, "Gateway paused \u2014 inference requests will be refused until resumed");
  EXPECT_EQ(paused_lines[0].status, "info");
  EXPECT_EQ(send("POST", "/api/gateway/resume", k).body, R"({"paused":false})");
  EXPECT_EQ(log_lines_with("state")[0].summary, "Gateway resumed");
  // The route must have cleared the context's own flag, not just answered that it did.
  EXPECT_FALSE(ctx().gateway_paused->load());
}

// ------------------------------------------------------------------------------------------------ logos

TEST_F(GatewayFixture, LogosWithEntityTags) {
  const Reply r = send("GET", "/assets/model-logos/qwen.png");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // The first eight bytes are the PNG signature, so the body is the image itself and not an error
  // text with an image type.
  EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string tag = r.header("etag");
  EXPECT_EQ(tag, logo_entity_tag(r.body));
  // 64 characters between two quotes. The quotes belong to the tag, so a client has to send them
  // back with it.
  EXPECT_EQ(tag.size(), 66u);

  const Reply cached = send("GET", "/assets/model-logos/qwen.png", {{"if-none-match", tag}});
  EXPECT_EQ(cached.status, 304u);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(cached.headers.count("content-length"), 0u);  // not the cached image's length of 0
  EXPECT_EQ(cached.header("etag"), tag);
  EXPECT_EQ(cached.header("cache-control"), "no-cache");
  // tag.substr(1, 64) is the same tag without its quotes.
  for (const std::string& other : {tag.substr(1, 64), "W/" + tag, std::string("*")}) {
    EXPECT_EQ(send("GET", "/assets/model-logos/qwen.png", {{"if-none-match", other}}).status, 200u) << other;
  }

  // HEAD must give the same tag as GET but no body.
  const Reply head = send("HEAD", "/assets/model-logos/qwen.png");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("etag"), tag);
  EXPECT_TRUE(head.body.empty());

  // A name has to match with its case and its extension. %2F is an encoded slash, so the last row
  // tries to step up out of the logo directory.
  for (const char* name : {"Qwen.png", "qwen.PNG", "qwen", "..%2Fqwen.png"}) {
    EXPECT_EQ(send("GET", std::string("/assets/model-logos/") + name).status, 404u) << name;
  }
  EXPECT_EQ(send("GET", "/assets/model-logos/../qwen.png").status, 404u);
  for (const char* name :
       {"glm.png", "meta.png", "ornith.png", "gemma.png", "deepseek.png", "mark.png", "llama.png", "tree.png"}) {
    EXPECT_EQ(send("GET", std::string("/assets/model-logos/") + name).status, 200u) << name;
  }
}

// A browser asks every origin for its icon: the product's own, not a 404 in the console of every load.
TEST_F(GatewayFixture, FaviconIsTheProductIcon) {
  const Reply r = send("GET", "/favicon.ico");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Compared with the embedded file itself, so another valid PNG would not pass.
  EXPECT_EQ(r.body, embedded_asset("icons/zorvane.png").value());
  EXPECT_EQ(send("GET", "/favicon.ico", {{"if-none-match", r.header("etag")}}).status, 304u);
}

}  // namespace
}  // namespace zv::testing

namespace zv::testing {
namespace {

// ------------------------------------------------------------------------------------------------ streaming

class StreamingRouteTest : public GatewayFixture {
 protected:
  void SetUp() override {
    // The registrar is added before the base SetUp, which starts the gateway with the routes
    // collected so far.
    extra_routes_.push_back([](http::Router& router, const std::shared_ptr<AppCtx>&) {
      router.get("/events", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response res;
        res.headers = {{"content-type", "text/event-stream"}};
        res.stream = [](http::StreamSink& sink) -> boost::asio::awaitable<void> {
          for (const char* event : {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}) {
            // A write that reports false ends the producer, so no further event goes to a sink
            // that has stopped taking them.
            if (!co_await sink.write(event)) co_return;
          }
        };
        co_return res;
      });
    });
    GatewayFixture::SetUp();
  }
};

// A route whose handler fails is answered 500, and the failure is in the Live Log under the route's category.
class FailingRouteTest : public GatewayFixture {
 protected:
  void SetUp() override {
    extra_routes_.push_back([](http::Router& router, const std::shared_ptr<AppCtx>&) {
      // The two paths differ in the error form of their answer: /v1/fails answers like OpenAI,
      // /fails like Anthropic. The handler has no part in that choice.
      for (const char* path : {"/fails", "/v1/fails"}) {
        router.post(
            path,
            [](http::Request&) -> boost::asio::awaitable<http::Response> {
              // The co_return below is not reached, but it makes this lambda a coroutine. The
              // exception is then kept and rethrown where the handler is awaited. Without it the
              // throw would come out of the call itself.
              throw std::runtime_error("the handler's own fault");
              co_return http::Response::empty(200);
            },
            http::RouteOptions{.log_category = "inference"});
      }
    });
    GatewayFixture::SetUp();
  }
};

TEST_F(FailingRouteTest, HandlerFailureIsLoggedUnderTheRoutesCategory) {
  const Reply r = send("POST", "/fails", {{"content-length", "0"}});
  EXPECT_EQ(r.status, 500u);
  const auto lines = log_lines_with("inference");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "error");
  // The exception's own text goes to the log alone. The client gets a general sentence that points
  // there, as the next test checks.
  EXPECT_EQ(lines[0].summary, "POST /fails failed inside the gateway: the handler's own fault");
}

TEST_F(FailingRouteTest, HandlerFailureIsAnsweredInTheClientsErrorForm) {
  const std::string text = "Zorvane: internal error while handling this request; the Live Log has the details";
  const Reply anthropic = send("POST", "/fails", {{"content-length", "0"}});
  EXPECT_EQ(anthropic.status, 500u);
  EXPECT_EQ(anthropic.header("content-type"), "application/json");
  // Parsed values are compared, so the order of the members does not matter here.
  EXPECT_EQ(json::parse(anthropic.body).value(),
            json::parse(R"({"type":"error","error":{"type":"api_error","message":")" + text + R"("}})").value());
  const Reply openai = send("POST", "/v1/fails", {{"content-length", "0"}});
  EXPECT_EQ(openai.status, 500u);
  const auto body = json::parse(openai.body).value();
  EXPECT_EQ(body["error"]["message"], text);
  EXPECT_EQ(body["error"]["type"], "api_error");
}

TEST_F(StreamingRouteTest, ProducerWritesTheBodyInChunks) {
  const Reply r = send("GET", "/events");
  EXPECT_EQ(r.status, 200u);
  // The length is not known when the headers go out, so the body is sent in chunks. The client
  // joins them again, which is why the body below reads as one text.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace zv::testing

namespace zv::testing {
namespace {

// Start-up prunes the compaction-sources directory: 3 days, the newest 20, 512 MiB.
class CompactionPruneTest : public GatewayFixture {
 protected:
  // The directory is filled before the base SetUp, because the sweep under test runs while the
  // gateway starts.
  void SetUp() override {
    sources_ = dir_.path / "data" / "compaction-sources";
    std::filesystem::create_directories(sources_);
    // Ages are counted back from the fixture's clock, so they do not depend on when the test runs.
    const auto wall = clock_->now_wall();
    auto make = [&](const std::string& name, std::chrono::seconds age) {
      const auto p = sources_ / name;
      // The temporary stream is closed at the end of this statement. The time is set afterwards,
      // since a later write would replace it.
      std::ofstream(p) << "{}";
      ::chmod(p.c_str(), 0644);
      const auto t = std::chrono::system_clock::to_time_t(wall - age);
      const timespec times[2] = {{t, 0}, {t, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    };
    // Three days are 259,200 seconds, so this file is one second too old.
    make("stale.json", std::chrono::seconds(259'201));
    // 21 files aged 100 to 120 seconds, all fresh. The limit of 20 therefore drops exactly one,
    // and that is s20, the oldest.
    for (int i = 0; i < 21; ++i) make(fmt::format("s{}.json", i), std::chrono::seconds(100 + i));
    // Well past three days, but not a .json file, so the sweep must leave it alone.
    make("keep.txt", std::chrono::seconds(400'000));
    GatewayFixture::SetUp();
  }
  std::filesystem::path sources_;
};

TEST_F(CompactionPruneTest, StartUpKeepsTheNewestTwentyFreshSourcesPrivate) {
  EXPECT_FALSE(std::filesystem::exists(sources_ / "stale.json"));
  EXPECT_FALSE(std::filesystem::exists(sources_ / "s20.json"));  // the oldest beyond the newest 20
  EXPECT_TRUE(std::filesystem::exists(sources_ / "keep.txt"));
  for (int i = 0; i < 20; ++i) {
    const auto p = sources_ / fmt::format("s{}.json", i);
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    // The files were created with mode 0644, so the sweep has tightened those it kept.
    EXPECT_EQ(mode_of(p), 0600u) << p;
  }
  EXPECT_EQ(mode_of(sources_), 0700u);
}

// The shipped gateway's start-up sweep takes each source entry as itself: a link to a file elsewhere is kept as a
// link and its target keeps its mode; sources of equal age go oldest-first in the order the directory lists them.
class ComposedCompactionSweep : public ComposedGatewayFixture {};

TEST_F(ComposedCompactionSweep, LinksAreNotFollowedAndEqualAgesGoInListingOrder) {
  namespace fs = std::filesystem;
  const auto sources = dir_.path / "data" / "compaction-sources";
  fs::create_directories(sources);
  // Uses the system clock where the test above uses the fixture's, so the files' ages are real
  // ones.
  const auto now = std::chrono::system_clock::now();
  auto set_time = [](const fs::path& p, std::chrono::system_clock::time_point at, int flags) {
    const auto t = std::chrono::system_clock::to_time_t(at);
    const timespec times[2] = {{t, 0}, {t, 0}};
    // A failed ASSERT returns from this lambda only. The test goes on, with the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << p;
  };
  const auto outside = dir_.path / "elsewhere.json";
  std::ofstream(outside) << "{}";
  ::chmod(outside.c_str(), 0644);
  const auto link = sources / "linked.json";
  fs::create_symlink(outside, link);
  // Sets the time of the link itself. Without the flag the target's time would be set and the
  // link's place among the newest would be left to chance.
  set_time(link, now, AT_SYMLINK_NOFOLLOW);
  // 24 sources of one age, older than the link: with the link, five too many.
  const auto same_age = now - std::chrono::hours(1);
  for (int i = 0; i < 24; ++i) {
    const auto p = sources / fmt::format("{:02}.json", i);
    std::ofstream(p) << "{}";
    ::chmod(p.c_str(), 0644);
    set_time(p, same_age, 0);
  }
  // Read before start-up, while all entries are still there. The sweep breaks ties between equal
  // ages by this order, which the file names do not determine.
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(sources)) {
    if (entry.path() != link) listed.push_back(entry.path());
  }
  start_composed();

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(outside), 0644u) << "the link's target is not the sweep's to change";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // The link and 24 files make 25, five over the limit of 20. The link is the newest and stays,
    // so the first five files listed go.
    EXPECT_EQ(fs::exists(listed[i]), i >= 5) << i << " " << listed[i];
    if (i >= 5) {
      EXPECT_EQ(mode_of(listed[i]), 0600u) << listed[i];
    }
  }
}

// ------------------------------------------------------------------------------------------------ wide state times

// The per-model records and the recurring prefixes keep their times 128 bits wide. A state file whose times lie
// past 64 bits starts with its key, settings and records (nothing is set aside), its readers take such a time as one
// that has not come yet, and the next save writes every time back as it stood.
class ComposedWideStateTimes : public ComposedGatewayFixture {};

TEST_F(ComposedWideStateTimes, AStateFileWithTimesPast64BitsKeepsItsKeySettingsAndRecords) {
  namespace fs = std::filesystem;
  const std::string past_64_bits = "18446744073709551616";               // 2^64
  const std::string widest = "340282366920938463463374607431768211455";  // 2^128 - 1
  // The local name hides the function gguf() from here on, its own initialiser included, so the
  // call has to be qualified.
  const std::string gguf = testing::gguf().id;
  const std::string mlx = testing::mlx().id;
  const std::string early_prefix = "llama_cpp:m:0000000000000001";
  const std::string late_prefix = "mlx:m:0000000000000002";
  // Where each time stands in the file and the number it holds: every member once with each of the two numbers.
  const std::vector<std::pair<std::string, std::string>> times = {
      {"/disabled_models/" + gguf + "/disabled_at_ms", past_64_bits},
      {"/disabled_models/" + gguf + "/last_probation_attempt_ms", widest},
      {"/disabled_models/" + mlx + "/disabled_at_ms", widest},
      {"/disabled_models/" + mlx + "/last_probation_attempt_ms", past_64_bits},
      {"/vision_check_status/" + gguf + "/checked_at_ms", past_64_bits},
      {"/vision_check_status/" + mlx + "/checked_at_ms", widest},
      {"/cf_model_status_flags/" + gguf + "/0/PlanRestricted/restricted_at_ms", past_64_bits},
      {"/cf_model_status_flags/" + gguf + "/1/RemovedFromCatalog/detected_at_ms", widest},
      {"/cf_model_status_flags/" + gguf + "/2/WrongTaskType/flagged_at_ms", past_64_bits},
      {"/cf_model_status_flags/" + mlx + "/0/PlanRestricted/restricted_at_ms", widest},
      {"/cf_model_status_flags/" + mlx + "/1/RemovedFromCatalog/detected_at_ms", past_64_bits},
      {"/cf_model_status_flags/" + mlx + "/2/WrongTaskType/flagged_at_ms", widest},
      {"/invariant_prefix_recurring/" + early_prefix + "/last_seen_unix_ms", past_64_bits},
      {"/invariant_prefix_recurring/" + late_prefix + "/last_seen_unix_ms", widest},
  };
  // The first number goes into the two outer flags and the second into the middle one. Calling it
  // with the numbers swapped for the other model gives each member both values. Doubled braces are
  // fmt's way of writing a literal one.
  const auto flags = [](const std::string& first, const std::string& second) {
    return fmt::format(R"([{{"PlanRestricted": {{"detail": "plan", "restricted_at_ms": {0}}}}},)"
                       R"( {{"RemovedFromCatalog": {{"detected_at_ms": {1}}}}},)"
                       R"( {{"WrongTaskType": {{"detail": "task", "flagged_at_ms": {0}}}}}])",
                       first, second);
  };
  const auto prefix = [](const std::string& engine, const std::string& hex, const std::string& at) {
    return fmt::format(R"({{"engine": "{}", "model_id": "m", "fingerprint_hex": "{}", "last_seen_unix_ms": {},)"
                       R"( "key_scheme": 2}})",
                       engine, hex, at);
  };
  const auto state_path = dir_.path / "data" / "zorvane-state.json";
  // The gateway has not started yet, so the directory it would create is made here.
  fs::create_directories(state_path.parent_path());
  // {0} and {1} are the model ids, {2} and {3} the two wide numbers, {4} and {5} the flag lists,
  // {6} to {9} the prefix ids with their records. The temporary stream is closed before
  // start_composed reads the file.
  std::ofstream(state_path) << fmt::format(
      R"({{"gateway_key": "zorvane-kept-key", "guard_settings": {{"autoload_wait_secs": 600}},)"
      R"( "guard_defaults_version": 1, "llama_tuning_defaults_version": 1,)"
      R"( "disabled_models": {{"{0}": {{"reason": "auto_failure_escalation", "disabled_at_ms": {2},)"
      R"( "probation_attempts": 2, "last_probation_attempt_ms": {3}, "llama_context_override": 8192}},)"
      R"( "{1}": {{"reason": "manual", "disabled_at_ms": {3}, "last_probation_attempt_ms": {2}}}}},)"
      R"( "vision_check_status": {{"{0}": {{"checked_at_ms": {2}, "ok": true, "message": "seen"}},)"
      R"( "{1}": {{"checked_at_ms": {3}, "ok": false, "message": null}}}},)"
      R"( "cf_model_status_flags": {{"{0}": {4}, "{1}": {5}}},)"
      R"( "invariant_prefix_recurring": {{"{6}": {7}, "{8}": {9}}}}})",
      gguf, mlx, past_64_bits, widest, flags(past_64_bits, widest), flags(widest, past_64_bits), early_prefix,
      prefix("llama_cpp", "0000000000000001", past_64_bits), late_prefix, prefix("mlx", "0000000000000002", widest));
  start_composed();

  EXPECT_EQ(ctx().state->startup_warning(), std::nullopt);
  EXPECT_EQ(key(), "zorvane-kept-key");
  EXPECT_EQ(ctx().state->get_guard_settings().autoload_wait_secs, 600u);
  for (const auto& entry : fs::directory_iterator(state_path.parent_path())) {
    // A file with ".corrupt-" in its name would be a state file that start-up set aside instead of
    // reading.
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }

  // Both catalogs show the disables and the vision checks (a browser reads a number past 2^53 as the nearest double
  // anyway).
  const auto row_of = [&](const std::string& catalog, const std::string& id) {
    const auto reply = send("GET", catalog, {{"x-api-key", key()}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto parsed = json::parse(reply.body);
    const json::Value body = parsed.ok() ? parsed.value() : json::Value::object();
    // Falls back to an empty list when the reply does not parse or has no models, so a bad reply
    // ends in the named failure below.
    for (const auto& row : body.value("models", json::Value::array())) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << id << " is not listed by " << catalog;
    return json::Value::object();
  };
  json::Value gguf_row = row_of("/api/llama/catalog", gguf);
  EXPECT_EQ(gguf_row["disabled"], true);
  EXPECT_EQ(gguf_row["disabled_reason"], "auto_failure_escalation");
  // 2^64 is a power of two, so a double holds it exactly. The widest number, 2^128 - 1, is rounded
  // to 2^128, which prints as 3.402823669209385e38. Both are lossy only in the reply: the file
  // must keep the digits.
  EXPECT_EQ(gguf_row["disabled_at_ms"], 18446744073709551616.0);
  EXPECT_EQ(json::dump(gguf_row["vision_verified"]),
            R"({"checked_at_ms":1.8446744073709552e19,"message":"seen","ok":true})");
  json::Value mlx_row = row_of("/api/mlx/catalog", mlx);
  EXPECT_EQ(mlx_row["disabled_reason"], "manual");
  EXPECT_EQ(mlx_row["disabled_at_ms"], 3.402823669209385e38);
  EXPECT_EQ(json::dump(mlx_row["vision_verified"]),
            R"({"checked_at_ms":3.402823669209385e38,"message":null,"ok":false})");

  // A prefix last seen at a time still to come has not aged: it is handed out, and a new note keeps it.
  std::vector<std::string> handed_out;
  for (const auto& p : ctx().state->recurring_invariant_prefixes()) handed_out.push_back(p.engine + ":" + p.model_id);
  // Sorted so that the check does not depend on the order in which the prefixes are handed out.
  std::sort(handed_out.begin(), handed_out.end());
  EXPECT_EQ(handed_out, (std::vector<std::string>{"llama_cpp:m", "mlx:m"}));
  // Noting a new prefix makes the state save itself, which writes the file that is read back
  // below. It also brings the recurring prefixes from two to three.
  ASSERT_TRUE(ctx().state->note_invariant_prefix_recurring("llama_cpp", "n", 3).ok());

  std::ifstream in(state_path);
  const std::string saved(std::istreambuf_iterator<char>(in), {});
  const auto document = json::parse_document(saved);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(document->root["gateway_key"], "zorvane-kept-key");
  EXPECT_EQ(document->root["invariant_prefix_recurring"].size(), 3u) << saved;
  for (const auto& [pointer, number] : times) {
    const auto written = document->wide_integers.find(pointer);
    // The numbers are compared as text, digit by digit. A time that had passed through a double or
    // a 64-bit integer on its way would not match.
    EXPECT_TRUE(written != document->wide_integers.end() && written->second == number) << pointer << "\n" << saved;
  }
}

}  // namespace
}  // namespace zv::testing
