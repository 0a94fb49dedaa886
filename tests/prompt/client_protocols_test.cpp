// OpenAI-protocol clients: their requests, once made canonical, reach the engine body whole.
#include <gtest/gtest.h>

#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "openai/responses_refusal.hpp"
#include "prompt/engine_body.hpp"
#include "prompt/token_estimate.hpp"
#include "protocol/fixture.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

prompt::EngineBodyParams engine_params(const AnthropicRequest& request) {
  prompt::EngineBodyParams p;
  p.model = "coder-q4";
  p.client_max_tokens = request.max_tokens;
  p.context_window = 131072;
  p.stream = request.stream;
  p.model_thinks = true;
  return p;
}

TEST(ClientProtocols, ResponsesCodingAgentSession) {
  auto parsed = openai::parse_openai_responses_request(fixture("responses_coding_agent.json"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_FALSE(openai::responses_refusal(*parsed)) << json::dump(*openai::responses_refusal(*parsed));
  AnthropicRequest request = openai::openai_responses_to_anthropic_request(std::move(*parsed));
  auto out = prompt::to_openai_compatible_chat_body(request, engine_params(request), {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->notes.empty()) << out->notes.front();
  const Value& b = out->body;
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["tool_choice"], "auto");
  // No client limit: the whole room the window leaves.
  std::uint64_t estimate = prompt::estimate_request_fixed_overhead_tokens(request);
  for (const auto& message : request.messages) estimate += prompt::estimate_message_tokens(message);
  EXPECT_EQ(b["max_tokens"], 131072 - estimate - 6144);

  // Seven function tools and the two tools of the namespace; the web search tool has no name and stays out.
  ASSERT_EQ(b["tools"].size(), 9u);
  EXPECT_EQ(b["tools"][0]["function"]["name"], "shell");
  EXPECT_EQ(b["tools"][7]["function"]["name"], "lookup_symbol");
  EXPECT_EQ(b["tools"][8]["function"]["name"], "open_ticket");

  // One message per turn: the environment and the prompt are the user's one turn, the text and the call after it
  // the model's.
  const Value& m = b["messages"];
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_TRUE(m[0]["content"].get<std::string>().starts_with("<permissions>"));
  EXPECT_NE(m[0]["content"].get<std::string>().find("</permissions>\n\n<instructions>"), std::string::npos);
  EXPECT_EQ(m[1]["role"], "user");
  EXPECT_TRUE(m[1]["content"].get<std::string>().ends_with(
      "</environment>\nAdd a --verbose flag to the CLI and cover it with a test."));
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[2]["content"], nullptr);
  // Without raw texts, replayed arguments are written from the canonical value.
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"], R"({"command":["rg","--files"],"workdir":"/work/app"})");
  EXPECT_EQ(m[3]["role"], "tool");
  EXPECT_EQ(m[3]["tool_call_id"], "call_A1");
  EXPECT_EQ(m[4]["content"], "I will read the CLI module next.");
  EXPECT_EQ(m[4]["tool_calls"][0]["id"], "call_A2");
  EXPECT_EQ(m[5]["tool_call_id"], "call_A2");
}

TEST(ClientProtocols, ChatCompletionsSdkRequest) {
  auto parsed = openai::parse_openai_chat_completions_request(fixture("chat_sdk_request.json"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  AnthropicRequest request = openai::openai_chat_completions_to_anthropic_request(std::move(*parsed));
  auto params = engine_params(request);
  params.model_thinks = false;
  auto out = prompt::to_openai_compatible_chat_body(request, params, {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->notes.empty()) << out->notes.front();
  const Value& b = out->body;
  EXPECT_EQ(b["reasoning_effort"], "low");
  EXPECT_EQ(b["tools"][0]["function"]["name"], "get_series");
  const Value& m = b["messages"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], json::parse(R"({"content":"You are a careful assistant.","role":"system"})").value());
  EXPECT_TRUE(m[1]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(m[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(m[3], json::parse(R"({"content":"[12, 15, 19]","role":"tool","tool_call_id":"call_1"})").value());
  EXPECT_EQ(m[4]["content"], "Summarise it.");
}

// The roles of the engine's messages, and the tool call id of each tool message after its role: "tool:c1".
std::vector<std::string> roles(const Value& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    std::string role = m["role"].get<std::string>();
    if (m.contains("tool_call_id")) role += ":" + m["tool_call_id"].get<std::string>();
    out.push_back(std::move(role));
  }
  return out;
}

// On both OpenAI routes, a turn whose user's words stand before or between the results of the model's calls reaches
// the engine as the calls, their results in the order of the calls, then the words (and images) as one message.
TEST(ClientProtocols, ResultsFollowTheirCallsAheadOfTheWordsOfTheirTurn) {
  auto chat = openai::parse_openai_chat_completions_request(R"({"model":"m","messages":[
    {"role":"user","content":"u"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},
      {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},
    {"role":"user","content":"note"},
    {"role":"tool","tool_call_id":"c2","content":"B"},
    {"role":"tool","tool_call_id":"c1","content":"A"},
    {"role":"user","content":[{"type":"text","text":"more"},
                              {"type":"image_url","image_url":{"url":"data:image/png;base64,D"}}]}]})");
  ASSERT_TRUE(chat.ok()) << chat.error();
  AnthropicRequest request = openai::openai_chat_completions_to_anthropic_request(std::move(*chat));
  auto out = prompt::to_openai_compatible_chat_body(request, engine_params(request), {});
  ASSERT_TRUE(out.ok()) << out.error();
  const Value& m = out->body["messages"];
  // Each result is its own message on this route: each is ordered among its own message's results.
  EXPECT_EQ(roles(m), (std::vector<std::string>{"user", "assistant", "tool:c2", "tool:c1", "user"}));
  EXPECT_EQ(m[4]["content"], json::parse(R"([{"text":"note\nmore","type":"text"},)"
                                         R"({"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"}])")
                                 .value());

  auto responses = openai::parse_openai_responses_request(R"({"model":"m","input":[
    {"type":"message","role":"user","content":"u"},
    {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"note"}]},
    {"type":"function_call_output","call_id":"c1","output":"A"}]})");
  ASSERT_TRUE(responses.ok()) << responses.error();
  request = openai::openai_responses_to_anthropic_request(std::move(*responses));
  out = prompt::to_openai_compatible_chat_body(request, engine_params(request), {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(roles(out->body["messages"]), (std::vector<std::string>{"user", "assistant", "tool:c1", "user"}));
  EXPECT_EQ(out->body["messages"][3]["content"], "note");
  EXPECT_TRUE(out->notes.empty()) << out->notes.front();
}

// On the chat route a tool message that answers no call (here one before any call, one whose call was answered
// already, and one without a tool_call_id) becomes words of the user's turn, joined to the user's message beside it,
// so the roles still alternate.
TEST(ClientProtocols, AnOrphanToolMessageIsWordsOfTheUsersTurn) {
  auto chat = openai::parse_openai_chat_completions_request(R"({"model":"m","messages":[
    {"role":"user","content":"q"},
    {"role":"tool","tool_call_id":"call_9","content":"early"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"A"},
    {"role":"tool","tool_call_id":"c1","content":"again"},
    {"role":"tool","content":"unnamed"},
    {"role":"user","content":"more"}]})");
  ASSERT_TRUE(chat.ok()) << chat.error();
  AnthropicRequest request = openai::openai_chat_completions_to_anthropic_request(std::move(*chat));
  auto out = prompt::to_openai_compatible_chat_body(request, engine_params(request), {});
  ASSERT_TRUE(out.ok()) << out.error();
  const Value& m = out->body["messages"];
  EXPECT_EQ(roles(m), (std::vector<std::string>{"user", "assistant", "tool:c1", "user"}));
  EXPECT_EQ(m[0]["content"], "q\nTool result for tool_use_id \"call_9\" (it answers no outstanding call):\nearly");
  EXPECT_EQ(m[3]["content"],
            "Tool result for tool_use_id \"c1\" (it answers no outstanding call):\nagain\n"
            "Tool result with no tool_use_id (it answers no outstanding call):\nunnamed\nmore");
  EXPECT_EQ(out->notes.size(), 3u);
}

}  // namespace
}  // namespace zv
