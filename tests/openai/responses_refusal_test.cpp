// Which Responses requests are refused for what they refer to or hold, and in whose words.
#include "openai/responses_refusal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "openai/openai_responses.hpp"

namespace zv {
namespace {

std::string stored(std::string_view kept, std::string_view held, std::string_view use, std::string_view instead) {
  return "Zorvane: This gateway keeps no " + std::string(kept) + ", so it holds no " + std::string(held) + " to " +
         std::string(use) + ". Send the whole conversation in `input` in every request, and " + std::string(instead) +
         ".";
}
std::string unserved(std::string_view param, std::string_view what) {
  return "Zorvane: This gateway cannot use `" + std::string(param) + "`, " + std::string(what) +
         ". It reads messages (with `role` and `content`), `function_call` items (with `call_id`, `name` and "
         "`arguments` as strings), `function_call_output` items (with `call_id` as a string, and `output`) and "
         "`local_shell_call` items (with `call_id` as a string, and `action`), and passes over `reasoning` items.";
}

const std::string kResponse =
    stored("earlier responses", "response 'resp_1'", "continue from", "leave out `previous_response_id`");
const std::string kConversation =
    stored("conversations", "conversation 'conv_1'", "continue from", "leave out `conversation`");
const std::string kPrompt = stored("prompts", "prompt 'pmpt_1'", "start from", "leave out `prompt`");
std::string referenced(std::string_view held) {
  return stored("earlier items", held, "look up", "write out each item rather than refer to it");
}

// An earlier turn as codex sends it back: its reasoning, the assistant's empty text before its calls, a call of a
// namespace's tool and its output, among developer and user messages of input_text parts; and messages that hold
// nothing.
const std::string kCodexHistory =
    R"([{"type":"message","role":"developer","content":[{"type":"input_text","text":"be careful"}]},)"
    R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context/>"}]},)"
    R"({"type":"message","role":"user","content":[{"type":"input_text","text":"list the files"}]},)"
    R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"look"}],"content":null,)"
    R"("encrypted_content":"gAAA"},{"type":"reasoning","summary":[]},)"
    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"","annotations":[]}]},)"
    R"({"type":"function_call","call_id":"c1","name":"spawn_agent","namespace":"multi_agent_v1","arguments":"{}"},)"
    R"({"type":"function_call_output","call_id":"c1","output":"ok"},)"
    R"({"type":"local_shell_call","call_id":"c2","action":{"type":"exec","command":["ls"]}},)"
    R"({"type":"function_call_output","call_id":"c2","output":"a b"},)"
    R"({"role":"assistant","content":null},{"type":"message","role":"system"},)"
    R"({"type":"message","role":"user","content":"and now?"}])";

struct Case {
  std::string members;  // beside the model and input
  std::string input;
  std::string param;    // empty: served
  std::string message;  // the whole message of the refusal
};

TEST(ResponsesRefusal, NamesTheFirstReferenceOrUnservedItem) {
  const std::string hi = R"("and the weather there?")";
  const std::string user = R"({"role":"user","content":"hi"})";
  const Case cases[] = {
      // Served: nothing stored named, every item read or passed over by design.
      {"", hi, "", ""},
      {R"("previous_response_id":null,"conversation":null,"prompt":null,"store":false)", hi, "", ""},
      {R"("store":false,"include":["reasoning.encrypted_content"])", kCodexHistory, "", ""},
      // Stored state named by a member, by the id it gives if any.
      {R"("previous_response_id":"resp_1")", hi, "previous_response_id", kResponse},
      {R"("conversation":{"id":"conv_1"})", hi, "conversation", kConversation},
      {R"("prompt":{"id":"pmpt_1","version":"2","variables":{"city":"Lyon"}})", hi, "prompt", kPrompt},
      {R"("prompt":"pmpt_1")", hi, "prompt", kPrompt},
      {R"("prompt":{})", hi, "prompt", stored("prompts", "prompt", "start from", "leave out `prompt`")},
      // Or by an item of the input.
      {"", "[" + user + R"(,{"type":"item_reference","id":"msg_1"},)" + user + "]", "input[1]",
       referenced("item 'msg_1'")},
      {"", R"([{"type":"item_reference","id":7}])", "input[0]", referenced("item")},
      // Items of kinds the conversion would drop with what they hold, by their type; a known type whose members
      // do not fit is one of them.
      {"", "[" + user + R"(,{"type":"web_search_call","id":"ws_1","status":"completed","action":{}}])", "input[1]",
       unserved("input[1]", "an item of type 'web_search_call'")},
      {"",
       R"([{"type":"custom_tool_call","call_id":"c","name":"apply_patch","input":"*** Begin Patch"},)"
       R"({"type":"custom_tool_call_output","call_id":"c","output":"done"}])",
       "input[0]", unserved("input[0]", "an item of type 'custom_tool_call'")},
      {"",
       R"([{"type":"local_shell_call","call_id":"s","action":{}},{"type":"local_shell_call_output","id":"s",)"
       R"("output":"a"}])",
       "input[1]", unserved("input[1]", "an item of type 'local_shell_call_output'")},
      {"", R"([{"type":"function_call","call_id":"c","name":"f","arguments":{"a":1}}])", "input[0]",
       unserved("input[0]", "an item of type 'function_call'")},
      {"", R"([{"type":"function_call_output","call_id":5,"output":"o"}])", "input[0]",
       unserved("input[0]", "an item of type 'function_call_output'")},
      {"", R"([{"type":"item_reference","role":"assistant","id":"x"}])", "input[0]", referenced("item 'x'")},
      {"", R"([{"type":")" + std::string(100, 'k') + R"("}])", "input[0]",
       unserved("input[0]", "an item of type '" + std::string(64, 'k') + "…' (100 characters)")},
      // One refusal, for the first found: the members in their order, then the items in theirs.
      {R"("prompt":{"id":"pmpt_1"},"conversation":"conv_1","previous_response_id":"resp_1")", hi,
       "previous_response_id", kResponse},
      {R"("prompt":{"id":"pmpt_1"},"conversation":"conv_1")", hi, "conversation", kConversation},
      {R"("prompt":{"id":"pmpt_1"})", R"([{"type":"item_reference","id":"msg_1"}])", "prompt", kPrompt},
      {"", R"([{"type":"reasoning","summary":[]},{"type":"mcp_call","id":"m"},{"type":"item_reference","id":"i"}])",
       "input[1]", unserved("input[1]", "an item of type 'mcp_call'")},
  };
  for (const Case& c : cases) {
    const std::string body =
        R"({"model":"m",)" + c.members + (c.members.empty() ? "" : ",") + R"("input":)" + c.input + "}";
    SCOPED_TRACE(body);
    auto request = openai::parse_openai_responses_request(body);
    ASSERT_TRUE(request) << request.error();
    const std::optional<json::Value> refusal = openai::responses_refusal(*request);
    if (c.param.empty()) {
      EXPECT_FALSE(refusal) << json::dump(*refusal);
      continue;
    }
    json::Value expected{
        {"error", {{"code", nullptr}, {"message", c.message}, {"param", c.param}, {"type", "invalid_request_error"}}}};
    EXPECT_EQ(refusal.value_or(nullptr), expected);
  }
}

}  // namespace
}  // namespace zv
