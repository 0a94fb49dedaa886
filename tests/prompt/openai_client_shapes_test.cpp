// Whole requests shaped like those real OpenAI-protocol clients send (our own fixtures built to their shapes and
// sizes) convert without error and without losing anything the engine can use.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "openai/openai_chat.hpp"
#include "openai/openai_responses.hpp"
#include "openai/responses_refusal.hpp"
#include "prompt/engine_body.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

// Reads the whole file in binary mode, so that no newline translation changes its bytes or its
// size. Nothing here checks that the file opened: a wrong name gives an empty string, which the
// caller's size check or parse assertion then reports.
std::string fixture(const char* name) {
  std::ifstream in(std::string(ZV_FIXTURES_DIR) + "/openai/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> roles(const AnthropicRequest& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(m.role);
  return out;
}

// Needs a request that has tools, since the optional is dereferenced without a check. The order is
// kept, so comparing the result with a list also pins the order in which tools are forwarded.
std::vector<std::string> tool_names(const AnthropicRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : *r.tools) out.push_back(t["name"].get<std::string>());
  return out;
}

// Every block of every message with the given "type".
std::vector<json::Value> blocks_of_type(const AnthropicRequest& r, std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& m : r.messages) {
    // Only the top level of a message's content is searched. An image inside a tool_result's own
    // content would not be found here.
    for (const auto& b : m.content) {
      if (b["type"] == type) out.push_back(b);
    }
  }
  return out;
}

TEST(ClientShapes, CodingCliResponsesRequest) {
  const std::string body = fixture("codex_responses.json");
  // Stops a missing or cut-down fixture from passing: the point of this test is a request of
  // realistic size.
  ASSERT_GT(body.size(), 40000u);
  auto read = openai::parse_openai_responses_request(body);
  ASSERT_TRUE(read) << read.error();
  // Its history holds reasoning items, which are passed over, and nothing the gateway refuses.
  EXPECT_FALSE(openai::responses_refusal(*read)) << json::dump(*openai::responses_refusal(*read));
  // The same bytes are parsed a second time as plain JSON, so that most expectations below compare
  // with what the client sent. The converted request cannot serve for that, and the typed reading
  // is moved away on the next line, which is also why the refusal check comes before it.
  const json::Value raw = json::parse(body).value();
  AnthropicRequest r = openai::openai_responses_to_anthropic_request(std::move(read).value());

  EXPECT_EQ(r.model, "gpt-5.1-codex");
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(*r.tool_choice, "auto");
  EXPECT_FALSE(r.output_config);  // "reasoning" asks for a summary only
  ASSERT_TRUE(r.system);
  // The first input item ends up as the system text and not as a message.
  EXPECT_EQ(*r.system, raw["input"][0]["content"][0]["text"]);

  // The built-in web search has no name and cannot reach the engine; every named tool does, the documentation
  // server's namespace as its two tools.
  EXPECT_EQ(tool_names(r), (std::vector<std::string>{"shell", "apply_patch", "update_plan", "view_image", "list_dir",
                                                     "read_file", "grep_files", "search_docs", "fetch_page"}));
  // The first seven tools keep their index. Entry 7 of the raw list is a namespace with its own
  // "tools", which are laid flat: its entries 0 and 1 land at 7 and 8 of the converted list.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*r.tools)[i]["input_schema"], raw["tools"][i]["parameters"]);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*r.tools)[7 + i]["input_schema"], raw["tools"][7]["tools"][i]["parameters"]);
  }

  // Neighbouring messages of one role stay separate, as the three user messages at the start show.
  // Merging them would shorten this list.
  EXPECT_EQ(roles(r), (std::vector<std::string>{"user", "user", "user", "assistant", "user", "assistant", "user",
                                                "assistant", "assistant", "user", "assistant", "user", "user"}));

  // Every call and every output arrives, ids and arguments intact.
  auto uses = blocks_of_type(r, "tool_use");
  auto results = blocks_of_type(r, "tool_result");
  // Calls and outputs are interleaved in the input, so two cursors walk the two block lists
  // independently, both in input order. Swapping two calls during conversion would therefore fail
  // on the ids.
  std::size_t call = 0;
  std::size_t output = 0;
  for (const auto& item : raw["input"]) {
    if (item["type"] == "function_call") {
      // Has to be a fatal check, because the next line indexes with the same cursor.
      ASSERT_LT(call, uses.size());
      EXPECT_EQ(uses[call]["id"], item["call_id"]);
      EXPECT_EQ(uses[call]["name"], item["name"]);
      // The client sends arguments as a string holding JSON, while the block holds the parsed
      // value. Parsing before comparing makes spacing and key order in that string irrelevant.
      EXPECT_EQ(uses[call]["input"], json::parse(item["arguments"].get<std::string>()).value());
      ++call;
    } else if (item["type"] == "local_shell_call") {
      ASSERT_LT(call, uses.size());
      EXPECT_EQ(uses[call]["name"], "local_shell");
      // This kind of call has no name or argument string of its own to copy: the name is fixed and
      // the "action" object becomes the input as it stands.
      EXPECT_EQ(uses[call]["input"], item["action"]);
      ++call;
    } else if (item["type"] == "function_call_output") {
      ASSERT_LT(output, results.size());
      EXPECT_EQ(results[output]["tool_use_id"], item["call_id"]);
      const auto& content = item["output"];
      // A plain string output passes through as it is. A structured one arrives as its JSON text,
      // so it is dumped before the comparison.
      EXPECT_EQ(results[output]["content"], content.is_string() ? content.get<std::string>() : json::dump(content));
      ++output;
    }
  }
  // Both cursors must end at the list sizes, or the conversion produced blocks that no input item
  // accounts for.
  EXPECT_EQ(call, uses.size());
  EXPECT_EQ(output, results.size());

  auto images = blocks_of_type(r, "image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["source"]["media_type"], "image/png");
}

TEST(ClientShapes, SdkChatCompletionsRequest) {
  const std::string body = fixture("sdk_chat_completions.json");
  auto read = openai::parse_openai_chat_completions_request(body);
  ASSERT_TRUE(read) << read.error();
  const json::Value raw = json::parse(body).value();
  AnthropicRequest r = openai::openai_chat_completions_to_anthropic_request(std::move(read).value());

  EXPECT_EQ(r.model, "qwen3-coder-30b");
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.max_tokens, 8192u);
  EXPECT_EQ(r.temperature, 0.2);
  EXPECT_EQ(json::dump(*r.output_config), R"({"effort":"medium"})");
  ASSERT_TRUE(r.system);
  // System messages at positions 0 and 5 are both lifted out of the conversation and joined by a
  // blank line, in their original order.
  EXPECT_EQ(*r.system, raw["messages"][0]["content"].get<std::string>() + "\n\n" +
                           raw["messages"][5]["content"].get<std::string>());

  ASSERT_TRUE(r.tools);
  ASSERT_EQ(r.tools->size(), raw["tools"].size());
  for (std::size_t i = 0; i < r.tools->size(); ++i) {
    // A function declared without parameters still gets a schema, that of an object with no
    // properties.
    const auto& function = raw["tools"][i]["function"];
    EXPECT_EQ((*r.tools)[i]["name"], function["name"]);
    EXPECT_EQ((*r.tools)[i]["input_schema"], function.contains("parameters")
                                                 ? function["parameters"]
                                                 : json::parse(R"({"type":"object","properties":{}})").value());
  }

  EXPECT_EQ(roles(r), (std::vector<std::string>{"user", "assistant", "user", "user", "assistant", "user"}));
  auto images = blocks_of_type(r, "image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]["source"]["media_type"], "image/jpeg");
  auto uses = blocks_of_type(r, "tool_use");
  ASSERT_EQ(uses.size(), 2u);
  // The raw literal holds two backslashes, which JSON decodes to one, so the expected pattern is
  // render\( after parsing.
  EXPECT_EQ(uses[1]["input"], json::parse(R"({"pattern":"render\\(","path":"web"})").value());
  auto results = blocks_of_type(r, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["content"], raw["messages"][3]["content"]);
  EXPECT_EQ(results[1]["content"], "web/app.js:14: render(view)\nweb/list.js:3: render(rows)");
}

// The converted request reaches the engine body whole: every call and every result, each result after its call.
void expect_engine_body_carries_everything(const AnthropicRequest& r) {
  prompt::EngineBodyParams params;
  params.model = "engine-model";
  params.context_window = 262144;
  params.stream = r.stream;
  auto body = prompt::to_openai_compatible_chat_body(r, params, RequestContext{});
  ASSERT_TRUE(body) << body.error();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(body->notes.empty()) << body->notes.front();

  std::vector<std::string> issued;
  std::vector<std::string> answered;
  for (const auto& m : body->body["messages"]) {
    if (m.contains("tool_calls")) {
      for (const auto& call : m["tool_calls"]) issued.push_back(call["id"].get<std::string>());
    }
    if (m["role"] == "tool") {
      const std::string id = m["tool_call_id"].get<std::string>();
      // Messages are walked in order and an id enters the issued list when its call is met. A
      // result placed before its call therefore fails here even if both are present.
      EXPECT_NE(std::find(issued.begin(), issued.end(), id), issued.end()) << id << " answered before it was issued";
      answered.push_back(id);
    }
  }
  // Counting against the converted request catches a call or result dropped on the way to the
  // engine body, which the order check alone would miss.
  EXPECT_EQ(issued.size(), blocks_of_type(r, "tool_use").size());
  EXPECT_EQ(answered.size(), blocks_of_type(r, "tool_result").size());
  ASSERT_TRUE(r.system);
  const auto& first = body->body["messages"][0];
  EXPECT_EQ(first["role"], "system");
  // Both sides are dumped, so quotes and newlines are escaped alike. Starting at 1 skips the
  // opening quote, and 200 characters are enough to recognise the text while leaving the engine
  // message free to add more after it.
  EXPECT_NE(json::dump(first).find(json::dump(*r.system).substr(1, 200)), std::string::npos);
}

// The ASSERT checks inside the helper return from the helper only, so a failure on the first
// fixture does not keep the second from being tried.
TEST(ClientShapes, BothFixturesReachTheEngineBodyWhole) {
  auto responses = openai::parse_openai_responses_request(fixture("codex_responses.json"));
  ASSERT_TRUE(responses) << responses.error();
  expect_engine_body_carries_everything(openai::openai_responses_to_anthropic_request(std::move(responses).value()));

  auto chat = openai::parse_openai_chat_completions_request(fixture("sdk_chat_completions.json"));
  ASSERT_TRUE(chat) << chat.error();
  expect_engine_body_carries_everything(openai::openai_chat_completions_to_anthropic_request(std::move(chat).value()));
}

}  // namespace
}  // namespace zv
