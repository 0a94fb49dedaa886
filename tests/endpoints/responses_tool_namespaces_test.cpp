// The tools a Responses client groups into namespaces, through the gateway as shipped over loopback HTTP, with a
// stand-in llama-server (found through the engine's binary search directory) that records the engine bodies and
// answers with chosen tool calls: the engine is offered each tool of a namespace under a name of its own, sees the
// history's calls under those names, and its calls reach the client named as the client knows its tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/llama/llama_args.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "platform/fixed_machine.hpp"
#include "support/catalog_picks.hpp"
#include "support/composed_gateway_fixture.hpp"
#include "support/json_text.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers "--help" as an engine that knows "--cache-ram"; serves "/health" and "/props" (the context it was started
// with); appends each POST body to "bodies" as one line and answers it with the text of "stream" (a streamed
// request) or "reply" (any other), both under the control directory.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
CONTROL = "@CONTROL@"
args = sys.argv[1:]
if args == ["--help"]:
    print("  --cache-ram N   maximum cache size (MiB)")
    sys.exit(0)
def arg(flag):
    return args[args.index(flag) + 1]
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, content_type, data):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path == "/props":
            settings = {"n_ctx": int(arg("-c")) // int(arg("-np"))}
            props = {"default_generation_settings": settings, "model_path": arg("-m"),
                     "modalities": {"vision": "--mmproj" in args}}
            self.answer("application/json", json.dumps(props).encode())
        else:
            self.answer("application/json", b'{"status": "ok"}')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(CONTROL, "bodies"), "ab") as out:
            out.write(body.replace(b"\n", b" ") + b"\n")
        streamed = json.loads(body).get("stream")
        with open(os.path.join(CONTROL, "stream" if streamed else "reply"), "rb") as reply:
            self.answer("text/event-stream" if streamed else "application/json", reply.read())
    def log_message(self, *a):
        pass
ThreadingHTTPServer(("127.0.0.1", int(arg("--port"))), Handler).serve_forever()
)PY";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A call as the engine makes it (under the name it was offered the tool by) and as the client must receive it.
struct Call {
  std::string engine_name;
  std::string name;
  std::optional<std::string> tool_namespace;
};

// One engine chunk whose first choice carries `delta` (and `finish`, when given) as its data line.
std::string engine_chunk(json::Value delta, const char* finish = nullptr) {
  json::Value choice = {{"index", 0}, {"delta", std::move(delta)}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return "data: " + json::dump(json::Value{{"choices", json::Value::array({choice})}}) + "\n\n";
}

// The engine's reply calling `calls` in order, streamed and not; written as text (a JSON object naming the tool in
// the answer), the first call only.
std::pair<std::string, std::string> engine_replies(const std::vector<Call>& calls, bool as_text) {
  std::string stream;
  json::Value message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::Value::array()}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "call_" + std::to_string(i);
    const std::string arguments = R"({"task":"t)" + std::to_string(i) + R"("})";
    json::Value opening = {{"index", i}, {"id", id}, {"function", {{"name", calls[i].engine_name}, {"arguments", ""}}}};
    json::Value fragment = {{"index", i}, {"function", {{"arguments", arguments}}}};
    stream += engine_chunk({{"tool_calls", json::Value::array({opening})}});
    stream += engine_chunk({{"tool_calls", json::Value::array({fragment})}});
    message["tool_calls"].push_back(
        {{"id", id}, {"type", "function"}, {"function", {{"name", calls[i].engine_name}, {"arguments", arguments}}}});
  }
  const char* finish = "tool_calls";
  if (as_text) {
    const std::string text = json::dump(json::Value{{"name", calls[0].engine_name}, {"arguments", {{"task", "t0"}}}});
    stream = engine_chunk({{"content", text}});
    message = {{"role", "assistant"}, {"content", text}};
    finish = "stop";
  }
  stream += engine_chunk(json::Value::object(), finish) + "data: [DONE]\n\n";
  json::Value choice = {{"index", 0}, {"finish_reason", finish}, {"message", std::move(message)}};
  json::Value reply = {{"choices", json::Value::array({choice})},
                       {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 3}}}};
  return {stream, json::dump(reply)};
}

// The function_call items of a Responses output list.
std::vector<json::Value> calls_in(const json::Value& output) {
  std::vector<json::Value> out;
  for (const json::Value& item : output) {
    if (item["type"] == "function_call") out.push_back(item);
  }
  return out;
}

class ResponsesToolNamespaces : public ComposedGatewayFixture {
 protected:
  void SetUp() override {
    const fs::path data = dir_.path / "data";
    std::string script = kStandIn;
    script.replace(script.find("@CONTROL@"), 9, control_.string());
    write_file(bin_ / "llama-server", script);
    fs::permissions(bin_ / "llama-server", fs::perms::owner_all);
    write_file(models::llama_catalog::model_path(data, gguf()), "gguf");
    if (auto mmproj = engine::llama::mmproj_path(data, gguf())) write_file(*mmproj, "mmproj");

    composition::CompositionOptions options;
    options.llama.binary_search_dirs = {bin_};
    options.llama.readiness.poll_interval = 0s;
    options.llama.supervisor_tick = 0s;
    context::GatewayConfig config;
    config.services.machine = std::make_shared<FixedMachine>();
    start_composed(std::move(options), std::move(config));

    ASSERT_EQ(send("POST", "/api/llama/server/start?model_id=" + gguf().id, auth()).status, 202u);
    json::Value status;
    wait_until(
        [&] {
          status = json::parse(send("GET", "/api/llama/server/status?model_id=" + gguf().id, auth()).body).value();
          return status["state"] != "starting" && status["state"] != "stopped";
        },
        60s);
    ASSERT_EQ(status["state"], "running") << json::dump(status);
  }

  void TearDown() override {
    if (runtime_) (void)send("POST", "/api/llama/server/stop?model_id=" + gguf().id, auth());
    ComposedGatewayFixture::TearDown();
  }

  Headers auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }

  // A codex-shaped request: a developer and a user message, the history's call and its output, and `tools`.
  Reply ask(const std::string& tools, const std::string& history_call, bool stream) {
    const std::string body =
        R"({"model":")" + gguf().id + R"(","stream":)" + (stream ? "true" : "false") +
        R"(,"tool_choice":"auto","parallel_tool_calls":true,"store":false,"input":[)"
        R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"Work carefully."}]},)"
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Spawn a helper."}]},)" +
        history_call + R"(,{"type":"function_call_output","call_id":"h1","output":"started"}],"tools":)" + tools + "}";
    return send("POST", "/v1/responses", auth(), body);
  }

  // The engine bodies received so far.
  std::vector<json::Value> bodies() {
    std::vector<json::Value> out;
    std::ifstream in(control_ / "bodies");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value());
    return out;
  }

  fs::path control_ = dir_.path / "control";
  fs::path bin_ = dir_.path / "bin";
};

const std::string kNamespace =
    R"({"type":"namespace","name":"multi_agent_v1","description":"Agents that work beside you.","tools":[)"
    R"({"type":"function","name":"close_agent","description":"Close an agent.","strict":false,)"
    R"("parameters":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}},)"
    R"({"type":"function","name":"spawn_agent","description":"Spawn an agent.","strict":false,)"
    R"("parameters":{"type":"object","properties":{"task":{"type":"string"}},"required":["task"]}}]})";
const std::string kShell =
    R"({"type":"function","name":"shell","description":"Run a command.","strict":false,)"
    R"("parameters":{"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}}}})";
const std::string kWebSearch = R"({"type":"web_search","external_web_access":false})";
const std::string kSpawnedBefore =
    R"({"type":"function_call","call_id":"h1","namespace":"multi_agent_v1","name":"spawn_agent","arguments":"{}"})";

TEST_F(ResponsesToolNamespaces, SubToolsAreOfferedOneByOneAndTheirCallsComeBackNamespaced) {
  struct Case {
    std::string what;
    std::string tools;
    std::string history_call;
    std::vector<std::string> offered;  // the engine-side names of the tools in the engine body, in order
    std::string history_name;          // the name the engine sees the history's call under
    std::vector<Call> calls;           // the engine's calls and what the client gets of them
    bool as_text = false;
  };
  const Call spawn{"spawn_agent", "spawn_agent", "multi_agent_v1"};
  const Call shell{"shell", "shell", std::nullopt};
  const Call clashing{"multi_agent_v1__spawn_agent", "spawn_agent", "multi_agent_v1"};
  const Call own_spawn{"spawn_agent", "spawn_agent", std::nullopt};
  const Case cases[] = {
      {"codex's tools",
       "[" + kShell + "," + kNamespace + "," + kWebSearch + "]",
       kSpawnedBefore,
       {"shell", "close_agent", "spawn_agent"},
       "spawn_agent",
       {spawn, shell}},
      {"a call written as text",
       "[" + kShell + "," + kNamespace + "]",
       kSpawnedBefore,
       {"shell", "close_agent", "spawn_agent"},
       "spawn_agent",
       {spawn},
       true},
      {"a tool of the request holds a namespaced tool's name",
       R"([{"type":"function","name":"spawn_agent","parameters":{"type":"object"}},)" + kNamespace +
           R"(,{"type":"function","name":"multi_agent_v1__spawn_agent"}])",
       kSpawnedBefore,
       {"spawn_agent", "close_agent", "multi_agent_v1__spawn_agent_2", "multi_agent_v1__spawn_agent"},
       "multi_agent_v1__spawn_agent_2",
       {{"multi_agent_v1__spawn_agent_2", "spawn_agent", "multi_agent_v1"},
        own_spawn,
        {"multi_agent_v1__spawn_agent", "multi_agent_v1__spawn_agent", std::nullopt}}},
      {"the clash written as text",
       R"([{"type":"function","name":"spawn_agent"},)" + kNamespace + "]",
       kSpawnedBefore,
       {"spawn_agent", "close_agent", "multi_agent_v1__spawn_agent"},
       "multi_agent_v1__spawn_agent",
       {clashing},
       true},
      {"namespaces without tools, and a history call of a namespace the request lacks",
       "[" + kShell + R"(,{"type":"namespace","name":"empty","tools":[]},{"type":"namespace","name":"bare"}])",
       R"({"type":"function_call","call_id":"h1","namespace":"gone","name":"spawn_agent","arguments":"{}"})",
       {"shell"},
       "spawn_agent",
       {shell}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [stream, reply] = engine_replies(c.calls, c.as_text);
    write_file(control_ / "stream", stream);
    write_file(control_ / "reply", reply);
    const std::size_t sent_before = bodies().size();

    const Reply streamed = ask(c.tools, c.history_call, true);
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    const Reply whole = ask(c.tools, c.history_call, false);
    ASSERT_EQ(whole.status, 200u) << whole.body;

    const std::vector<json::Value> sent = bodies();
    ASSERT_EQ(sent.size(), sent_before + 2);
    for (std::size_t b = sent_before; b < sent.size(); ++b) {
      std::vector<std::string> offered;
      for (const json::Value& tool : sent[b]["tools"]) offered.push_back(tool["function"]["name"].get<std::string>());
      EXPECT_EQ(offered, c.offered);
      std::vector<std::string> history;
      for (const json::Value& message : sent[b]["messages"]) {
        if (!message.contains("tool_calls")) continue;
        for (const json::Value& call : message["tool_calls"]) history.push_back(call["function"]["name"]);
      }
      EXPECT_EQ(history, std::vector<std::string>{c.history_name});
    }

    // Every item of a call, as the client receives it: opened and done in the stream, in the stream's final
    // response, and in the reply read whole.
    std::vector<std::vector<json::Value>> seen(4);
    for (const json::Value& event : sse_data_events(streamed.body)) {
      if (event["type"] == "response.output_item.added" && event["item"]["type"] == "function_call") {
        seen[0].push_back(event["item"]);
      }
      if (event["type"] == "response.output_item.done" && event["item"]["type"] == "function_call") {
        seen[1].push_back(event["item"]);
      }
      if (event["type"] == "response.completed") seen[2] = calls_in(event["response"]["output"]);
    }
    seen[3] = calls_in(json::parse(whole.body).value()["output"]);
    for (const auto& items : seen) {
      ASSERT_EQ(items.size(), c.calls.size()) << streamed.body << "\n" << whole.body;
      for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]["name"], c.calls[i].name) << json::dump(items[i]);
        if (c.calls[i].tool_namespace) {
          EXPECT_EQ(items[i]["namespace"], *c.calls[i].tool_namespace) << json::dump(items[i]);
        } else {
          EXPECT_FALSE(items[i].contains("namespace")) << json::dump(items[i]);
        }
      }
    }
  }
}

// The engine gets each tool of codex's namespace as a function of its own, with its description and schema, the
// namespace itself as no tool, and the tools of a kind it cannot run not at all; a namespaced call is written with
// its "namespace" between "name" and "status".
TEST_F(ResponsesToolNamespaces, EachSubToolKeepsItsDescriptionAndSchema) {
  const auto [stream, reply] = engine_replies({{"spawn_agent", "spawn_agent", "multi_agent_v1"}}, false);
  write_file(control_ / "reply", reply);
  const Reply whole = ask("[" + kShell + "," + kNamespace + "," + kWebSearch + "]", kSpawnedBefore, false);
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const std::vector<json::Value> sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tools"], J(R"([
    {"type":"function","function":{"name":"shell","description":"Run a command.","parameters":
      {"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}}}}},
    {"type":"function","function":{"name":"close_agent","description":"Close an agent.","parameters":
      {"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}}},
    {"type":"function","function":{"name":"spawn_agent","description":"Spawn an agent.","parameters":
      {"type":"object","properties":{"task":{"type":"string"}},"required":["task"]}}}])"));
  const std::string item_start = R"({"arguments":"{\"task\":\"t0\"}","call_id":"call_0","id":"fc_)";
  const auto at = whole.body.find(item_start);
  ASSERT_NE(at, std::string::npos) << whole.body;
  const std::string item_rest = R"(","name":"spawn_agent","namespace":"multi_agent_v1","status":"completed",)";
  EXPECT_EQ(whole.body.substr(at + item_start.size() + 36, item_rest.size()), item_rest);
}

// codex sends its first turn as two user items and replays a reply of calls only with the empty assistant message
// that ended it, before or after the calls: the engine gets each turn as one message, the calls in item order with
// their ids and arguments, the tool results after them.
TEST_F(ResponsesToolNamespaces, EachOfCodexsTurnsReachesTheEngineAsOneMessage) {
  const auto [stream, reply] = engine_replies({{"shell", "shell", std::nullopt}}, false);
  write_file(control_ / "reply", reply);
  const std::string first_turn =
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context/>"}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Spawn a helper, then list."}]},)";
  const std::string empty = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]})";
  const std::string calls =
      R"({"type":"function_call","call_id":"h1","namespace":"multi_agent_v1","name":"spawn_agent",)"
      R"("arguments":"{\"task\":\"a\"}"},{"type":"function_call","call_id":"h2","name":"shell",)"
      R"("arguments":"{\"command\":[\"ls\"]}"})";
  const std::string rest =
      R"({"type":"function_call_output","call_id":"h1","output":"started"},)"
      R"({"type":"function_call_output","call_id":"h2","output":"a.txt"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Both ran."}]},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Go on."}]})";
  const json::Value expected = J(R"([
    {"content":"<environment_context/>\nSpawn a helper, then list.","role":"user"},
    {"content":null,"role":"assistant","tool_calls":[
      {"function":{"arguments":"{\"task\":\"a\"}","name":"spawn_agent"},"id":"h1","type":"function"},
      {"function":{"arguments":"{\"command\":[\"ls\"]}","name":"shell"},"id":"h2","type":"function"}]},
    {"content":"started","role":"tool","tool_call_id":"h1"},
    {"content":"a.txt","role":"tool","tool_call_id":"h2"},
    {"content":"Both ran.","role":"assistant"},
    {"content":"Go on.","role":"user"}])");
  for (const std::string& history : {empty + "," + calls, calls + "," + empty}) {
    SCOPED_TRACE(history);
    const std::string body = R"({"model":")" + gguf().id + R"(","stream":false,"input":[)" + first_turn + history +
                             "," + rest + "],\"tools\":[" + kShell + "," + kNamespace + "]}";
    const Reply whole = send("POST", "/v1/responses", auth(), body);
    ASSERT_EQ(whole.status, 200u) << whole.body;
    json::Value sent = bodies().back()["messages"];
    ASSERT_EQ(sent[0]["role"], "system");
    sent.erase(0);
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
}  // namespace zv::testing
