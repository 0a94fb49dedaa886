// Whole requests shaped like the ones real coding clients send, from body bytes to the engine body.
#include <gtest/gtest.h>

#include "prompt/engine_body.hpp"
#include "protocol/anthropic_request.hpp"
#include "protocol/content.hpp"
#include "protocol/fixture.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

// Every text the client wrote (system blocks, text blocks, tool-result texts), earlier reasoning excepted.
void collect_texts(const Value& content, std::vector<std::string>& out) {
  if (content.is_string()) {
    out.push_back(content.get<std::string>());
    return;
  }
  if (!content.is_array()) return;
  for (const auto& block : content) {
    if (block.contains("text") && block["text"].is_string()) out.push_back(block["text"].get<std::string>());
    if (block.value("type", "") == "tool_result" && block.contains("content")) collect_texts(block["content"], out);
  }
}

std::string all_engine_text(const Value& messages) {
  std::string all;
  for (const auto& m : messages) {
    if (m["content"].is_string()) all += m["content"].get<std::string>();
    if (m["content"].is_array()) {
      for (const auto& part : m["content"]) {
        all += part.value("text", "");
        if (part.contains("image_url")) all += part["image_url"]["url"].get<std::string>();
      }
    }
    all += '\n';
  }
  return all;
}

TEST(ClientShapes, CodingAgentSessionReachesTheEngineWhole) {
  auto body = parse_anthropic_body(fixture("claude_code_session.json"));
  ASSERT_TRUE(body.ok()) << body.error();
  ASSERT_FALSE(body->raw_tool_inputs_error) << *body->raw_tool_inputs_error;
  EXPECT_EQ(body->raw_tool_inputs.size(), 5u);
  const AnthropicRequest* request = &body->request;
  RequestContext context{std::make_shared<RawToolInputs>(std::move(body->raw_tool_inputs))};

  prompt::EngineBodyParams params;
  params.model = "coder-q4";
  params.client_max_tokens = request->max_tokens;
  params.context_window = 131072;
  params.stream = request->stream;
  params.model_thinks = true;
  auto out = prompt::to_openai_compatible_chat_body(*request, params, context);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->notes.empty()) << out->notes[0];
  const Value& b = out->body;
  EXPECT_EQ(b["max_tokens"], 32000);
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["reasoning_effort"], "high");
  EXPECT_FALSE(b.contains("tool_choice"));

  // Nothing the client wrote is lost: system blocks, the mid-conversation system message, every text.
  std::vector<std::string> texts;
  collect_texts(*request->system, texts);
  for (const auto& m : request->messages) collect_texts(m.content, texts);
  const std::string engine_text = all_engine_text(b["messages"]);
  for (const auto& t : texts) EXPECT_NE(engine_text.find(t), std::string::npos) << t.substr(0, 60);
  EXPECT_EQ(engine_text.find("I should look at the test first"), std::string::npos);  // earlier reasoning stays out

  const Value& m = b["messages"];
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_EQ(m[0]["content"], *system_text(request->system));
  EXPECT_EQ(m[1]["role"], "user");
  EXPECT_TRUE(m[1]["content"].get<std::string>().ends_with("\n\n" +
                                                           request->messages[1].content[0]["text"].get<std::string>()));

  // Replayed calls keep the client's own argument text; results follow the order of their calls.
  EXPECT_EQ(m[2]["tool_calls"][0]["function"]["arguments"],
            R"({"limit": 200, "file_path": "/work/src/parser.cpp", "offset": 1})");
  EXPECT_EQ(m[3]["tool_call_id"], "toolu_01");
  EXPECT_EQ(m[4]["tool_call_id"], "toolu_02");
  EXPECT_TRUE(m[4]["content"].get<std::string>().starts_with("[Tool error] 1 test failed"));
  EXPECT_TRUE(m[5]["content"].is_null());
  // The result of a turn that also holds the user's words and a screenshot comes first, right after its call.
  EXPECT_EQ(m[6]["tool_call_id"], "toolu_03");
  EXPECT_EQ(m[7]["role"], "user");
  EXPECT_EQ(m[7]["content"][1]["type"], "image_url");
  EXPECT_EQ(m[8]["tool_calls"].size(), 2u);
  EXPECT_EQ(m[9]["tool_call_id"], "toolu_04");
  EXPECT_EQ(m[10]["tool_call_id"], "toolu_05");
  EXPECT_EQ(m[10]["content"][1]["type"], "image_url");

  // Tools: all twelve, cleaned, without the client-only members.
  const Value& tools = b["tools"];
  ASSERT_EQ(tools.size(), 12u);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["function"]["name"], (*request->tools)[i]["name"]);
    EXPECT_FALSE(tools[i].contains("defer_loading"));
  }
  const Value& todo_items = tools[7]["function"]["parameters"]["properties"]["todos"];
  EXPECT_FALSE(todo_items.contains("maxItems"));
  EXPECT_FALSE(todo_items["items"]["properties"]["id"].contains("pattern"));
  EXPECT_EQ(tools[5]["function"]["parameters"]["properties"]["glob"]["pattern"], "^[^\\s]+$");
}

TEST(ClientShapes, SdkImageRequestWithForcedTool) {
  auto request = parse_anthropic_request(fixture("sdk_image_request.json"));
  ASSERT_TRUE(request.ok()) << request.error();
  prompt::EngineBodyParams params;
  params.model = "vision-q8";
  params.client_max_tokens = request->max_tokens;
  params.context_window = 32768;
  auto out = prompt::to_openai_compatible_chat_body(*request, params, {});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->notes.empty());
  const Value& b = out->body;
  EXPECT_EQ(b["max_tokens"], 1024);
  EXPECT_EQ(b["temperature"], 0.2);
  EXPECT_EQ(b["tool_choice"], json::parse(R"({"function":{"name":"describe_image"},"type":"function"})").value());
  EXPECT_FALSE(b.contains("stream"));
  ASSERT_EQ(b["messages"].size(), 4u);
  EXPECT_EQ(b["messages"][0],
            json::parse(R"({"content":"You answer in one short paragraph.","role":"system"})").value());
  const Value& first = b["messages"][1]["content"];
  EXPECT_EQ(first[0], json::parse(R"({"text":"What is in this picture?","type":"text"})").value());
  EXPECT_TRUE(first[1]["image_url"]["url"].get<std::string>().starts_with("data:image/webp;base64,"));
}

}  // namespace
}  // namespace zv
