// Client requests served end to end by the real llama-server with the tiny GGUF, through the in-process gateway
// over loopback HTTP, in all three client protocols, streamed and not, with tools; and the engine's own refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "admission/rate_limits.hpp"
#include "compaction/recording_proxy.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/local_engine.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/catalog_index.hpp"
#include "models/llama_catalog.hpp"
#include "models/manifest_fixtures.hpp"
#include "platform/fixed_machine.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/llama_gateway_fixture.hpp"
#include "support/wait_until.hpp"

namespace zv::engine::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LlamaDispatchE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override { set_up_engine_gateway({}); }

  testing::Reply post(const std::string& path, const std::string& body) { return send("POST", path, auth(), body); }
};

const std::string kTools = R"([{"name":"Read","description":"Read a file","input_schema":{"type":"object",
  "properties":{"path":{"type":"string"}},"required":["path"]}}])";

TEST_F(LlamaDispatchE2E, AnthropicMessagesPlainToolsAndStreamed) {
  const std::string alias = spec().claude_alias;
  auto plain =
      post("/v1/messages", R"({"model":")" + alias +
                               R"(","max_tokens":8,"system":"Be brief.","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  auto message = json::parse(plain.body).value();
  EXPECT_EQ(message["type"], "message");
  EXPECT_TRUE(message["id"].get<std::string>().starts_with("msg_"));
  EXPECT_GT(message["usage"]["input_tokens"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(message["stop_reason"], "end_turn") << plain.body;

  // A coding-client shape: role "system" inside messages, adaptive thinking, tools, the beta query.
  auto coding = post("/v1/messages?beta=true",
                     R"({"model":")" + alias + R"(","max_tokens":8,"thinking":{"type":"adaptive"},"tools":)" + kTools +
                         R"(,"tool_choice":{"type":"auto"},"messages":[{"role":"user","content":"read a.txt"},
                         {"role":"system","content":"env: linux"}]})");
  ASSERT_EQ(coding.status, 200u) << coding.body;
  EXPECT_GT(json::parse(coding.body).value()["usage"]["input_tokens"].get<std::uint64_t>(), 0u);

  auto streamed =
      post("/v1/messages",
           R"({"model":")" + alias + R"(","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(streamed.status, 200u);
  auto all = sse_events(streamed.body);
  ASSERT_GE(all.size(), 3u) << streamed.body;
  EXPECT_EQ(all.front()["type"], "message_start");
  EXPECT_EQ(all.back()["type"], "message_stop");
  // The engine's usage arrives in the stream: the closing delta carries real counts.
  bool delta_usage = false;
  for (const auto& e : all) {
    if (e["type"] == "message_delta") {
      EXPECT_EQ(e["delta"]["stop_reason"], "end_turn");
      delta_usage = e["usage"]["input_tokens"].get<std::uint64_t>() > 0;
    }
  }
  EXPECT_TRUE(delta_usage) << streamed.body;

  // Finalization counts each finished request in the instance's dispatches since its load (the streamed one when
  // its stream has ended, which may come just after the client read the last event).
  const auto since_load = [&] {
    auto status = json::parse(send("GET", "/api/llama/server/status?model_id=" + spec().id, auth()).body).value();
    return status["dispatches_since_load"].get<std::uint64_t>();
  };
  testing::wait_until([&] { return since_load() >= 3; }, 2s);
  EXPECT_EQ(since_load(), 3u);
}

TEST_F(LlamaDispatchE2E, OpenAiChatAndResponsesStreamedAndNot) {
  const std::string model = spec().id;
  auto chat = post("/v1/chat/completions",
                   R"({"model":")" + model + R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat.status, 200u) << chat.body;
  auto completion = json::parse(chat.body).value();
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_GT(completion["usage"]["prompt_tokens"].get<std::uint64_t>(), 0u);

  auto chat_stream =
      post("/v1/chat/completions", R"({"model":")" + model +
                                       R"(","max_tokens":8,"stream":true,"stream_options":{"include_usage":true},
                                                      "messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat_stream.status, 200u);
  EXPECT_NE(chat_stream.body.find("data: [DONE]"), std::string::npos) << chat_stream.body;
  const auto chunks = sse_events(chat_stream.body);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front()["object"], "chat.completion.chunk");

  auto responses = post("/v1/responses", R"({"model":")" + model + R"(","max_output_tokens":8,"input":"hi"})");
  ASSERT_EQ(responses.status, 200u) << responses.body;
  auto response = json::parse(responses.body).value();
  EXPECT_EQ(response["object"], "response");
  EXPECT_GT(response["usage"]["input_tokens"].get<std::uint64_t>(), 0u);

  auto responses_stream =
      post("/v1/responses", R"({"model":")" + model + R"(","max_output_tokens":8,"stream":true,"input":"hi"})");
  ASSERT_EQ(responses_stream.status, 200u);
  auto all = sse_events(responses_stream.body);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["type"], "response.created");
  EXPECT_EQ(all.back()["type"], "response.completed") << responses_stream.body;

  // Non-streamed calls went over one kept-alive connection; the streamed ones over their own.
  auto* runtime = dynamic_cast<LlamaEngineRuntime*>(ctx().services.engines->llama.runtime.get());
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->client().idle_connections(block_.first), 1u);
}

// The warning of what a request's user messages lost is written for a request that passes the engine dispatch's rate
// limit, and not for one that the limit refuses, on each client route.
TEST_F(LlamaDispatchE2E, ALeftOutWarningIsWrittenOnlyForARequestThatPassesTheLimits) {
  settings::GuardSettingsPatch patch;
  patch.llama_dispatch_rate_limit = 1;
  ctx().state->set_guard_settings(patch);
  struct Case {
    std::string path;
    std::string body;
    std::string warning;
  };
  const std::string chat_turn = R"({"role":"user","content":[{"type":"text","text":"hi"},)";
  const Case cases[] = {
      {"/v1/messages",
       R"({"model":")" + spec().claude_alias + R"(","max_tokens":8,"messages":[)" + chat_turn +
           R"({"type":"document","source":{}}]}]})",
       "a `document` part at `messages[0].content[1]`"},
      {"/v1/chat/completions",
       R"({"model":")" + spec().id + R"(","max_tokens":8,"messages":[)" + chat_turn +
           R"({"type":"file","file":{}}]}]})",
       "a `file` part at `messages[0].content[1]`"},
      {"/v1/responses",
       R"({"model":")" + spec().id +
           R"(","max_output_tokens":8,"input":[{"role":"user","content":[{"type":"input_text","text":"hi"},)"
           R"({"type":"input_file","file_id":"file_1"}]}]})",
       "an `input_file` part at `input[0].content[1]`"},
  };
  const auto left_out_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : log_lines_with("inference")) {
      if (entry.summary.starts_with("Left out")) lines.push_back(entry.summary);
    }
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    clock_->advance(admission::kBurstWindow);  // a window of its own
    const std::size_t before = left_out_lines().size();
    const auto passed = post(c.path, c.body);
    ASSERT_EQ(passed.status, 200u) << passed.body;
    const auto refused = post(c.path, c.body);
    ASSERT_EQ(refused.status, 429u) << refused.body;
    const auto lines = left_out_lines();
    EXPECT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.front(), "Left out what a local model can't take: " + c.warning + ".");
  }
}

// The tools of a Responses client's namespace reach the real engine one by one: made to call a tool, the model
// calls one of them, which the client gets back under its own name with the namespace's.
TEST_F(LlamaDispatchE2E, ResponsesNamespacedToolsReachTheEngineAndTheirCallComesBackNamespaced) {
  const std::string empty = R"({"type":"object","properties":{},"additionalProperties":false})";
  const std::string tools =
      R"([{"type":"namespace","name":"multi_agent_v1","description":"Agents.","tools":[)"
      R"({"type":"function","name":"close_agent","description":"Close one.","parameters":)" +
      empty + R"(},{"type":"function","name":"spawn_agent","description":"Spawn one.","parameters":)" + empty + "}]}]";
  auto reply = post("/v1/responses", R"({"model":")" + spec().id +
                                         R"(","max_output_tokens":64,"tool_choice":"required","input":"spawn one",)"
                                         R"("tools":)" +
                                         tools + "}");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto output = json::parse(reply.body).value()["output"];
  ASSERT_FALSE(output.empty()) << reply.body;
  const auto& call = output.back();
  EXPECT_EQ(call["type"], "function_call") << reply.body;
  EXPECT_EQ(call["namespace"], "multi_agent_v1") << reply.body;
  EXPECT_TRUE(call["name"] == "close_agent" || call["name"] == "spawn_agent") << reply.body;
}

// The templates of the Mistral family refuse a conversation whose roles do not alternate: served by the real engine
// with each of them, codex's first turn (its environment and its prompt, two user items) and a round of its tool
// loop (the empty message that ended a reply of calls only, beside the calls) reach the model, each turn one message.
class LlamaAlternatingRolesE2E : public testing::LlamaGatewayFixture,
                                 public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const std::filesystem::path templates = "/usr/local/share/zorvane-llama/templates";
    const std::filesystem::path chat_template = templates / GetParam();
    if (!std::filesystem::exists(chat_template)) GTEST_SKIP() << chat_template << " is not installed (install-deps)";
    engine_extra_args_ = {"--chat-template-file", chat_template.string()};
    set_up_engine_gateway({.composed = true});
  }

  testing::Reply ask(const std::string& history) {
    const std::string tools =
        R"([{"type":"function","name":"shell","description":"Run a command.","strict":false,"parameters":)"
        R"({"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}}}}}])";
    return send(
        "POST", "/v1/responses", auth(),
        R"({"model":")" + spec().id +
            R"(","stream":true,"max_output_tokens":8,"tool_choice":"auto","parallel_tool_calls":true,)"
            R"("store":false,"tools":)" +
            tools +
            R"(,"input":[)"
            R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"Be careful."}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context/>"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"List the files."}]})" +
            history + "]}");
  }

  // The final event of a streamed Responses reply.
  static std::string final_event(const testing::Reply& reply) {
    const auto events = sse_events(reply.body);
    return events.empty() ? "" : events.back().value("type", "");
  }
};

TEST_P(LlamaAlternatingRolesE2E, CodexsFirstTurnAndToolLoopReachTheModel) {
  const testing::Reply first = ask("");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(final_event(first), "response.completed") << first.body;

  // The call's id is of the family's own form (nine letters and digits), which the gateway passes on as it is.
  const std::string empty = R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]})";
  const std::string call = R"({"type":"function_call","call_id":"Ab3De6Gh9","name":"shell",)"
                           R"("arguments":"{\"command\":[\"ls\"]}"})";
  const std::string output = R"({"type":"function_call_output","call_id":"Ab3De6Gh9","output":"a.txt"})";
  for (const std::string& history :
       {"," + empty + "," + call + "," + output, "," + call + "," + empty + "," + output}) {
    const testing::Reply round = ask(history);
    ASSERT_EQ(round.status, 200u) << history << "\n" << round.body;
    EXPECT_EQ(final_event(round), "response.completed") << history << "\n" << round.body;
  }
}

INSTANTIATE_TEST_SUITE_P(MistralFamily, LlamaAlternatingRolesE2E,
                         ::testing::Values("mistralai-Mistral-Nemo-Instruct-2407.jinja",
                                           "Mistral-Small-3.2-24B-Instruct-2506.jinja",
                                           "mistralai-Ministral-3-14B-Reasoning-2512.jinja"));

// A chat template of the catalog's families is given to the real engine through the shipped gateway, and a relay
// between the two records the body the gateway sent; the engine's own POST /apply-template renders that body as it
// rendered it for the reply.
class LlamaRenderedPromptE2E : public testing::RelayedEngineFixture<testing::LlamaGatewayFixture>,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    const std::filesystem::path chat_template = std::filesystem::path(kTemplates) / GetParam();
    if (!std::filesystem::exists(chat_template)) GTEST_SKIP() << chat_template << " is not installed (install-deps)";
    engine_extra_args_ = {"--chat-template-file", chat_template.string()};
    relay_the_engine();
    set_up_engine_gateway({.composed = true});
  }

  // The prompt the engine made of the last chat body the gateway sent it that holds `text` (a client's, not one the
  // gateway made itself).
  std::string rendered_prompt(const std::string& text) {
    std::string body;
    for (const auto& request : relay_.requests()) {
      if (request.target == "/v1/chat/completions" && request.body.find(text) != std::string::npos) body = request.body;
    }
    if (body.empty()) return "no chat body was sent";
    // The engine answers only to the key the gateway started it with.
    const auto instance = manager_->find_instance(spec().id);
    if (instance == nullptr) return "the model has no instance";
    const testing::Headers headers = {{"authorization", "Bearer " + instance->api_key()},
                                      {"content-type", "application/json"}};
    const auto rendered = testing::send_request(engine_port(), "POST", "/apply-template", headers, body);
    if (rendered.status != 200) {
      return "apply-template answered " + std::to_string(rendered.status) + ": " + rendered.body;
    }
    return json::parse(rendered.body).value()["prompt"].get<std::string>();
  }

  static constexpr const char* kTemplates = "/usr/local/share/zorvane-llama/templates";
};

// Claude Code's reminders ride on the turn of a tool's results ("<system-reminder>…" beside the tool_result blocks,
// before them or after them). With the templates of Gemma 4 (which reads a call's results only from the tool messages
// right after it) and of Apertus (which refuses a tool message after a user's), the tool's output is in the prompt,
// ahead of the reminder, in both block orders.
class LlamaToolResultTurnE2E : public LlamaRenderedPromptE2E {
 protected:
  // A round of Claude Code's tool loop on /v1/messages: the model read a file, and the user's turn brings the file's
  // text and a reminder, in the order of `blocks`.
  testing::Reply round(const std::string& blocks) {
    return send("POST", "/v1/messages", auth(),
                R"({"model":")" + spec().claude_alias +
                    R"(","max_tokens":8,"system":"You are a coding agent.","tools":)" + kTools +
                    R"(,"messages":[{"role":"user","content":"What does notes.txt say?"},)"
                    R"({"role":"assistant","content":[{"type":"text","text":"Let me read it."},)"
                    R"({"type":"tool_use","id":"toolu_01","name":"Read","input":{"path":"notes.txt"}}]},)"
                    R"({"role":"user","content":[)" +
                    blocks + "]}]}");
  }
};

TEST_P(LlamaToolResultTurnE2E, TheToolsOutputIsInThePromptWhereverTheReminderStands) {
  const std::string output = "zv-output-7f3a: the launch code is tangerine";
  const std::string reminder = "<system-reminder>The user did not see your last reply.</system-reminder>";
  const std::string result = R"({"type":"tool_result","tool_use_id":"toolu_01","content":")" + output + R"("})";
  const std::string words = R"({"type":"text","text":")" + reminder + R"("})";
  for (const std::string& blocks : {result + "," + words, words + "," + result}) {
    SCOPED_TRACE(blocks);
    const testing::Reply reply = round(blocks);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json::parse(reply.body).value()["type"], "message") << reply.body;
    const std::string prompt = rendered_prompt(reminder);
    const auto at_output = prompt.find(output);
    const auto at_reminder = prompt.find(reminder);
    EXPECT_NE(at_output, std::string::npos) << prompt;
    EXPECT_NE(at_reminder, std::string::npos) << prompt;
    EXPECT_LT(at_output, at_reminder) << prompt;
  }
}

INSTANTIATE_TEST_SUITE_P(ToolResultsAfterTheirCalls, LlamaToolResultTurnE2E,
                         ::testing::Values("google-gemma-4-31B-it.jinja", "Apertus-8B-Instruct.jinja"));

// A tool result that answers no outstanding call (a first turn holding one, one sent again after the model's answer,
// an output before its call, the first answer to a call sent only after the model's next calls or its text reply, an
// orphan tool message on the chat route), sent as a tool message, is refused by the templates of Apertus, Kimi,
// MiniMax, gpt-oss and Mistral Nemo and Small, and left out of the prompt by Gemma 4's.
// With each template of these families the request is answered, and the tool's output is in the prompt the engine
// made. The calls' ids are of the Mistral family's form (nine letters and digits). That family's templates refuse
// the user's words right after the model's calls or their results, wherever a result goes: the shapes that hold such
// words are not sent with them.
class LlamaUnansweredResultE2E : public LlamaRenderedPromptE2E {
 protected:
  testing::Reply anthropic(const std::string& messages) {
    return send("POST", "/v1/messages", auth(),
                R"({"model":")" + spec().claude_alias +
                    R"(","max_tokens":8,"system":"You are a coding agent.","tools":)" + kTools + R"(,"messages":[)" +
                    messages + "]}");
  }

  testing::Reply chat(const std::string& messages) {
    return send("POST", "/v1/chat/completions", auth(),
                R"({"model":")" + spec().id + R"(","max_tokens":8,"messages":[)" + messages + "]}");
  }
};

TEST_P(LlamaUnansweredResultE2E, TheToolsOutputIsInThePrompt) {
  const std::string read = R"({"role":"user","content":"What does notes.txt say?"})";
  const auto call = [](const std::string& id) {
    return R"({"role":"assistant","content":[{"type":"text","text":"Let me read it."},{"type":"tool_use","id":")" + id +
           R"(","name":"Read","input":{"path":"notes.txt"}}]})";
  };
  const auto two_calls = [](const std::string& first, const std::string& second) {
    return R"({"role":"assistant","content":[{"type":"tool_use","id":")" + first +
           R"(","name":"Read","input":{"path":"notes.txt"}},{"type":"tool_use","id":")" + second +
           R"(","name":"Read","input":{"path":"todo.txt"}}]})";
  };
  const auto result = [](const std::string& id, const std::string& output) {
    return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":")" + output + R"("})";
  };
  const auto user = [](const std::string& blocks) { return R"({"role":"user","content":[)" + blocks + "]}"; };
  const auto messages_route = [&](const std::string& messages) { return anthropic(messages); };
  const auto chat_route = [&](const std::string& messages) { return chat(messages); };
  struct Case {
    const char* shape;
    std::function<testing::Reply(const std::string&)> send;
    std::string messages;            // with OUTPUT where the tool's output stands
    bool words_after_calls = false;  // the user speaks right after the model's calls or their results
  };
  const bool refuses_words_after_calls = std::string_view(GetParam()).find("istral") != std::string_view::npos;
  const Case cases[] = {
      {"a first turn holding a result", messages_route, user(result("toolu_9", "OUTPUT"))},
      {"a result after the model's answer", messages_route,
       read + "," + call("Ab3De6Gh9") + "," + user(result("Ab3De6Gh9", "A")) +
           R"(,{"role":"assistant","content":"It says A."},)" +
           user(result("Ab3De6Gh9", "OUTPUT") + R"(,{"type":"text","text":"And now?"})")},
      {"an output before its call", messages_route,
       user(R"({"type":"text","text":"Read notes.txt."},)" + result("Xy7Zw2Qr5", "OUTPUT")) + "," + call("Xy7Zw2Qr5") +
           "," + user(result("Xy7Zw2Qr5", "A"))},
      {"the first answer to an earlier round's call, after the next round's calls", messages_route,
       read + "," + call("Ab3De6Gh9") + R"(,{"role":"user","content":"Read todo.txt first."},)" + call("Kq4Lm8Np2") +
           "," + user(result("Kq4Lm8Np2", "B") + "," + result("Ab3De6Gh9", "OUTPUT")),
       true},
      {"the first answer to a call, after the model's text reply", messages_route,
       read + "," + two_calls("Ab3De6Gh9", "Kq4Lm8Np2") + "," + user(result("Kq4Lm8Np2", "B")) +
           R"(,{"role":"assistant","content":"todo.txt says B; notes.txt is still being read."},)" +
           user(result("Ab3De6Gh9", "OUTPUT"))},
      {"the first answer to an earlier round's call, after the next round's calls, on the chat route", chat_route,
       R"({"role":"user","content":"What does notes.txt say?"},{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"Ab3De6Gh9","type":"function","function":{"name":"Read","arguments":"{\"path\":\"notes.txt\"}"}},)"
       R"({"id":"Kq4Lm8Np2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"todo.txt\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"Kq4Lm8Np2","content":"B"},{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"Xy7Zw2Qr5","type":"function","function":{"name":"Read","arguments":"{\"path\":\"b.txt\"}"}}]},)"
       R"({"role":"tool","tool_call_id":"Xy7Zw2Qr5","content":"C"},)"
       R"({"role":"tool","tool_call_id":"Ab3De6Gh9","content":"OUTPUT"})",
       true},
      {"an orphan tool message on the chat route", chat_route,
       R"({"role":"system","content":"You are a coding agent."},{"role":"user","content":"What does notes.txt say?"},)"
       R"({"role":"tool","tool_call_id":"call_9","content":"OUTPUT"})"},
      {"an orphan tool message after the model's answer on the chat route", chat_route,
       R"({"role":"user","content":"What does notes.txt say?"},{"role":"assistant","content":"It says A."},)"
       R"({"role":"tool","tool_call_id":"call_9","content":"OUTPUT"})"},
  };
  int round = 0;
  for (const auto& c : cases) {
    if (c.words_after_calls && refuses_words_after_calls) continue;
    SCOPED_TRACE(c.shape);
    const std::string output = "zv-output-" + std::to_string(++round) + ": the launch code is tangerine";
    std::string messages = c.messages;
    messages.replace(messages.find("OUTPUT"), 6, output);
    const testing::Reply reply = c.send(messages);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    if (reply.status != 200) continue;
    const std::string prompt = rendered_prompt(output);
    EXPECT_NE(prompt.find(output), std::string::npos) << prompt;
  }
}

INSTANTIATE_TEST_SUITE_P(CatalogFamilies, LlamaUnansweredResultE2E,
                         ::testing::Values("google-gemma-4-31B-it.jinja", "Apertus-8B-Instruct.jinja",
                                           "mistralai-Mistral-Nemo-Instruct-2407.jinja",
                                           "Mistral-Small-3.2-24B-Instruct-2506.jinja",
                                           "mistralai-Ministral-3-14B-Reasoning-2512.jinja", "Kimi-K3.jinja",
                                           "MiniMax-M2.jinja", "openai-gpt-oss-120b.jinja"));

// A gateway stopped while its model still runs kills and reaps the engine and lets go of the child's pipe and
// process handle while its io_context still exists (the sanitizer build sees any late use).
TEST_F(LlamaDispatchE2E, ShutdownWithTheModelRunningLeavesNoEngine) {
  auto instance = manager_->find_instance(spec().id);
  ASSERT_NE(instance, nullptr);
  const pid_t pid = instance->child_slot()->pid();
  ASSERT_NE(pid, 0);
  auto chat = post("/v1/chat/completions",
                   R"({"model":")" + spec().id + R"(","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat.status, 200u) << chat.body;

  runtime_.reset();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(instance->child_slot()->pid(), 0);
  EXPECT_EQ(instance->running, nullptr);
  EXPECT_EQ(instance->status().state, settings::ServerState::stopped);
}

// A request whose body is large (its handler runs beside the connection threads) is served by the engine like any
// other, streamed or not, in each protocol: the padding is a member the gateway checks and the engine never sees.
class ComposedLargeBodyE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override { set_up_engine_gateway({.composed = true}); }
};

TEST_F(ComposedLargeBodyE2E, ALargeBodyIsServedLikeAnyOther) {
  const std::string pad(2 * 1024 * 1024, 'x');
  const auto messages = json::Value::array({{{"role", "user"}, {"content", "Say hi."}}});
  struct Route {
    std::string path;
    json::Value body;
    std::string last_event;
  };
  const std::vector<Route> routes = {
      {"/v1/messages",
       {{"model", spec().claude_alias}, {"max_tokens", 16}, {"messages", messages}},
       "event: message_stop"},
      {"/v1/chat/completions", {{"model", spec().id}, {"max_tokens", 16}, {"messages", messages}}, "data: [DONE]"},
      {"/v1/responses",
       {{"model", spec().id}, {"max_output_tokens", 16}, {"input", "Say hi."}},
       "\"type\":\"response.completed\""},
  };
  for (const auto& route : routes) {
    for (const bool stream : {true, false}) {
      SCOPED_TRACE(route.path + (stream ? " streamed" : ""));
      json::Value body = route.body;
      body["stream"] = stream;
      body["metadata"] = {{"pad", pad}};
      const auto reply = send("POST", route.path, auth(), json::dump(body));
      ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 500);
      if (stream) {
        EXPECT_NE(reply.body.find(route.last_event), std::string::npos) << reply.body.substr(0, 500);
      }
    }
  }
}

// The engine's own refusals, through the gateway as shipped: the client gets the gateway's texts, and the Live Log
// line of the failure keeps what the engine said.
class LlamaRefusalE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override { set_up_engine_gateway({.composed = true}); }

  testing::Reply ask(const json::Value& content, bool stream) {
    const json::Value body = {{"model", spec().claude_alias},
                              {"max_tokens", 8},
                              {"stream", stream},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", content}}})}};
    return send("POST", "/v1/messages", auth(), json::dump(body));
  }

  // The newest Live Log line of a failed request.
  std::optional<log::LogEntry> last_failure() {
    for (const auto& e : ctx().log->list()) {
      if (e.category == "inference" && e.status == "error") return e;
    }
    return std::nullopt;
  }
};

TEST_F(LlamaRefusalE2E, ABrokenImageIsRefusedWithTheEnginesReasonInTheLiveLog) {
  const json::Value content = json::Value::array(
      {{{"type", "image"},
        {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "bm90IGFuIGltYWdlIGF0IGFsbA=="}}}},
       {{"type", "text"}, {"text", "What is this?"}}});
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "not streamed");
    const auto reply = ask(content, stream);
    EXPECT_EQ(reply.status, 502u);
    const auto error = json::parse(reply.body).value()["error"];
    EXPECT_EQ(error["type"], "api_error") << reply.body;
    EXPECT_EQ(error["message"], "Zorvane: RIZE Viraro returned 400 Bad Request") << reply.body;
    const auto line = last_failure();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->summary, "RIZE Viraro returned 400 Bad Request");
    EXPECT_EQ(line->real_model, spec().id);
    EXPECT_EQ(line->detail, "Failed to load image or audio file");
  }
}

// A system prompt of digits, one token each, that the gateway's estimate (a quarter of its characters) lets through
// but that is longer than the engine's whole context: the engine's refusal is the client's context overflow. (Being
// the request's fixed part, it is also past what compaction could ever shorten, so the conversation goes as it is.)
TEST_F(LlamaRefusalE2E, APromptPastTheEnginesContextIsAContextOverflow) {
  std::string digits;
  while (digits.size() < context_length_ + context_length_ / 4) digits += "0123456789";
  const json::Value messages = json::Value::array({{{"role", "user"}, {"content", "Count on."}},
                                                   {{"role", "assistant"}, {"content", "Where from?"}},
                                                   {{"role", "user"}, {"content", "From the last digit."}}});
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "not streamed");
    const json::Value body = {{"model", spec().claude_alias},
                              {"max_tokens", 8},
                              {"stream", stream},
                              {"system", digits},
                              {"messages", messages}};
    const auto reply = send("POST", "/v1/messages", auth(), json::dump(body));
    EXPECT_EQ(reply.status, 413u) << reply.body;
    const auto error = json::parse(reply.body).value()["error"];
    EXPECT_EQ(error["type"], "context_overflow_error") << reply.body;
    const auto message = error["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Zorvane: " + spec().id + ": ")) << message;
    EXPECT_TRUE(message.ends_with(fmt::format(" tokens, real ceiling: {} tokens)", context_length_))) << message;
    const auto line = last_failure();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ("Zorvane: " + line->summary, message);
  }
}

// The model set up but not started, on a machine with room for it: a client request may start it. A load for a
// client asks for the catalog's whole context, which the tiny model caps at its own per slot anyway; the engine
// is given that context up front, sparing it the set-up of a window it never uses.
class LlamaAutoLoadE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    engine_extra_args_ = {"-c", std::to_string(testing::kClientContext)};
    context::GatewayConfig config;
    machine_->set_total(std::uint64_t{1} << 40);
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = composed()}, std::move(config));
  }
  // The gateway composed as the shipped program composes it, or only the engine and the client routes.
  virtual bool composed() const { return false; }

  testing::Reply ask(const std::string& model) {
    return send("POST", "/v1/messages", auth(),
                R"({"model":")" + model + R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  }

  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

TEST_F(LlamaAutoLoadE2E, ANamedModelIsNotLoadedForARequestButVadud1sPickIs) {
  auto named = ask(spec().claude_alias);
  EXPECT_EQ(named.status, 503u);
  EXPECT_EQ(json::parse(named.body).value()["error"]["message"],
            "Zorvane: Auto-load is off, so Zorvane will not start a model on your behalf \u2014 open the Local "
            "Models panel and load '" +
                spec().claude_alias +
                "' yourself, then retry. This is deliberate: several large models loading at once can exhaust "
                "memory on your machine.")
      << named.body;
  EXPECT_EQ(manager_->find_instance(spec().id), nullptr) << "nothing was started";

  state::Vadud1State pick;
  pick.active_claude_alias = spec().claude_alias;
  pick.active_engine = state::Vadud1Engine::llama_cpp;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick));
  auto served = ask("claude-vadud1");
  ASSERT_EQ(served.status, 200u) << served.body;
  auto message = json::parse(served.body).value();
  EXPECT_EQ(message["stop_reason"], "end_turn");
  EXPECT_GT(message["usage"]["input_tokens"].get<std::uint64_t>(), 0u);

  // The real engine runs the model now, Vadud1 owns it, and the Live Log says who loaded it.
  auto status = json::parse(send("GET", "/api/llama/server/status" + model_query(), auth()).body).value();
  EXPECT_EQ(status["state"], "running") << json::dump(status);
  EXPECT_EQ(ctx().state->get_vadud1_state().owned_local_model_id, spec().id);
  bool announced = false;
  for (const auto& line : ctx().log->list()) {
    announced = announced || line.summary == "Auto-loading '" + spec().claude_alias + "' (" + spec().display_name +
                                                 ") for an incoming request \u2014 no one clicked Load";
  }
  EXPECT_TRUE(announced);
}

// The shipped composition, Vadud1's pick loaded for a request, then its engine killed from outside: a crashed
// model is no running model. Its own engine's list keeps it with its error, but the client routes take the road of
// a model that is not loaded: the auto-load refusal that tells the user what to do, and Vadud1's own auto-load,
// which brings its pick back.
class ComposedLlamaCrashE2E : public LlamaAutoLoadE2E {
 protected:
  bool composed() const override { return true; }

  // The one instance's state.
  std::string state_of_the_model() {
    const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    return all.size() == 1 ? all[0]["state"].get<std::string>() : "no single instance";
  }

  void crash_the_engine() {
    const pid_t pid = manager_->find_instance(spec().id)->child_slot()->pid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return state_of_the_model() == "failed"; }, 30s));
  }

  // The model's entry of GET /v1/models.
  json::Value listed_entry() {
    const auto list = json::parse(send("GET", "/v1/models", auth()).body).value();
    for (const auto& entry : list["data"]) {
      if (entry["id"] == spec().claude_alias) return entry;
    }
    return {};
  }
};

// The dashboard's context-usage row of a conversation counts the requests of the instance that serves its model:
// once the model is stopped, no instance serves it, so the row is no cold start and counts nothing.
TEST_F(ComposedLlamaCrashE2E, AStoppedModelsConversationIsNoColdStart) {
  ASSERT_EQ(send("POST", "/api/llama/server/start?model_id=" + spec().id, auth()).status, 202u);
  ASSERT_TRUE(testing::wait_until([&] { return state_of_the_model() == "running"; }, 120s));
  ASSERT_EQ(ask(spec().claude_alias).status, 200u);
  const auto row = [&] {
    const auto usage = json::parse(send("GET", "/api/context-usage", auth()).body).value();
    return usage.contains("entries") && !usage["entries"].empty() ? usage["entries"][0] : json::Value();
  };
  EXPECT_EQ(row()["is_cold_start"], true) << json::dump(row());
  EXPECT_EQ(row()["load_generation"], 1);

  ASSERT_EQ(send("POST", "/api/llama/server/stop?model_id=" + spec().id, auth()).body, R"({"stopped":true})");
  EXPECT_EQ(row()["is_cold_start"], false) << json::dump(row());
  EXPECT_EQ(row()["load_generation"], 0);
  EXPECT_EQ(row()["dispatches_since_load"], 0);
}

TEST_F(ComposedLlamaCrashE2E, ACrashedModelIsNotDispatchedToAndVadud1BringsItsPickBack) {
  state::Vadud1State pick;
  pick.active_claude_alias = spec().claude_alias;
  pick.active_engine = state::Vadud1Engine::llama_cpp;
  ASSERT_TRUE(ctx().state->set_vadud1_state(pick));
  ASSERT_EQ(ask("claude-vadud1").status, 200u);
  ASSERT_EQ(state_of_the_model(), "running");
  const auto running_entry = listed_entry();
  crash_the_engine();

  // The engine's own list keeps the crashed model; the client list shows it as a catalog model again.
  const auto engine_rows = json::parse(send("GET", "/api/llama/models", auth()).body).value()["models"];
  ASSERT_EQ(engine_rows.size(), 1u);
  EXPECT_EQ(engine_rows[0]["name"], spec().id);
  const std::uint64_t catalog_context = spec().context_length / std::max<std::uint64_t>(spec().n_slots, 1);
  ASSERT_NE(running_entry["context_length"], catalog_context) << "the running row shows the engine's own context";
  EXPECT_EQ(listed_entry()["context_length"], catalog_context);

  // Named by its alias with auto-load off: the refusal that says to load it, not a dispatch to a dead engine.
  const auto named = ask(spec().claude_alias);
  EXPECT_EQ(named.status, 503u) << named.body;
  EXPECT_NE(named.body.find("Auto-load is off, so Zorvane will not start a model on your behalf"), std::string::npos)
      << named.body;
  EXPECT_EQ(state_of_the_model(), "failed");

  // Through Vadud1, whose own auto-load is on: loaded again and answered.
  const auto served = ask("claude-vadud1");
  ASSERT_EQ(served.status, 200u) << served.body;
  EXPECT_EQ(json::parse(served.body).value()["stop_reason"], "end_turn");
  EXPECT_EQ(state_of_the_model(), "running");
  EXPECT_EQ(listed_entry(), running_entry);
}

// Deleting a model whose instance failed ends that instance: neither the status list nor the engine's model list
// keeps the old failure, so the model once set up again looks like one that was never loaded. A running model is
// refused as before.
TEST_F(ComposedLlamaCrashE2E, DeletingAFailedModelLeavesNoFailureBehind) {
  const auto instance = [&] {
    const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    return all.size() == 1 ? all[0] : json::Value::object();
  };
  // Starts the model and waits (on real time, bounded) until this attempt has left "starting".
  const auto load = [&] {
    const auto before = instance().value("load_generation", std::uint64_t{0});
    ASSERT_EQ(send("POST", "/api/llama/server/start" + model_query(), auth()).status, 202u);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          const auto now = instance();
          return now.value("load_generation", std::uint64_t{0}) > before && now["state"] != "starting";
        },
        120s))
        << json::dump(instance());
  };
  const auto model_file = models::llama_catalog::model_path(dir_.path / "data", spec());
  struct Case {
    std::string what;
    std::function<void()> fail_the_model;
  };
  const std::vector<Case> cases = {
      {"its engine died",
       [&] {
         load();
         ASSERT_EQ(state_of_the_model(), "running");
         const auto refused = send("DELETE", "/api/llama/provision" + model_query(), auth());
         EXPECT_EQ(refused.status, 409u);
         EXPECT_EQ(json::parse(refused.body).value()["error"],
                   "Stop the model first \u2014 deleting its files while it's running or loading isn't safe.");
         EXPECT_EQ(state_of_the_model(), "running");
         crash_the_engine();
       }},
      {"its load failed on a broken file",
       [&] {
         fs::resize_file(model_file, fs::file_size(model_file) / 2);
         load();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::place_tiny_llama_files(dir_.path / "tiny", dir_.path / "data", rows_,
                                    {context_length_, /*ends_replies_at_once=*/true});
    c.fail_the_model();
    ASSERT_EQ(state_of_the_model(), "failed");

    const auto deleted = send("DELETE", "/api/llama/provision" + model_query(), auth());
    EXPECT_EQ(deleted.body, R"({"deleted":true})");
    EXPECT_FALSE(fs::exists(model_file));
    const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["state"], "stopped") << json::dump(all);
    EXPECT_EQ(all[0]["error"], nullptr);
    EXPECT_EQ(all[0]["model_id"], nullptr);
    EXPECT_EQ(json::parse(send("GET", "/api/llama/models", auth()).body).value()["models"].size(), 0u);
  }
  // No stop was asked for: the log says of none.
  for (const auto& line : log_lines_with("llama_server")) {
    EXPECT_EQ(line.summary.find("Stop requested for"), std::string::npos) << line.summary;
  }
}

// A model of a fetched catalog entry answers under the codex alias that the model list offers for it, on both
// OpenAI routes: known while it is not loaded (auto-load's own answer, not an unknown name), served once it runs.
class FetchedEntryE2E : public testing::LlamaGatewayFixture {
 protected:
  void SetUp() override {
    auto entry = testing::llama_entry("zv-fetched-tiny");
    entry["context_length"] = testing::kClientContext;
    entry["gguf_architecture"] = "llama";
    entry["engine_channel"]["tag"] = models::default_llama_engine_build().tag;
    std::vector<models::AdapterManifestEntry> entries{testing::read_entry(entry)};
    ASSERT_TRUE(models::instance().apply_entries(std::move(entries)).at(0).applied());
    fetched_ = models::llama_catalog::find_spec("zv-fetched-tiny");
    ASSERT_NE(fetched_, nullptr);
    rows_ = {fetched_};
    engine_extra_args_ = {"-c", std::to_string(testing::kClientContext)};
    context::GatewayConfig config;
    machine_->set_total(std::uint64_t{1} << 40);
    config.services.machine = machine_;
    set_up_engine_gateway({.model_running = false, .composed = true}, std::move(config));
  }

  // The codex alias GET /v1/models gives the fetched model.
  std::string listed_codex_alias() {
    const auto list = json::parse(send("GET", "/v1/models", auth()).body).value();
    for (const auto& entry : list["data"]) {
      if (entry["native_id"] == fetched_->id) return entry["codex_alias"].get<std::string>();
    }
    return {};
  }

  testing::Reply chat(const std::string& model) {
    return send("POST", "/v1/chat/completions", auth(),
                R"({"model":")" + model + R"(","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})");
  }
  testing::Reply responses(const std::string& model) {
    return send("POST", "/v1/responses", auth(), R"({"model":")" + model + R"(","max_output_tokens":8,"input":"hi"})");
  }
  std::string state() {
    const auto all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
    for (const auto& status : all) {
      if (status["model_id"] == fetched_->id) return status["state"].get<std::string>();
    }
    return "no instance";
  }

  const models::LlamaModelSpec* fetched_ = nullptr;
  std::shared_ptr<testing::FixedMachine> machine_ = std::make_shared<testing::FixedMachine>();
};

TEST_F(FetchedEntryE2E, ItsCodexAliasIsServedOnBothOpenAiRoutes) {
  const std::string alias = listed_codex_alias();
  ASSERT_FALSE(alias.empty());
  for (const auto& reply : {chat(alias), responses(alias)}) {
    EXPECT_EQ(reply.status, 503u) << reply.body;
    EXPECT_NE(reply.body.find("Auto-load is off, so Zorvane will not start a model on your behalf"), std::string::npos)
        << reply.body;
  }

  ASSERT_EQ(send("POST", "/api/llama/server/start?model_id=" + fetched_->id, auth()).status, 202u);
  std::string now;
  ASSERT_TRUE(testing::wait_until([&] { return (now = state()) == "running" || now == "failed"; }, 120s));
  ASSERT_EQ(now, "running") << send("GET", "/api/logs", auth()).body;
  const auto chatted = chat(alias);
  ASSERT_EQ(chatted.status, 200u) << chatted.body;
  EXPECT_EQ(json::parse(chatted.body).value()["model"], alias);
  const auto answered = responses(alias);
  ASSERT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(json::parse(answered.body).value()["status"], "completed") << answered.body;
}

}  // namespace
}  // namespace zv::engine::llama
