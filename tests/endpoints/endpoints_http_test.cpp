// The four client routes over real HTTP on loopback, with scripted engines behind the engines' interface.
#include <fstream>

#include "context/auth.hpp"
#include "context/compaction_services.hpp"
#include "endpoints/endpoints.hpp"
#include "endpoints/fake_engine.hpp"
#include "models/catalog_index.hpp"
#include "models/manifest_fixtures.hpp"
#include "prompt/engine_body.hpp"
#include "protocol/thread_refusal.hpp"
#include "stream/stream_driver.hpp"
#include "support/catalog_picks.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/gateway_fixture.hpp"
#include "support/stand_in_engine.hpp"
#include "support/wait_until.hpp"

using namespace zv::endpoints;
using namespace zv::engine;

namespace zv::testing {
namespace {

// Posts client requests to a gateway and checks the replies along with their side effects: what
// the fake engines were handed, which observation lines and log warnings were written, which
// prefix offers were made. EndpointsHttp puts scripted engines and a recording compaction service
// in place; a test marks a model as running, and may swap the engine's scripted reply, before it
// posts. The ComposedEndpoints tests start the composed gateway and name a model that is not
// there, so 400 means refused and 404 means the request got as far as the lookup. Many tables
// splice JSON from prefixes left open on purpose, so each case has to close the brackets itself.
struct Route {
  std::string path;
  // Decides which error shape `error_of` demands and which name the tests give a model: its id,
  // path or Codex alias on the OpenAI routes, its Claude alias on `/v1/messages`.
  bool openai;
  // The model name is spliced in as it stands, so it must hold nothing that JSON would need
  // escaped. A path that matches neither comparison gets the Responses body, and that includes
  // `/v1/messages` with a query string; a test that adds a query must therefore write its own
  // body.
  std::string body_for(const std::string& model, bool stream = false) const {
    const std::string s = stream ? "true" : "false";
    if (path == "/v1/messages") {
      return R"({"model":")" + model + R"(","max_tokens":16,"stream":)" + s +
             R"(,"messages":[{"role":"user","content":"hi"}]})";
    }
    if (path == "/v1/chat/completions") {
      return R"({"model":")" + model + R"(","stream":)" + s + R"(,"messages":[{"role":"user","content":"hi"}]})";
    }
    return R"({"model":")" + model + R"(","stream":)" + s + R"(,"input":"hi"})";
  }
};

// Tests pick routes by position as well as looping over them: 0 is the Anthropic route, 1 chat
// completions, 2 responses. Reordering the entries would silently point those tests at another
// protocol.
const Route kRoutes[] = {{"/v1/messages", false}, {"/v1/chat/completions", true}, {"/v1/responses", true}};

// The prefix offers of dispatched replies, recorded.
class RecordedPrimeOffers final : public context::CompactionServices {
 public:
  // Called from within the gateway while the test may be reading, hence the lock. The name is kept
  // as a copy, because the reference is only good for the length of the call.
  void offer_prefix_after_reply(context::AppCtx&, context::EngineId engine, const std::string& native) override {
    std::lock_guard lock(mutex_);
    offers_.emplace_back(engine, native);
  }
  // Hands out a copy made under the lock, so the test can go through it while further offers are
  // being recorded.
  std::vector<std::pair<context::EngineId, std::string>> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }

 private:
  // Mutable so that the const `offers()` can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::pair<context::EngineId, std::string>> offers_;
};

// Sets everything up in its constructor, which GoogleTest runs before SetUp and the test body, so
// routes, engines and the recorder are in place before a test sends its first request. By default
// the MLX fake answers successfully once a test has marked a model as running.
class EndpointsHttp : public GatewayFixture {
 protected:
  EndpointsHttp() {
    // Wraps the fake's usual answer only to stamp a known fingerprint on it, which the observation
    // test later looks for. The answer has to be an MlxReply for this to work. A test that assigns
    // its own `reply` replaces this wrapper, and its replies carry no such stamp.
    engines_.mlx->reply = [this](engine::DispatchArgs& a) {
      PipelineOutcome outcome = engines_.mlx->answer_in_own_form(a);
      outcome.as<MlxReply>().context.conversation_fingerprint = "f00d";
      return outcome;
    };
    extra_routes_.push_back(endpoints::client_endpoint_routes());
    services_.engines = engines_.set;
    // The gateway and the fixture share the one recorder, so what a reply offers can be read back
    // through `primes_`.
    services_.compaction = primes_;
  }

  // Adds the valid key to whatever headers the caller passes, so a test of a wrong or absent key
  // has to go through `send` instead. Only the route's path is used here; its `openai` flag plays
  // no part in sending.
  Reply post(const Route& route, const std::string& body, Headers headers = {}) {
    headers.emplace_back("x-api-key", key());
    headers.emplace_back("content-type", "application/json");
    return send("POST", route.path, headers, body);
  }

  // The error body's kind and message, in the route's form.
  static std::pair<std::string, std::string> error_of(const Reply& r, bool openai) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    // A body that is no JSON has already failed the expectation above; returning an empty pair
    // keeps the lookups below from touching a value that is not there.
    if (!v) return {};
    // The form is checked in both directions, so every caller also tests the shape. An OpenAI body
    // has a `param` member, and null counts as present; an Anthropic body has `type` beside
    // `error` and no `param`. Passing the wrong flag fails both expectations.
    EXPECT_EQ(v->contains("param") || (*v)["error"].contains("param"), openai) << r.body;
    EXPECT_EQ(v->contains("type"), !openai) << r.body;
    return {(*v)["error"]["type"].get<std::string>(), (*v)["error"]["message"].get<std::string>()};
  }

  // Observation lines written so far, waiting (bounded) until at least `count` are there.
  std::vector<json::Value> observations(std::size_t count) {
    std::vector<json::Value> lines;
    // On timeout the lines read so far are returned rather than an error, so callers compare the
    // size themselves. The wait ends as soon as enough lines are there: the size check catches
    // extra lines only if they had been written by then.
    wait_until(
        [&] {
          // Each poll reads all the files again from the start; without clearing, the lines of
          // earlier polls would be counted twice.
          lines.clear();
          const auto dir = dir_.path / "data" / "session-observations";
          // The overload with an error code does not throw when the directory is not there yet.
          // The loop then has nothing to visit, and the next poll tries again.
          std::error_code ec;
          for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
            std::ifstream in(f.path());
            for (std::string line; std::getline(in, line);) lines.push_back(*json::parse(line));
          }
          return lines.size() >= count;
        },
        std::chrono::seconds(5));
    return lines;
  }

  // The scripted engines the gateway dispatches to; tests steer them through `run`, `end` and the
  // reply hooks, and read back what arrived through `dispatches()` and `started()`.
  FakeEngines engines_;
  std::shared_ptr<RecordedPrimeOffers> primes_ = std::make_shared<RecordedPrimeOffers>();
};

// ------------------------------------------------------------------------------------------------ refusals

TEST_F(EndpointsHttp, RefusalsComeInEachRoutesErrorForm) {
  // Three refusals per route: a name nobody registered, a registered model that is not running,
  // and a paused gateway. The order within one pass does not matter as long as the pause is lifted
  // before the next one.
  for (const auto& route : kRoutes) {
    Reply unknown = post(route, route.body_for("no-such-model"));
    EXPECT_EQ(unknown.status, 404u) << route.path;
    EXPECT_EQ(
        error_of(unknown, route.openai),
        std::make_pair(std::string("not_found_error"), std::string("Zorvane: No model registered for 'no-such-model'")))
        << route.path;

    // This model is in the catalog but no engine runs it, so the request gets past the lookup that
    // gave 404 above and stops at the loading step with 503. Each route is given the name that its
    // clients use.
    Reply off = post(route, route.body_for(route.openai ? gguf().id : gguf().claude_alias));
    EXPECT_EQ(off.status, 503u) << route.path;
    EXPECT_EQ(error_of(off, route.openai).first, "api_error") << route.path;
    EXPECT_NE(error_of(off, route.openai).second.find("Zorvane: Auto-load is off"), std::string::npos) << off.body;

    // The same unknown name that drew a 404 a moment ago now draws 503, which shows that the pause
    // is looked at before the model. The flag is reset right after the reply, ahead of the
    // expectations, so that the next route starts unpaused.
    started_.paused->store(true);
    Reply paused = post(route, route.body_for("no-such-model"));
    started_.paused->store(false);
    EXPECT_EQ(paused.status, 503u) << route.path;
    EXPECT_EQ(error_of(paused, route.openai),
              std::make_pair(std::string("gateway_paused_error"),
                             std::string("Zorvane: Zorvane's gateway is paused. Resume it from the "
                                         "dashboard's Gateway panel or the tray icon's menu (Resume "
                                         "Gateway), then try again.")))
        << route.path;
  }
  // Three routes times three refusals make nine lines: refusals made after the body has been read
  // are observed too, even the one of a paused gateway.
  EXPECT_EQ(observations(9).size(), 9u);
}

// The model is switched off through the state store and then asked for by the same alias. No
// engine runs it either, yet the reply must speak of the switch, with 404, and not of loading.
TEST_F(EndpointsHttp, DisabledModelIsRefusedByName) {
  // Asserted rather than expected, because without a stored disable the request below would meet a
  // different refusal and the failure would mislead.
  ASSERT_TRUE(
      ctx()
          .state
          ->disable_model_with_llama_context_override(mlx().claude_alias, state::DisableReason::manual, std::nullopt)
          .ok());
  Reply r = post(kRoutes[0], kRoutes[0].body_for(mlx().claude_alias));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r, false).second,
            "Zorvane: '" + mlx().claude_alias +
                "' is turned off in Zorvane \u2014 it was manually disabled from the dashboard. Re-enable it in "
                "Zorvane's Models panel to use it again.");
}

// A request turned away for its key or for unreadable JSON never becomes an observation. Since
// absence cannot be waited for, the test sends one more request that does leave a line and then
// counts.
TEST_F(EndpointsHttp, BodyReaderRefusalLeavesNoObservation) {
  Reply wrong = send("POST", "/v1/messages", {{"x-api-key", "nope"}}, kRoutes[0].body_for("no-such-model"));
  EXPECT_EQ(wrong.status, 401u);
  Reply bad_json = send("POST", "/v1/chat/completions", {{"x-api-key", key()}}, "{");
  EXPECT_EQ(bad_json.status, 400u);
  EXPECT_EQ(error_of(bad_json, true).first, "invalid_request_error");
  // The marker request: it is refused for its model, which is observed. It goes last, so a total
  // of exactly one line says that the two requests before it left none.
  post(kRoutes[0], kRoutes[0].body_for("no-such-model"));
  EXPECT_EQ(observations(1).size(), 1u);
}

// Content of the wrong type is refused by name in the OpenAI error form before any model is looked up, as every
// other malformed body is; nothing of it reaches an engine.
TEST_F(EndpointsHttp, WrongTypedContentIsRefusedByName) {
  struct Case {
    std::string path;
    std::string body;
    std::string message_start;
  };
  // The model `m` is registered nowhere, so getting 400 and not 404 is what proves that content is
  // checked before the lookup.
  const Case cases[] = {
      {"/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":{"a":1}}]})",
       "`messages[0].content`: invalid type: map, expected a string or an array of content parts"},
      {"/v1/responses", R"({"model":"m","input":[{"role":"user","content":{"a":1}}]})",
       "`input[0].content`: invalid type: map, expected a string or an array of content parts"},
      {"/v1/responses", R"({"model":"m","input":[{"role":5,"content":"hi"}]})",
       "`input[0].role`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send("POST", c.path, {{"x-api-key", key()}, {"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400u);
    const auto [kind, message] = error_of(r, true);
    EXPECT_EQ(kind, "invalid_request_error");
    // Searched for rather than compared whole, because the message has a prefix before this text
    // and may have a position after it.
    EXPECT_NE(message.find(c.message_start), std::string::npos) << message;
  }
  // Looked at once after the whole table: a single dispatch from any case would show here.
  EXPECT_TRUE(engines_.mlx->dispatches().empty());
}

// A message thread asks the gateway to hold the conversation between requests, and a continuing one sends only its
// newest messages: the request is refused, streamed or not, on either form of the route, before its model is looked
// up, started or sent anything, in the form on which the SDKs go on without a thread.
TEST_F(EndpointsHttp, AThreadIsRefusedBeforeItsModelIsLookedUp) {
  // One model runs and the other does not, so the refusal is tested both where the request could
  // be dispatched at once and where a model would first have to be started.
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  const std::string running = mlx().claude_alias;
  const std::string stopped = gguf().claude_alias;
  const std::string create = R"({"type":"create"})";
  const std::string resume = R"({"type":"continue","previous_message_id":"msg_01"})";
  // The thread is inserted as raw JSON, not as a string, which is what lets the last request pass
  // `null` in its place.
  auto body = [](const std::string& model, bool stream, const std::string& thread) {
    return R"({"model":")" + model + R"(","max_tokens":16,"stream":)" + (stream ? "true" : "false") + R"(,"thread":)" +
           thread + R"(,"messages":[{"role":"user","content":"hi"}]})";
  };
  // Two paths, streamed or not, and four pairs of model and thread make sixteen requests, all of
  // which must get the same kind of refusal.
  for (const std::string path : {"/v1/messages", "/v1/messages?beta=true"}) {
    for (const bool stream : {false, true}) {
      for (const auto& [model, thread] : {std::pair{running, create}, std::pair{running, resume},
                                          std::pair{stopped, create}, std::pair{stopped, resume}}) {
        SCOPED_TRACE(path + " " + body(model, stream, thread));
        Reply r = post({path, false}, body(model, stream, thread));
        EXPECT_EQ(r.status, 400u);
        // Even a request that asked for a stream is refused with plain JSON, since no stream has
        // been opened yet.
        EXPECT_EQ(r.header("content-type"), "application/json");
        auto error = json::parse(r.body);
        ASSERT_TRUE(error.ok()) << r.body;
        // The expected body comes from the gateway's own `thread_refusal`, so this checks that the
        // route answers with it for this very thread; the wording itself is not tested here.
        // Comparing parsed values leaves member order out of it.
        EXPECT_EQ(*error, protocol::thread_refusal(*json::parse(thread)));
      }
    }
  }
  EXPECT_TRUE(engines_.mlx->dispatches().empty());
  // The stopped model belongs to this engine, so an empty list shows that no refused request set
  // off a start.
  EXPECT_TRUE(engines_.llama->started().empty());
  // The key comes first: with a wrong one, the same thread request gets 401 instead of the thread
  // refusal.
  EXPECT_EQ(send("POST", "/v1/messages", {{"x-api-key", "wrong"}}, body(running, false, create)).status, 401u);

  // Without a thread, or with null in its place, the same request is served.
  EXPECT_EQ(post(kRoutes[0], body(running, false, "null")).status, 200u);
  // Counts over the whole test, so one means that only the `null` request got through and none of
  // the refused ones did.
  EXPECT_EQ(engines_.mlx->dispatches().size(), 1u);
}

// A user's message of which nothing would reach the model (an image given by URL, a document, a part of a kind the
// gateway does not know, no text at all), and a conversation with no message for the model, are refused in the
// route's own form, naming the message and what could not be sent, while a model is there to serve them: nothing
// reaches the engine.
TEST_F(EndpointsHttp, UserMessagesThatWouldReachTheModelAsNothingAreRefused) {
  // With the model running, an error about the message cannot be mistaken for one about a missing
  // or stopped model.
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  // These prefixes end inside an open array, and each case closes it with `]}`. The Responses
  // prefix further down stops right after `"input":`, because some cases give a plain string there
  // and others an array.
  const std::string anthropic = R"({"model":")" + mlx().claude_alias + R"(","max_tokens":16,"messages":[)";
  const std::string chat = R"({"model":")" + mlx_path(mlx()) + R"(","messages":[)";
  const std::string responses = R"({"model":")" + mlx_path(mlx()) + R"(","input":)";
  // Two harmless turns to put in front of a case. With them the message under test is the third,
  // so the refusal must say `messages[2]`; this catches an index that is counted over user
  // messages only, which would be 1.
  const std::string turns = R"({"role":"user","content":"a"},{"role":"assistant","content":"b"},)";
  const std::string url = R"("https://example.com/cat.png")";
  const std::string inline_only = ", and only inline images (base64 data) reach a local model.";
  const std::string by_url = " is an image given by URL" + inline_only;
  const std::string empty = " would reach the model as nothing: its content is empty.";
  const std::string not_sent = ", which can't be sent to a local model";
  const std::string nothing_but_system = ": nothing but system text would reach it.";
  const std::string no_message = "There is no message for the model in `messages`" + nothing_but_system;
  const std::string no_input = "There is no message for the model in `input`" + nothing_but_system;
  struct Case {
    std::string path;
    std::string body;
    std::string message;  // after "Zorvane: "
  };
  // When several parts cannot be sent, the first is described and the rest are only counted: a
  // `document` followed by a `search_result` names `content[0]` and adds "1 more of its parts". If
  // the parts held only blank text, the message says that the content is empty and names no part.
  // White space beyond ASCII counts as blank as well, as the case with U+3000 shows.
  const Case cases[] = {
      {"/v1/messages",
       anthropic + turns + R"({"role":"user","content":[{"type":"image","source":{"type":"url","url":)" + url +
           "}}]}]}",
       "The user message `messages[2]` would reach the model as nothing: `messages[2].content[0]`" + by_url},
      {"/v1/messages",
       anthropic + R"({"role":"user","content":[{"type":"document","source":{}},{"type":"search_result"}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is a `document` "
       "part" +
           not_sent + " (1 more of its parts can't be sent either)."},
      {"/v1/messages", anthropic + R"({"role":"user","content":[{"type":"search_result","content":[]}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is a "
       "`search_result` part" +
           not_sent + "."},
      {"/v1/messages",
       anthropic + R"({"role":"user","content":[{"type":"image","source":{"type":"base64",)"
                   R"("media_type":"text/plain","data":"AAAA"}}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is an image whose "
       "media type 'text/plain' is not an image type."},
      // Words that are nothing but white space are no message on any route.
      {"/v1/messages", anthropic + turns + R"({"role":"user","content":""}]})",
       "The user message `messages[2]`" + empty},
      {"/v1/messages", anthropic + R"({"role":"user","content":" \n\t"}]})", "The user message `messages[0]`" + empty},
      {"/v1/messages", anthropic + R"({"role":"user","content":[{"type":"text","text":""}]}]})",
       "The user message `messages[0]`" + empty},
      {"/v1/messages",
       anthropic + R"({"role":"user","content":[{"type":"text","text":" "},{"type":"text","text":"\u3000"}]}]})",
       "The user message `messages[0]`" + empty},
      {"/v1/chat/completions", chat + R"({"role":"user","content":[{"type":"text","text":""}]}]})",
       "The user message `messages[0]`" + empty},
      {"/v1/chat/completions", chat + R"({"role":"user","content":"  "}]})", "The user message `messages[0]`" + empty},
      {"/v1/responses", responses + R"([{"role":"user","content":[{"type":"input_text","text":"\n"}]}]})",
       "The user message `input[0]`" + empty},
      {"/v1/responses", responses + R"(" "})", "The user message `input`" + empty},
      // An image that is not inline is named for what it is.
      {"/v1/messages",
       anthropic + R"({"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"file_1"}}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is an image given "
       "by a file id" +
           inline_only},
      {"/v1/messages",
       anthropic +
           R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png"}}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is an image without "
       "its data" +
           inline_only},
      {"/v1/responses", responses + R"([{"role":"user","content":[{"type":"input_image","file_id":"file_1"}]}]})",
       "The user message `input[0]` would reach the model as nothing: `input[0].content[0]` is an image given by a "
       "file id" +
           inline_only},
      {"/v1/messages", anthropic + "]}", no_message},
      {"/v1/messages", anthropic + R"({"role":"system","content":"be brief"}]})", no_message},
      {"/v1/chat/completions", chat + turns + R"({"role":"user","content":""}]})",
       "The user message `messages[2]` would reach the model as nothing: its content is empty."},
      {"/v1/chat/completions",
       chat + R"({"role":"user","content":[{"type":"image_url","image_url":{"url":)" + url + "}}]}]}",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]`" + by_url},
      {"/v1/chat/completions", chat + R"({"role":"user","content":[{"type":"file","file":{"file_id":"f"}}]}]})",
       "The user message `messages[0]` would reach the model as nothing: `messages[0].content[0]` is a `file` part" +
           not_sent + "."},
      {"/v1/chat/completions",
       chat +
           R"({"role":"system","content":"s"},{"role":"user","content":[{"type":"input_audio","input_audio":{}}]}]})",
       "The user message `messages[1]` would reach the model as nothing: `messages[1].content[0]` is an "
       "`input_audio` part" +
           not_sent + "."},
      {"/v1/chat/completions", chat + "]}", no_message},
      {"/v1/chat/completions", chat + R"({"role":"system","content":"s"},{"role":"developer","content":"d"}]})",
       no_message},
      {"/v1/responses", responses + R"(""})",
       "The user message `input` would reach the model as nothing: its content "
       "is empty."},
      {"/v1/responses", responses + "[]}", no_input},
      {"/v1/responses", responses + R"([{"role":"developer","content":"d"},{"type":"reasoning","summary":[]}]})",
       no_input},
      {"/v1/responses", responses + "[" + turns + R"({"role":"user","content":""}]})",
       "The user message `input[2]` would reach the model as nothing: its content is empty."},
      {"/v1/responses",
       responses + R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":)" + url + "}]}]}",
       "The user message `input[0]` would reach the model as nothing: `input[0].content[0]`" + by_url},
      {"/v1/responses",
       responses + R"([{"role":"user","content":[{"type":"input_file","file_id":"f"},{"type":"input_image",)"
                   R"("file_id":"g"}]}]})",
       "The user message `input[0]` would reach the model as nothing: `input[0].content[0]` is an `input_file` part" +
           not_sent + " (1 more of its parts can't be sent either)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // The table holds paths only, so the error form is derived from the path: everything except
    // `/v1/messages` here is an OpenAI route.
    const Route route{c.path, c.path != "/v1/messages"};
    Reply r = post(route, c.body);
    EXPECT_EQ(r.status, 400u);
    // Compared whole, so neither the count of further parts nor the hint about inline images can
    // go missing unnoticed.
    EXPECT_EQ(error_of(r, route.openai), std::make_pair(std::string("invalid_request_error"), "Zorvane: " + c.message));
  }
  EXPECT_TRUE(engines_.mlx->dispatches().empty());
}

// A user's message that keeps its words passes without what a local model cannot take, and one Live Log warning per
// request names each image given by URL and each document, file or audio part the user sent, and where it stands;
// parts of kinds the gateway does not know are left out without a word, as they always were.
TEST_F(EndpointsHttp, WordsPassWithoutWhatTheModelCannotTakeAndOneWarningNamesIt) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  std::vector<protocol::AnthropicRequest> dispatched;
  // Takes the place of the fixture's reply: it first keeps a copy of the request as the engine got
  // it, then answers normally so that the client sees a 200. It captures a local vector by
  // reference, so it must not be called after this test has ended.
  engines_.mlx->reply = [&](engine::DispatchArgs& a) {
    dispatched.push_back(a.request);
    return engines_.mlx->answer_in_own_form(a);
  };
  // Unlike in the test before, all three prefixes here end inside an open array, the Responses one
  // included.
  const std::string anthropic = R"({"model":")" + mlx().claude_alias + R"(","max_tokens":16,"messages":[)";
  const std::string chat = R"({"model":")" + mlx_path(mlx()) + R"(","messages":[)";
  const std::string responses = R"({"model":")" + mlx_path(mlx()) + R"(","input":[)";
  const std::string url = R"("https://example.com/cat.png")";
  const std::string question = R"("what is in the picture?")";
  const std::string inline_only = " Only inline images (base64 data) reach a local model.";
  struct Case {
    std::string path;
    std::string body;
    // Empty means that no warning may appear at all, not merely that its text is unimportant.
    std::optional<std::string> warning;
  };
  // The first three cases mix parts that deserve a warning with parts of unknown kinds. In the
  // first, `search_result` stands at `messages[2].content[2]` and the warning passes from
  // `content[1]` to `content[3]`: the silent part is not named, yet the indices stay those of the
  // client's array. The last three hold only unknown kinds beside the text.
  const Case cases[] = {
      {"/v1/messages",
       anthropic +
           R"({"role":"user","content":[{"type":"document","source":{}},{"type":"text","text":"read it"}]},)"
           R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"ok"}]},)"
           R"({"role":"user","content":[{"type":"text","text":)" +
           question + R"(},{"type":"image","source":{"type":"url","url":)" + url + R"(}},{"type":"search_result"},)" +
           R"({"type":"image","source":{"type":"file","file_id":"file_1"}}]}]})",
       "Left out what a local model can't take: a `document` part at `messages[0].content[0]`; an image given by URL "
       "at `messages[2].content[1]`; an image given by a file id at `messages[2].content[3]`." +
           inline_only},
      {"/v1/chat/completions",
       chat + R"({"role":"user","content":[{"type":"text","text":)" + question +
           R"(},{"type":"image_url","image_url":{"url":)" + url +
           R"(}},{"type":"file","file":{}},{"type":"refusal","refusal":"r"}]}]})",
       "Left out what a local model can't take: an image given by URL at `messages[0].content[1]`; a `file` part at "
       "`messages[0].content[2]`." +
           inline_only},
      {"/v1/responses",
       responses + R"({"role":"user","content":[{"type":"input_text","text":)" + question +
           R"(},{"type":"input_image","image_url":)" + url + R"(},{"type":"input_widget"}]}]})",
       "Left out what a local model can't take: an image given by URL at `input[0].content[1]`." + inline_only},
      {"/v1/messages",
       anthropic + R"({"role":"user","content":[{"type":"text","text":)" + question +
           R"(},{"type":"search_result"}]}]})",
       std::nullopt},
      {"/v1/chat/completions",
       chat + R"({"role":"user","content":[{"type":"text","text":)" + question + R"(},{"type":"refusal"}]}]})",
       std::nullopt},
      {"/v1/responses",
       responses + R"({"role":"user","content":[{"type":"input_text","text":)" + question +
           R"(},{"type":"input_widget"}]}]})",
       std::nullopt},
  };
  // Relies on `list()` giving the newest entries first, so those added since `seen` was taken are
  // at the front. With 5 entries then and 7 now, the loop visits 0 and 1 and stops, as 2 + 5 is
  // not below 7. The count is right only while no older entry drops out of the list.
  const auto warnings_since = [&](std::size_t seen) {
    std::vector<std::string> warnings;
    const auto entries = ctx().log->list();
    for (std::size_t i = 0; i + seen < entries.size(); ++i) {
      if (entries[i].status == "warn") warnings.push_back(entries[i].category + ": " + entries[i].summary);
    }
    return warnings;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Route route{c.path, c.path != "/v1/messages"};
    // Refused for its model, the request was never sent anywhere: nothing of it is said to be left out.
    const std::size_t before_refusal = ctx().log->list().size();
    // The name must be spelled exactly as in the case's body, or `find` below comes back
    // empty-handed and `replace` throws.
    const std::string model = c.path == "/v1/messages" ? mlx().claude_alias : mlx_path(mlx());
    std::string unknown = c.body;
    // Only the first occurrence is replaced; the bodies open with their `model` member, so that is
    // the one hit.
    unknown.replace(unknown.find(model), model.size(), "no-such-model");
    EXPECT_EQ(post(route, unknown).status, 404u);
    // Compared with an empty vector instead of testing for emptiness, so that a failure prints the
    // unexpected warnings.
    EXPECT_EQ(warnings_since(before_refusal), std::vector<std::string>{});

    // Counted afresh, so that whatever the refused request logged does not fall into the window of
    // the served one.
    const std::size_t seen = ctx().log->list().size();
    Reply r = post(route, c.body);
    // Asserted, because the checks below read the request recorded last; after a failed dispatch
    // that could be the one of an earlier case.
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_FALSE(dispatched.empty());
    // The engine is sent the question.
    prompt::EngineBodyParams params;
    // A placeholder: only the `messages` of the converted body are looked at.
    params.model = "m";
    // Runs the recorded request through the conversion into a chat body, so the check covers the
    // text an engine would be sent and not just the parsed request.
    auto engine_body = prompt::to_openai_compatible_chat_body(dispatched.back(), params, {});
    ASSERT_TRUE(engine_body.ok());
    const std::string sent = json::dump(engine_body->body["messages"]);
    // The user's turn must have shrunk to exactly the question, as a plain string: had any other
    // part survived, the content would not read like this. `content` stands before `role` because
    // that is the order in which the dump writes the members.
    EXPECT_NE(sent.find(R"({"content":"what is in the picture?","role":"user"})"), std::string::npos) << sent;

    const std::vector<std::string> warnings = warnings_since(seen);
    if (c.warning) {
      // Equality with a vector of one also rules out a second warning; several things left out of
      // one request share a single entry.
      EXPECT_EQ(warnings, std::vector<std::string>{"inference: " + *c.warning});
    } else {
      // The streamed `front()` is evaluated only when the expectation fails, which means that
      // there is an entry to take.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

// The gateway as shipped refuses a text it could not take by the field's name, in each route's own error form, rather
// than passing the conversation on without that turn.
class ComposedEndpoints : public ComposedGatewayFixture {};

// Compares whole error bodies, position included, so each route's form and the wording are pinned
// together. The model `m` does not exist, and 400 instead of 404 shows that the text is checked
// first.
TEST_F(ComposedEndpoints, WrongTypedTextIsRefusedByNameInEachRoutesForm) {
  // Each test on this fixture starts the gateway itself, before its first request.
  start_composed();
  struct Case {
    std::string path;
    std::string body;
    std::string error;  // the whole error body
  };
  const std::string turns = R"({"role":"user","content":"a"},{"role":"assistant","content":"b"},)";
  // The column falls on the brace that closes the object with the wrong member. In the first chat
  // case the prefix takes 25 characters, the two turns 65, the third message up to its part's
  // opening 26, and the part 24: 25 + 65 + 26 + 24 = 140. The Anthropic prefix is 16 longer
  // because of `max_tokens`, hence 156. Changing a case's text means counting again.
  const Case cases[] = {
      {"/v1/messages",
       R"({"model":"m","max_tokens":16,"messages":[)" + turns +
           R"({"role":"user","content":[{"type":"text","text":5}]}]})",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Zorvane: Invalid JSON body: )"
       R"(`messages[2].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 156"}})"},
      {"/v1/chat/completions",
       R"({"model":"m","messages":[)" + turns + R"({"role":"user","content":[{"type":"text","text":5}]}]})",
       R"({"error":{"type":"invalid_request_error","param":null,"code":null,"message":"Zorvane: Invalid JSON body: )"
       R"(`messages[2].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 140"}})"},
      {"/v1/chat/completions", R"({"model":"m","messages":[{"role":5,"content":"hi"}]})",
       R"({"error":{"type":"invalid_request_error","param":null,"code":null,"message":"Zorvane: Invalid JSON body: )"
       R"(`messages[0].role`: invalid type: integer `5`, expected a string at line 1 column 50"}})"},
      {"/v1/responses", R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":5}]}]})",
       R"({"error":{"type":"invalid_request_error","param":null,"code":null,"message":"Zorvane: Invalid JSON body: )"
       R"(`input[0].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 78"}})"},
  };
  for (const auto& c : cases) {
    Reply r = send("POST", c.path, {{"x-api-key", key()}, {"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    // Both sides are parsed before they are compared, so the order of members does not matter,
    // while a missing or an extra one fails.
    EXPECT_EQ(*body, json::parse(c.error).value()) << c.body;
  }
}

// What a route's reader would drop, and the engine then serve without a word, is refused by its field's name in the
// route's own error form: a turn that would reach the engine as nothing, a tool list or setting of the wrong type, and
// a member given twice that the check and the conversion would read differently.
TEST_F(ComposedEndpoints, WhatWouldBeDroppedIsRefusedByNameInEachRoutesForm) {
  start_composed();
  struct Case {
    std::string path;
    std::string body;
    // Compared only as a beginning, so a case may leave out the position that follows; a few spell
    // it out to pin it.
    std::string message_start;  // after "Zorvane: Invalid JSON body: "
  };
  const std::string turns = R"({"role":"user","content":"a"},{"role":"assistant","content":"b"},)";
  const std::string messages = R"({"model":"m","max_tokens":16,"messages":[)";
  const std::string chat = R"({"model":"m","messages":[)";
  const std::string responses = R"({"model":"m","input":[)";
  // Ends by closing the message, the array and the body. Cases that add a top-level member cut the
  // last character off with `substr` and go on from there: `...}]` followed by `,"top_p":"0.9"}`
  // is a whole body again.
  const std::string hi = R"({"role":"user","content":"hi"}]})";
  // Where several items are wrong, the first one is named: after two good messages come `"b"`,
  // `"c"` and 5, and the refusal speaks of `input[2]`. The column need not be the same point on
  // each route: for an Anthropic `role` of 5 it is the value itself, 41 + 9 = 50, while for
  // missing `type` it is the end of the part, 41 + 65 + 26 + 22 = 154.
  const Case cases[] = {
      // A part or block without a string type, a user's turn without content, an input item that is no item.
      {"/v1/messages", messages + turns + R"({"role":"user","content":[{"text":"hello there"}]}]})",
       "`messages[2].content[0]`: missing field `type` at line 1 column 154"},
      {"/v1/messages", messages + R"({"role":"user","content":[{"type":7,"text":"hi"}]}]})",
       "`messages[0].content[0].type`: invalid type: integer `7`, expected a string"},
      {"/v1/messages", messages + turns + R"({"role":"user","content":null}]})",
       "`messages[2].content`: invalid type: null, expected a string or an array of content blocks"},
      {"/v1/messages", messages + turns + R"({"role":"user","content":[]}]})",
       "`messages[2].content`: invalid length 0, expected at least one content block"},
      {"/v1/messages", messages + turns + R"({"role":"user"}]})", "`messages[2]`: missing field `content`"},
      {"/v1/chat/completions", chat + turns + R"({"role":"user","content":[{"text":"hello there"}]}]})",
       "`messages[2].content[0]`: missing field `type` at line 1 column 138"},
      {"/v1/chat/completions", chat + R"({"role":"user","content":[{"type":null,"text":"hi"}]}]})",
       "`messages[0].content[0].type`: invalid type: null, expected a string"},
      {"/v1/chat/completions", chat + turns + R"({"role":"user","content":null}]})",
       "`messages[2].content`: invalid type: null, expected a string or an array of content parts"},
      {"/v1/chat/completions", chat + turns + R"({"role":"user"}]})", "`messages[2]`: missing field `content`"},
      {"/v1/chat/completions", chat + turns + R"({"role":"user","content":[]}]})",
       "`messages[2].content`: invalid length 0, expected at least one content part"},
      {"/v1/responses", responses + R"({"role":"user","content":[{"text":null}]}]})",
       "`input[0].content[0]`: missing field `type`"},
      {"/v1/responses", responses + R"({"role":"user","content":null}]})",
       "`input[0].content`: invalid type: null, expected a string or an array of content parts"},
      {"/v1/responses", responses + R"({"role":"user"}]})", "`input[0]`: missing field `content`"},
      {"/v1/responses", responses + R"({"role":"user","content":[]}]})",
       "`input[0].content`: invalid length 0, expected at least one content part"},
      {"/v1/responses", responses + R"({"role":"user","content":"a"},{"role":"user","content":"b"},"b","c",5]})",
       "`input[2]`: invalid type: string \"b\", expected an input item"},
      {"/v1/responses", responses + R"({"role":"user","content":"a"},null]})",
       "`input[1]`: invalid type: null, expected an input item"},
      {"/v1/responses", responses + R"(5]})", "`input[0]`: invalid type: integer `5`, expected an input item"},
      {"/v1/responses", responses + R"([]]})", "`input[0]`: invalid type: sequence, expected an input item"},
      {"/v1/responses", responses + R"({"a":1}]})", "`input[0]`: missing field `type`"},
      {"/v1/responses", responses + R"({"role":"user","content":"a"},{"type":"message","content":"b"}]})",
       "`input[1]`: missing field `role`"},
      {"/v1/responses", responses + R"({"type":"message"}]})", "`input[0]`: missing field `role`"},
      {"/v1/responses", responses + R"({"type":7,"call_id":"c","output":"o"}]})",
       "`input[0].type`: invalid type: integer `7`, expected a string"},
      // Tools, the tool choice, stop sequences, sampling settings, metadata, a role and instructions of the wrong type.
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"tools":{"name":"Read"}})",
       "`tools`: invalid type: map, expected an array of tools"},
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"tools":[{"name":"Read"},{"name":5}]})",
       "`tools[1].name`: invalid type: integer `5`, expected a string"},
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"tool_choice":5})",
       "`tool_choice`: invalid type: integer `5`, expected a string or an object"},
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"stop_sequences":"END"})",
       "`stop_sequences`: invalid type: string \"END\", expected an array of strings"},
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"top_p":"0.9"})",
       "`top_p`: invalid type: string \"0.9\", expected a number"},
      {"/v1/messages", messages + hi.substr(0, hi.size() - 1) + R"(,"metadata":"user"})",
       "`metadata`: invalid type: string \"user\", expected an object"},
      {"/v1/messages", messages + R"({"role":5,"content":"hi"}]})",
       "`messages[0].role`: invalid type: integer `5`, expected a string at line 1 column 50"},
      {"/v1/chat/completions",
       chat + hi.substr(0, hi.size() - 1) + R"(,"tools":[{"type":"function","function":{"name":5}}]})",
       "`tools[0].function.name`: invalid type: integer `5`, expected a string"},
      {"/v1/chat/completions", chat + hi.substr(0, hi.size() - 1) + R"(,"tools":[5]})",
       "`tools[0]`: invalid type: integer `5`, expected a tool"},
      {"/v1/chat/completions", chat + hi.substr(0, hi.size() - 1) + R"(,"tool_choice":true})",
       "`tool_choice`: invalid type: boolean `true`, expected a string or an object"},
      {"/v1/chat/completions", chat + hi.substr(0, hi.size() - 1) + R"(,"stop":["END",1]})",
       "`stop[1]`: invalid type: integer `1`, expected a string"},
      {"/v1/chat/completions", chat + hi.substr(0, hi.size() - 1) + R"(,"top_p":[1]})",
       "`top_p`: invalid type: sequence, expected a number"},
      {"/v1/chat/completions", chat + hi.substr(0, hi.size() - 1) + R"(,"metadata":5})",
       "`metadata`: invalid type: integer `5`, expected an object"},
      {"/v1/responses", R"({"model":"m","input":"hi","instructions":5})",
       "`instructions`: invalid type: integer `5`, expected a string at line 1 column 43"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"function","name":{"n":1}}]})",
       "`tools[0].name`: invalid type: map, expected a string"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":"shell"})",
       "`tools`: invalid type: string \"shell\", expected an array of tools"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"n","tools":"t"}]})",
       "`tools[0].tools`: invalid type: string \"t\", expected an array of tools"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"n","tools":[{"name":5}]}]})",
       "`tools[0].tools[0].name`: invalid type: integer `5`, expected a string"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"n","tools":[[]]}]})",
       "`tools[0].tools[0]`: invalid type: sequence, expected a tool"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"namespace","tools":[{"name":"t"}]}]})",
       "`tools[0]`: missing field `name`"},
      {"/v1/responses", R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":null,"tools":[]}]})",
       "`tools[0].name`: invalid type: null, expected a string"},
      {"/v1/responses",
       R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"n","tools":[{"name":"t"},{"type":"web_search"}]}]})",
       "`tools[0].tools[1]`: missing field `name`"},
      {"/v1/responses",
       R"({"model":"m","input":"hi","tools":[{"type":"namespace","name":"n","tools":[{"type":"namespace","name":"m","tools":[]}]}]})",
       "`tools[0].tools[0].type`: invalid value: string \"namespace\", expected a tool that is not a namespace"},
      {"/v1/responses", R"({"model":"m","input":"hi","tool_choice":1})",
       "`tool_choice`: invalid type: integer `1`, expected a string or an object"},
      {"/v1/responses", R"({"model":"m","input":"hi","top_p":"high"})",
       "`top_p`: invalid type: string \"high\", expected a number"},
      {"/v1/responses", R"({"model":"m","input":"hi","metadata":[]})",
       "`metadata`: invalid type: sequence, expected an object"},
      // A member given twice that the kind of its part or item is read by.
      {"/v1/responses", responses + R"({"role":"user","content":[{"type":"input_text","text":5,"text":"ok"}]}]})",
       "`input[0].content[0]`: duplicate field `text`"},
      {"/v1/responses", responses + R"({"role":"user","content":[{"type":"input_text","type":"refusal","text":5}]}]})",
       "`input[0].content[0]`: duplicate field `type`"},
      {"/v1/responses", responses + R"({"type":"function_call_output","call_id":"a","call_id":"b","output":"o"}]})",
       "`input[0]`: duplicate field `call_id`"},
      {"/v1/responses",
       responses +
           R"({"type":"function_call","call_id":"a","name":"n","arguments":"{}","namespace":"x","namespace":"y"}]})",
       "`input[0]`: duplicate field `namespace`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = send("POST", c.path, {{"x-api-key", key()}, {"content-type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400u);
    auto body = json::parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    // The form is checked by hand here because `error_of` returns the message but this test also
    // wants the body for its failure text; the rule is the same, `type` at the top for Anthropic
    // and `param` inside `error` for the others.
    const bool anthropic = c.path == "/v1/messages";
    EXPECT_EQ((*body)["error"]["type"], "invalid_request_error") << r.body;
    EXPECT_EQ(body->contains("type"), anthropic) << r.body;
    EXPECT_EQ((*body)["error"].contains("param"), !anthropic) << r.body;
    // A missing message becomes an empty string, so the comparison below fails with a readable
    // result instead of an exception.
    const std::string message = (*body)["error"].value("message", "");
    EXPECT_TRUE(message.starts_with("Zorvane: Invalid JSON body: " + c.message_start)) << message;
  }
}

// What real clients send keeps passing the readers: an assistant's tool calls without content, parts of kinds the
// gateway does not know, items it passes over (reasoning, a message holding nothing), parts read without a type, and
// null wherever it stands for an absent member.
// Each body gets as far as looking up its model, which is not there.
TEST_F(ComposedEndpoints, WhatCanBeReadOrIsOfAnUnknownKindKeepsPassing) {
  start_composed();
  // The bodies pair things that must pass with places where they could be mistaken for errors: a
  // null `namespace` on a call, a null `tools` in a group, a text part without `type`, an
  // assistant turn with null content. A stricter reader would turn one of these 404s into a 400,
  // and the trace names the body.
  const std::pair<std::string, std::string> bodies[] = {
      {"/v1/messages",
       R"({"model":"m","max_tokens":16,"tools":null,"tool_choice":null,"stop_sequences":null,"top_p":null,)"
       R"("metadata":null,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/messages",
       R"({"model":"m","max_tokens":16,"metadata":{"user_id":"{\"a\":1}"},)"
       R"("system":[{"text":"s"},{"type":"text","text":"t"}],"messages":[)"
       R"({"role":"user","content":[{"type":"document","source":{}},{"type":"text","text":"hi"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"text":"ok"}]}]},)"
       R"({"role":"assistant","content":null}],"tools":[{"name":"Read","input_schema":{}},{"type":"web_search"}],)"
       R"("stop_sequences":["END"],"top_p":0.9,"tool_choice":{"type":"auto"}})"},
      {"/v1/chat/completions",
       R"({"model":"m","messages":[)"
       R"({"role":"system","content":[{"text":"be brief"}]},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c","content":"ok"},)"
       R"({"role":"user","content":[{"type":"input_audio","input_audio":{}},{"type":"text","text":"and?"}]}]})"},
      {"/v1/chat/completions",
       R"({"model":"m","tools":null,"tool_choice":null,"stop":null,"top_p":null,"metadata":null,"messages":[)"
       R"({"role":"user","content":"hi"}]})"},
      {"/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stop":"END","top_p":1,"metadata":{"k":"v"},)"
       R"("tool_choice":"auto","tools":[{"type":"function","function":{"name":"f"}},{"type":"custom","custom":{}}]})"},
      {"/v1/responses",
       R"({"model":"m","instructions":null,"tools":null,"tool_choice":null,"top_p":null,"metadata":null,)"
       R"("input":"hi"})"},
      {"/v1/responses",
       R"({"model":"m","instructions":"be brief","top_p":0.5,"metadata":{},"input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"text":"no type"}]},)"
       R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":"e"},)"
       R"({"type":"function_call","call_id":"c","name":"shell","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c","output":"ok"},)"
       R"({"role":"assistant","content":null}],"tools":[{"type":"function","name":"shell"},{"type":"web_search"}]})"},
      {"/v1/responses",
       R"({"model":"m","input":[{"type":"function_call","call_id":"c","namespace":null,"name":"s","arguments":"{}"}],)"
       R"("tools":[{"type":"namespace","name":"n","tools":null},{"type":"namespace","name":"e","tools":[]}]})"},
      // Only the Responses protocol groups tools: elsewhere such a tool is one more tool whose members go unread.
      {"/v1/messages", R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":"hi"}],)"
                       R"("tools":[{"type":"namespace","name":"n","tools":5}]})"},
  };
  for (const auto& [path, body] : bodies) {
    SCOPED_TRACE(path + " " + body);
    Reply r = send("POST", path, {{"x-api-key", key()}, {"content-type", "application/json"}}, body);
    // Here 404 is the sign of success: the readers let the body through and only the lookup of `m`
    // failed.
    EXPECT_EQ(r.status, 404u) << r.body;
  }
}

// The gateway stores no responses: a request that continues an earlier response or a stored conversation, or names
// a stored prompt or item, carries only its newest items or leaves out what it names, and is refused, streamed or
// not, before its model is looked up (here: one that is not there), naming the member or the item; the members
// first, in their order, then the items in theirs. So is an item of a kind the conversion would drop, while the
// reasoning items a client sends back pass. Null stands for an absent member, `store` asks for nothing the reply
// needs, and a member given twice is refused as a repeated field is.
TEST_F(ComposedEndpoints, AChainedResponseIsRefusedBeforeItsModelIsLookedUp) {
  start_composed();
  // Builds the whole expected body. `param` names the member or item at fault, and `code` stays
  // null but must be present, since the comparison is of complete bodies.
  auto refusal = [](const std::string& param, const std::string& message) {
    json::Value body = json::parse(R"({"error":{"type":"invalid_request_error","code":null}})").value();
    body["error"]["param"] = param;
    body["error"]["message"] = "Zorvane: " + message;
    return body;
  };
  // Puts one sentence together for all kinds of stored things. With "prompts", "prompt 'pmpt_1'",
  // "start from" and "leave out `prompt`" it reads: this gateway keeps no prompts, so it holds no
  // prompt 'pmpt_1' to start from, then the advice to send everything in `input` and leave out
  // `prompt`.
  auto stored = [&](const std::string& param, const std::string& kept, const std::string& held, const std::string& use,
                    const std::string& instead) {
    return refusal(param, "This gateway keeps no " + kept + ", so it holds no " + held + " to " + use +
                              ". Send the whole conversation in `input` in every request, and " + instead + ".");
  };
  const json::Value earlier = stored("previous_response_id", "earlier responses", "response 'resp_1'", "continue from",
                                     "leave out `previous_response_id`");
  const json::Value conversation =
      stored("conversation", "conversations", "conversation 'conv_1'", "continue from", "leave out `conversation`");
  const json::Value prompt = stored("prompt", "prompts", "prompt 'pmpt_1'", "start from", "leave out `prompt`");
  const json::Value item =
      stored("input[1]", "earlier items", "item 'msg_1'", "look up", "write out each item rather than refer to it");
  const json::Value web_search = refusal(
      "input[1]",
      "This gateway cannot use `input[1]`, an item of type 'web_search_call'. It reads messages (with `role` and "
      "`content`), `function_call` items (with `call_id`, `name` and `arguments` as strings), `function_call_output` "
      "items (with `call_id` as a string, and `output`) and `local_shell_call` items (with `call_id` as a string, and "
      "`action`), and passes over `reasoning` items.");
  const std::string question = R"("and the weather there?")";
  const std::string user = R"({"role":"user","content":"hi"})";
  // The reference sits between two ordinary messages, so the refusal must name `input[1]`.
  const std::string referring = "[" + user + R"(,{"type":"item_reference","id":"msg_1"},)" + user + "]";
  // Two items are refusable here, the search call at index 1 and the reference at index 2. The
  // expected error is about the search call, which shows that items are judged in the order sent
  // and not kind by kind.
  const std::string searched = "[" + user + R"(,{"type":"web_search_call","id":"ws_1","status":"completed"},)" +
                               R"({"type":"item_reference","id":"msg_1"}])";
  // A history as a client sends it back: reasoning, an assistant message with empty text, a call
  // with a namespace and its output. None of it may be refused.
  const std::string reasoned =
      "[" + user + R"(,{"type":"reasoning","summary":[{"type":"summary_text","text":"t"}],"encrypted_content":"e"},)" +
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]},)" +
      R"({"type":"function_call","call_id":"c","namespace":"n","name":"f","arguments":"{}"},)" +
      R"({"type":"function_call_output","call_id":"c","output":"ok"}])";
  struct Case {
    std::string members;  // beside the model, stream and input
    std::string input;
    unsigned status;       // 404: it got as far as looking up its model
    json::Value error;     // the whole body of the refusal
    std::string repeated;  // instead: the member that the body reader refuses as given twice
  };
  // The order of the members is the gateway's and not the body's: with `conversation` written
  // before `previous_response_id`, the refusal still names `previous_response_id`. `conversation`
  // in turn comes before `prompt`, and `prompt` before a reference in the input. An object without
  // an id is refused too, with no id to quote. For repeated members, one of the two being null
  // does not help.
  const Case cases[] = {
      {R"("previous_response_id":"resp_1","store":false)", question, 400, earlier, ""},
      {R"("conversation":"conv_1")", question, 400, conversation, ""},
      {R"("conversation":{"id":"conv_1"})", question, 400, conversation, ""},
      {R"("conversation":{})", question, 400,
       stored("conversation", "conversations", "conversation", "continue from", "leave out `conversation`"), ""},
      {R"("conversation":{"id":"conv_1"},"previous_response_id":"resp_1")", question, 400, earlier, ""},
      {R"("prompt":{"id":"pmpt_1","version":"3"})", question, 400, prompt, ""},
      {R"("prompt":{"id":"pmpt_1"},"conversation":"conv_1")", referring, 400, conversation, ""},
      {R"("prompt":{"id":"pmpt_1"})", referring, 400, prompt, ""},
      {R"("store":false)", referring, 400, item, ""},
      {R"("store":false)", searched, 400, web_search, ""},
      {R"("previous_response_id":null,"conversation":null,"prompt":null)", question, 404, {}, ""},
      {R"("store":true)", question, 404, {}, ""},
      {R"("store":false,"include":["reasoning.encrypted_content"])", reasoned, 404, {}, ""},
      {R"("previous_response_id":"resp_1","previous_response_id":"resp_2")", question, 400, {}, "previous_response_id"},
      {R"("conversation":null,"conversation":{"id":"conv_1"})", question, 400, {}, "conversation"},
      {R"("prompt":{"id":"pmpt_1"},"prompt":null)", question, 400, {}, "prompt"},
  };
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      const std::string body = std::string(R"({"model":"m","stream":)") + (stream ? "true" : "false") + "," +
                               c.members + R"(,"input":)" + c.input + "}";
      SCOPED_TRACE(body);
      Reply r = send("POST", "/v1/responses", {{"x-api-key", key()}, {"content-type", "application/json"}}, body);
      EXPECT_EQ(r.status, c.status) << r.body;
      // For a body that passed, only the status counts; the text of the unknown model's refusal is
      // tested elsewhere.
      if (c.status != 400) continue;
      // Holds for the streamed round as well: a refusal is plain JSON even if the client asked for
      // events.
      EXPECT_EQ(r.header("content-type"), "application/json");
      auto error = json::parse(r.body);
      ASSERT_TRUE(error.ok()) << r.body;
      if (c.repeated.empty()) {
        EXPECT_EQ(*error, c.error);
        // The repeated-member cases leave `error` empty, so only those with a full expected body
        // are compared here.
        continue;
      }
      EXPECT_EQ((*error)["error"]["param"], nullptr);
      // The repeated members stand at the top level, so the position is the brace that closes the
      // whole body, which is its last character; that makes the column equal to the body's length,
      // whatever the stream flag adds.
      EXPECT_EQ((*error)["error"]["message"], "Zorvane: Invalid JSON body: duplicate field `" + c.repeated +
                                                  "` at line 1 column " + std::to_string(body.size()));
    }
  }
}

// ------------------------------------------------------------------------------------------------ outcomes

TEST_F(EndpointsHttp, EngineOutcomesBecomeTheProtocolsReplies) {
  // Without a running model the requests would be refused before the engine's scripted outcome is
  // ever asked for. The three rounds below change only the engine's reply.
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  const std::string claude = mlx().claude_alias;

  engines_.mlx->reply = [](engine::DispatchArgs&) {
    // The 7 has to come out as the `retry-after` header and the text as the message, with the
    // gateway's prefix in front; the kind is passed on under its own name.
    return PipelineOutcome{RateLimited{protocol::ApiErrorKind::DispatchRateLimitedError, 429, 7, "slow down"}};
  };
  for (const auto& route : kRoutes) {
    Reply r = post(route, route.body_for(route.openai ? mlx_path(mlx()) : claude));
    EXPECT_EQ(r.status, 429u) << route.path;
    EXPECT_EQ(r.header("retry-after"), "7") << route.path;
    EXPECT_EQ(error_of(r, route.openai),
              std::make_pair(std::string("dispatch_rate_limited_error"), std::string("Zorvane: slow down")));
  }

  // An engine that could not be reached is the gateway's upstream failing, so the client sees 502
  // with the engine's text and not a 500.
  engines_.mlx->reply = [](engine::DispatchArgs&) { return PipelineOutcome{EngineFailed{"engine unreachable"}}; };
  for (const auto& route : kRoutes) {
    Reply r = post(route, route.body_for(route.openai ? mlx_path(mlx()) : claude));
    EXPECT_EQ(r.status, 502u) << route.path;
    EXPECT_EQ(error_of(r, route.openai),
              std::make_pair(std::string("api_error"), std::string("Zorvane: engine unreachable")));
  }
  // An engine reply that is not JSON is a model failure, answered in the Anthropic error form on every route.
  engines_.mlx->reply = [](engine::DispatchArgs& a) {
    // Nothing has failed as far as the fake is concerned: it returns a regular reply, and the
    // error arises only when the body is read for conversion.
    MlxReply reply;
    reply.context.requested_name = a.name;
    reply.body = "<html>oops</html>";
    return PipelineOutcome{std::move(reply)};
  };
  for (const auto& route : kRoutes) {
    Reply r = post(route, route.body_for(route.openai ? mlx_path(mlx()) : claude));
    EXPECT_EQ(r.status, 502u) << route.path;
    // Passing false on the OpenAI routes too is deliberate: it makes `error_of` insist on `type`
    // at the top and on no `param`.
    auto [kind, message] = error_of(r, false);
    EXPECT_EQ(kind, "api_error") << route.path;
    // `rfind` with position 0 can match only at the start, so this tests the prefix; what follows
    // it is left open.
    EXPECT_EQ(message.rfind("Zorvane: unexpected MLX response: ", 0), 0u) << message;
    EXPECT_EQ(r.header("x-zorvane-reasoning-effort"), "") << route.path;
  }
}

// A request given up before the engine answered still gets a complete reply in its protocol, with
// status 200 and an ending that says it was cut short. The model named in it must be the name the
// client used.
TEST_F(EndpointsHttp, AbortedRequestsGetTheProtocolsShortReply) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  engines_.mlx->reply = [](engine::DispatchArgs& a) {
    return PipelineOutcome{AbortedBeforeResponse{a.request.stream, a.name}};
  };
  // Each case says what the body must contain and what must be absent, so a stream sent to a
  // client that wanted plain JSON is noticed. Both chat and Responses streams are expected without
  // `event:` lines; only the Anthropic stream has them, and it must not contain a ping. The route
  // is held by reference, to the table above, which outlives the cases.
  struct Case {
    const Route& route;
    bool stream;
    std::string must_hold;
    std::string must_not_hold;
  } cases[] = {
      {kRoutes[0], true, "event: message_start\ndata: {", "ping"},
      {kRoutes[0], false, R"("stop_reason":"max_tokens")", "event:"},
      {kRoutes[1], false, R"("finish_reason":"length","index":0,"message":{"content":"","role":"assistant"})",
       "event:"},
      {kRoutes[1], true, "data: [DONE]\n\n", "event:"},
      {kRoutes[2], true, R"("type":"response.incomplete"})", "event:"},
      {kRoutes[2], false, R"("status":"incomplete")", "event:"},
  };
  for (const auto& c : cases) {
    const std::string model = c.route.openai ? mlx_path(mlx()) : mlx().claude_alias;
    Reply r = post(c.route, c.route.body_for(model, c.stream));
    EXPECT_EQ(r.status, 200u) << c.route.path;
    // The content type follows the client's wish for a stream, not the fact that the request was
    // aborted.
    EXPECT_EQ(r.header("content-type"), c.stream ? "text/event-stream" : "application/json") << c.route.path;
    EXPECT_NE(r.body.find(c.must_hold), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(c.must_not_hold), std::string::npos) << r.body;
    // Searched for as raw text, so it works for both the plain body and the events.
    EXPECT_NE(r.body.find("\"model\":\"" + model + "\""), std::string::npos) << r.body;
  }
}

// Follows one served request through all that comes after it: the converted reply, the prefix
// offer and the observation line. A second request then checks the chat form.
TEST_F(EndpointsHttp, DispatchedReplyIsFinalizedObservedAndPrimedOnce) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  Reply r = post(kRoutes[0], kRoutes[0].body_for(mlx().claude_alias), {{"x-claude-code-session-id", "sess-1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto reply = json::parse(r.body);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["type"], "message");
  EXPECT_EQ((*reply)["model"], mlx().claude_alias);
  EXPECT_EQ((*reply)["content"][0]["text"], "hello");
  EXPECT_EQ(r.header("x-zorvane-speed-floor"), "");

  {
    // Read before the second request goes out, since that one may add an offer of its own; one
    // entry here therefore belongs to the first reply.
    const auto offers = primes_->offers();
    ASSERT_EQ(offers.size(), 1u);
    // The client asked by alias, but the offer has to name the engine's own model path, as does
    // the observation's `real_model`.
    EXPECT_EQ(offers[0], std::make_pair(context::EngineId::Mlx, mlx_path(mlx())));
  }
  const auto lines = observations(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["backend"], "mlx");
  EXPECT_EQ(lines[0]["real_model"], mlx_path(mlx()));
  // The session id comes from the request header passed above, the fingerprint from the stamp the
  // fixture puts on each MLX reply. Together they show that both the client's side and the
  // engine's side reach the line.
  EXPECT_EQ(lines[0]["session_id_raw"], "sess-1");
  EXPECT_EQ(lines[0]["conversation_fingerprint"], "f00d");

  Reply chat = post(kRoutes[1], kRoutes[1].body_for(mlx().codex_alias));
  ASSERT_EQ(chat.status, 200u) << chat.body;
  EXPECT_EQ((*json::parse(chat.body))["object"], "chat.completion");
}

// Tool inputs are carried to the engine in the client's exact text, and must not stick to a later
// request.
TEST_F(EndpointsHttp, RawToolInputsReachOnlyTheirOwnRequestsDispatch) {
  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  // Chosen so that parsing and writing it again would show: uneven spaces, `b` before `a`, and
  // 2.50 with its trailing zero.
  const std::string raw = R"({"b": 1,  "a":2.50})";
  const std::string body =
      R"({"model":")" + mlx().claude_alias +
      R"(","max_tokens":16,"messages":[)"
      R"({"role":"user","content":"go"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"t","input":)" +
      raw +
      R"(}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}]})";
  ASSERT_EQ(post(kRoutes[0], body).status, 200u);
  // A request without a tool call, sent right after; if the raw text were kept anywhere between
  // requests, it would turn up in this dispatch.
  ASSERT_EQ(post(kRoutes[0], kRoutes[0].body_for(mlx().claude_alias)).status, 200u);
  const auto seen = engines_.mlx->dispatches();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].raw_input, raw);
  // Absent, not an empty string: the request had no tool input to carry.
  EXPECT_EQ(seen[1].raw_input, std::nullopt);
}

TEST_F(EndpointsHttp, StreamedEngineReplyIsConvertedForTheClient) {
  StandInEngine engine;
  // Queued before the request, because the engine plays it as soon as the gateway connects. The
  // text is split over two chunks, the second of which also gives the finish reason.
  engine.push_script(
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"str\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"eamed\"},\"finish_reason\":\"stop\"}]}"
      "\n\ndata: [DONE]\n\n");
  engines_.llama->run(engines_.llama->row_for(gguf().id));
  // Shared, so the release callback still has a flag to set if it runs later than expected.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine's frame,
  // so `async_reply` must not be replaced while a dispatch is still running.
  engines_.llama->async_reply = [&engine,
                                 released](engine::DispatchArgs& a) -> boost::asio::awaitable<PipelineOutcome> {
    auto body = co_await zv::testing::open_engine_stream(engine.port(), "{}");
    if (!body) co_return PipelineOutcome{EngineFailed{body.error()}};
    // The context tells the converter which names to show, the settings and the start time; the
    // stream then takes over the open engine body, which is moved in because only one owner can
    // read it.
    LlamaStream s;
    s.context.requested_name = a.name;
    s.context.served_native_name = a.model.name;
    s.context.served_claude_alias = a.model.claude_alias;
    s.context.settings = a.settings;
    s.context.started = a.ctx.clock->now_monotonic();
    s.engine = std::move(body).value();
    // Stands in for an admission slot: the callback runs when the stream lets go of its permit.
    s.permit.hold = async::ScopedRelease([released] { released->store(true); });
    co_return PipelineOutcome{std::move(s)};
  };
  Reply r = post(kRoutes[1], kRoutes[1].body_for(gguf().id, true));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  // Each piece is looked for separately, so the gateway has to pass them on as they came; merged
  // into one "streamed", neither search would match.
  EXPECT_NE(r.body.find("\"content\":\"str\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"content\":\"eamed\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos) << r.body;
  // Checked only after the whole reply has been read. A permit still held at that point would keep
  // counting against later requests.
  EXPECT_TRUE(released->load()) << "the admission permit is given back when the stream ends";
}

// ------------------------------------------------------------------------------------------------ names

TEST(OpenAiNameScheme, CodexAliasesOfBuiltInModelsOnly) {
  // Only a Codex alias gets its own scheme. Everything else counts as a native name, even a Claude
  // alias or a name that no model has, so an unknown name is left for the later lookup to refuse.
  struct Case {
    std::string name;
    NameScheme scheme;
  } cases[] = {
      {gguf().codex_alias, NameScheme::CodexAlias}, {mlx().codex_alias, NameScheme::CodexAlias},
      {"vadud1", NameScheme::NativeName},           {gguf().id, NameScheme::NativeName},
      {mlx_path(mlx()), NameScheme::NativeName},    {gguf().claude_alias, NameScheme::NativeName},
      {"no-such-model", NameScheme::NativeName},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_name_scheme(c.name), c.scheme) << c.name;
}

// ------------------------------------------------------------------------------------------------ model list

TEST_F(EndpointsHttp, ModelListNeedsTheKeyAndAnswersInTheOpenAiForm) {
  // Sent without any key, and through `send` because `post` would add one.
  Reply refused = send("GET", "/v1/models");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(error_of(refused, true), std::make_pair(std::string("authentication_error"),
                                                    "Zorvane: " + std::string(context::AUTH_FAILURE_MESSAGE)));

  engines_.mlx->run(engines_.mlx->row_for(mlx().id));
  // The key is given as a bearer token here, while the other requests use `x-api-key`; both have
  // to be accepted.
  Reply listed = send("GET", "/v1/models", {{"authorization", "Bearer " + key()}});
  ASSERT_EQ(listed.status, 200u);
  auto body = json::parse(listed.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["object"], "list");
  // The running model is expected at the front of the list, identified by its path.
  EXPECT_EQ((*body)["data"][0]["native_id"], mlx_path(mlx()));
}

// The list is made once and served again: every change of what it is made from shows in the very next answer.
TEST_F(EndpointsHttp, ModelListShowsEachChangeInTheNextAnswer) {
  const Headers auth = {{"authorization", "Bearer " + key()}};
  // Each call is a new request, so the checks below always look at what a client would get at that
  // moment and never at an earlier answer.
  const auto list = [&] {
    Reply r = send("GET", "/v1/models", auth);
    EXPECT_EQ(r.status, 200u);
    return json::parse(r.body).value()["data"];
  };
  // Returns a copy or nothing. The copy matters, because the list it is searched in is often a
  // temporary.
  const auto entry_of = [](const json::Value& data, const std::string& native) -> std::optional<json::Value> {
    for (const auto& e : data) {
      if (e["native_id"] == native) return e;
    }
    return std::nullopt;
  };
  const std::string fresh_id = "zv-list-fresh";
  // Makes sure that the id is new; otherwise finding it at the end would prove nothing.
  ASSERT_FALSE(entry_of(list(), fresh_id));

  // A model starts: its row goes first, with the context its engine reports; it stops: back in catalog order.
  const auto gguf_row = models::llama_catalog::model_row(gguf(), 1234, false);
  engines_.llama->run(gguf_row);
  auto data = list();
  EXPECT_EQ(data[0]["native_id"], gguf().id);
  // The context must be that of the running row, not the one in the catalog.
  EXPECT_EQ(data[0]["context_length"], gguf_row.context_length.value());
  // Loaded again with another context between two answers.
  const auto reloaded_row = models::llama_catalog::model_row(gguf(), 2345, false);
  // Ended and started again with no list request in between. The same model runs before and after,
  // so a check that compared only which models run would serve the old answer; only the changed
  // context gives it away.
  engines_.llama->end(gguf().id);
  engines_.llama->run(reloaded_row);
  EXPECT_EQ(list()[0]["context_length"], reloaded_row.context_length.value());
  engines_.llama->end(gguf().id);
  data = list();
  // Holds because this model is not the first in catalog order; a catalog that began with it would
  // break the check.
  EXPECT_NE(data[0]["native_id"], gguf().id);
  // Once stopped, the entry is back to its catalog context, which has to differ from the one the
  // engine reported for this to tell anything.
  EXPECT_NE((*entry_of(data, gguf().id))["context_length"], gguf_row.context_length.value());
  // A second MLX model, so that its move to the front and back can be seen apart from the place of
  // the default pick.
  const auto& second_mlx =
      mlx_where([](const models::MlxModelSpec& s) { return s.role == models::ModelRole::primary && s.id != mlx().id; });
  engines_.mlx->run(engines_.mlx->row_for(second_mlx.id));
  EXPECT_EQ(list()[0]["native_id"], mlx_path(second_mlx));
  // MLX models are ended by path, the llama one above by its id, matching the native names under
  // which the list shows them.
  engines_.mlx->end(mlx_path(second_mlx));
  EXPECT_NE(list()[0]["native_id"], mlx_path(second_mlx));

  // Disabled: listed nowhere; enabled again: back.
  ASSERT_TRUE(ctx().state->disable_model_with_llama_context_override(gguf().claude_alias, state::DisableReason::manual,
                                                                     std::nullopt));
  // A disabled model is left out altogether, not listed with a mark.
  EXPECT_FALSE(entry_of(list(), gguf().id));
  ASSERT_TRUE(ctx().state->enable_model(gguf().claude_alias));
  EXPECT_TRUE(entry_of(list(), gguf().id));

  // A catalog check stores a new entry.
  std::vector<models::AdapterManifestEntry> entries{read_entry(llama_entry(fresh_id))};
  // One entry goes in, so the first result is the one for it. It is asserted, because an entry
  // that was not applied would otherwise look like a stale list below.
  ASSERT_TRUE(models::instance().apply_entries(std::move(entries)).at(0).applied());
  EXPECT_TRUE(entry_of(list(), fresh_id));
}

}  // namespace
}  // namespace zv::testing
