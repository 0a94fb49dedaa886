/*
 * Checks request reading, where a body becomes an AnthropicRequest, and reply conversion, where a
 * chat-completion reply becomes an Anthropic message. A separate parse of the body text collects
 * tool inputs by tool_use id exactly as they were written, and lookup_raw_tool_input finds them
 * again through a RequestContext. Further tests cover error bodies and the content helpers. J
 * builds the JSON values, nested_lists the deep input, and reply_for supplies the usual converter
 * arguments. No test depends on state left by another.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

// The parse result is unwrapped without a check here, so the text passed in has to be valid JSON.
Value J(std::string_view text) { return json::parse(text).value(); }

// ------------------------------------------------------------------------------------ request reader

TEST(AnthropicRequestReader, MinimalBodyTakesDefaults) {
  auto r = parse_anthropic_request(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->stream);
  // The optionals are joined by their truth values, so a failure says that one of them was set but
  // not which.
  EXPECT_FALSE(r->max_tokens || r->system || r->tools || r->tool_choice || r->thinking || r->output_config ||
               r->temperature);
}

TEST(AnthropicRequestReader, AcceptedValues) {
  auto r = parse_anthropic_request(
      R"({"model":"m","max_tokens":4294967295,"temperature":1,"system":null,"metadata":{"user_id":"{\"a\":1}"},
          "messages":[{"role":"user","content":null,"extra":1},{"role":"Robot","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}],
          "stream":true,"tools":[{"name":"t","defer_loading":true}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // This is the largest value that fits in 32 unsigned bits. The next one, 4294967296, is among
  // the refused bodies.
  EXPECT_EQ(r->max_tokens, 4294967295u);
  // An integer is accepted for temperature, whereas max_tokens refuses a number written with a
  // fraction, even 1024.0.
  EXPECT_EQ(r->temperature, 1.0);
  EXPECT_FALSE(r->system);
  EXPECT_TRUE(r->stream);
  ASSERT_EQ(r->messages.size(), 2u);
  // Null content counts as present, so it satisfies the required field and is kept as null.
  // Leaving the member out is an error.
  EXPECT_TRUE(r->messages[0].content.is_null());
  // The reader doesn't check roles against a list, so later code can receive a role it doesn't
  // know, with its case unchanged.
  EXPECT_EQ(r->messages[1].role, "Robot");
  // Unknown members are skipped on the message itself, like extra above, but inside a content
  // block or a tool they are kept because the whole value is stored.
  EXPECT_EQ(r->messages[1].content[0]["cache_control"], J(R"({"type":"ephemeral"})"));
  EXPECT_EQ((*r->tools)[0]["defer_loading"], true);
}

TEST(AnthropicRequestReader, NullOptionalsAreAbsent) {
  // Null means absent for these members. It does not for stream, which has a default when left out
  // but is refused when null.
  auto r = parse_anthropic_request(R"({"model":"m","messages":[],"max_tokens":null,"temperature":null,"tools":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->max_tokens || r->temperature || r->tools);
}

TEST(AnthropicRequestReader, RefusedBodies) {
  // Pairs a refused body with a fragment of its error, so a case doesn't depend on the full
  // wording or position. Exact messages are compared in ErrorsNameWhereReadingStopped.
  struct Case {
    const char* body;
    const char* error_part;
  };
  // When both required fields are missing, model is the one reported. Duplicates are refused for
  // optional members too. A top-level array is read as a positional form, so a list holding just
  // "m" fails on its element count and not on its type.
  const Case cases[] = {
      {R"({"messages":[]})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m","messages":[],"stream":null})", "expected a boolean"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})", "u32"},
      {R"({"model":"m","messages":[],"max_tokens":-1})", "u32"},
      {R"({"model":"m","messages":[],"max_tokens":1024.0})", "u32"},
      {R"({"model":7,"messages":[]})", "expected a string"},
      {R"({"model":"m","model":"m","messages":[]})", "duplicate field `model`"},
      {R"({"model":"m","messages":[],"temperature":1,"temperature":1})", "duplicate field `temperature`"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "missing field `content`"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "missing field `role`"},
      {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})", "duplicate field `content`"},
      {R"({"model":"m","messages":["hi"]})", "struct AnthropicMessage"},
      {R"({"model":"m","messages":{}})", "sequence"},
      {R"("text")", "struct AnthropicRequest"},
      {R"(["m"])", "struct AnthropicRequest with 10 elements"},
      {R"({"model":"m","messages":[["user"]]})", "struct AnthropicMessage with 2 elements"},
      {R"({"model":"m",)", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_anthropic_request(c.body);
    // Stops the test at the first body that is accepted, because the next check reads an error
    // that such a result doesn't have.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
  }
}

TEST(AnthropicRequestReader, ErrorsNameWhereReadingStopped) {
  // Columns count from 1 and the position is where the reader was when it gave up. In the first
  // body the 7 is the tenth character. A missing field is reported at the closing brace of its
  // object, and a duplicate just after the repeated name, at the colon in column 9.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":7,"messages":[]})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {"{\n  \"model\": \"m\"\n}", "missing field `messages` at line 3 column 1"},
      {"{\"model\":\"m\",\n \"model\":\"m\",\"messages\":[]}", "duplicate field `model` at line 2 column 9"},
      {"{\"model\":\"m\",\"messages\":[\n{\"role\":\"user\"}]}", "missing field `content` at line 2 column 15"},
  };
  for (const auto& [body, error] : cases) {
    auto r = parse_anthropic_request(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

TEST(AnthropicRequestReader, RepeatedUnknownMembersAreSkipped) {
  // Duplicates are an error only for members the reader knows. Here metadata and x appear twice,
  // at the top level and in a message, and both are passed over.
  auto r = parse_anthropic_request(
      R"({"model":"m","metadata":1,"metadata":2,"messages":[{"role":"u","x":1,"x":2,"content":"c"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->messages[0].content, "c");
}

TEST(AnthropicRequestReader, ArrayForm) {
  // Members are taken by position, starting with model, max_tokens and messages, and each message
  // may be a list of role and content. Trailing elements can be left out and keep their defaults.
  auto r = parse_anthropic_request(R"(["m", 10, [["user", "hi"]]])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->max_tokens, 10u);
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].content, "hi");
  EXPECT_FALSE(r->stream);
}

// Depth 2 gives [[]], so the result is valid JSON of twice that many characters, with nothing
// inside the innermost list.
std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AnthropicRequestReader, DeeplyNestedValues) {
  // Members the request does not read are skipped whatever they hold; the values it keeps may not nest deeper
  // than the JSON layer allows.
  const std::string deep = nested_lists(200);
  // The accepted bodies hide the deep value in members that aren't read, metadata and extra. The
  // refused ones put it in content or system, once each in the object form and in the array form,
  // where system is the fourth element.
  const std::pair<std::string, bool> cases[] = {
      {R"({"model":"m","metadata":)" + deep + R"(,"messages":[{"role":"user","content":"hi"}]})", true},
      {R"({"model":"m","messages":[{"role":"user","extra":)" + deep + R"(,"content":"hi"}]})", true},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_use","id":"t","input":)" + deep + "}]}]}",
       false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"system":)" + deep + "}", false},
      {R"({"model":"m","messages":[["user",)" + deep + "]]}", false},
      {R"(["m",null,[{"role":"user","content":"hi"}],)" + deep + "]", false},
  };
  for (const auto& [body, accepted] : cases) {
    auto r = parse_anthropic_request(body);
    // Just the start of the body is printed, since each one carries 400 brackets. The error is
    // read only on the failing branch.
    ASSERT_EQ(r.ok(), accepted) << body.substr(0, 80) << (r.ok() ? "" : " -> " + r.error());
    if (accepted) {
      EXPECT_EQ(r->messages.at(0).content, "hi");
    } else {
      // The refusal has to come from the depth limit; a body turned down for another reason would
      // not prove the rule.
      EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
    }
  }
}

TEST(AnthropicMessageForms, ValueAndByteForms) {
  std::vector<AnthropicMessage> messages = {{"user", "hi"}, {"assistant", J(R"([{"type":"text","text":"x"}])")}};
  // The byte form writes role before content, while the value form below dumps its keys sorted,
  // with content first. Keys inside a content block come out sorted in the byte form too, so text
  // precedes type.
  EXPECT_EQ(messages_to_bytes({messages[0]}), R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(messages_to_bytes(messages),
            R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"text":"x","type":"text"}]}])");
  EXPECT_EQ(json::dump(message_to_value(messages[0])), R"({"content":"hi","role":"user"})");
}

TEST(AnthropicMessageForms, ReadFromAValue) {
  // A single message follows the same rules as one inside a body: unknown members are skipped and
  // null content is present.
  auto ok = read_anthropic_message(J(R"({"role":"u","content":null,"name":"x"})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->content.is_null());
  auto missing = read_anthropic_message(J(R"({"content":1})"));
  ASSERT_FALSE(missing.ok());
  // The expected text has 20 characters but 21 are taken, so this passes only if nothing follows
  // it. Errors from a body, by contrast, end with a line and column.
  EXPECT_EQ(missing.error().substr(0, 21), "missing field `role`");
}

// ------------------------------------------------------------------------------------ raw tool inputs

TEST(ShadowParse, CollectsRawInputsAsWritten) {
  // Inputs are kept as source text, so spacing, key order and a number such as 1.50 survive, which
  // a parse followed by a dump would not promise.
  auto map = shadow_parse_raw_tool_use_inputs(R"({"model":"m","messages":[
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a","input":{"b":1,"a":2}}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"t2","input":{"path": "x",  "n": 1.50}},
                                   {"type":"tool_use","name":"no id","input":{}},
                                   {"type":"tool_use","id":"t3"},
                                   {"type":"text","id":"t4","input":{}}]},
    {"role":"user","content":"plain"},
    {"role":"user","content":null},
    {"role":"assistant","content":[{"type":"tool_use","id":"bad","input":{}},{"type":"tool_use","id":7,"input":{}}]},
    {"role":"assistant","content":[{"type":"tool_use","id":"t1","input":{"z" :  "later"}}]}
  ]})");
  ASSERT_TRUE(map.ok()) << map.error();
  // Only t1 and t2 remain. The block without an id, t3 without an input and the text block t4 add
  // nothing, and messages whose content is a string or null are passed over without an error.
  EXPECT_EQ(map->size(), 2u);
  // The id t1 occurs in two messages, and the later input replaces the earlier one.
  EXPECT_EQ(map->at("t1"), R"({"z" :  "later"})");
  EXPECT_EQ(map->at("t2"), R"({"path": "x",  "n": 1.50})");
  EXPECT_FALSE(map->contains("bad"));  // its message also held an id that is not text
}

TEST(ShadowParse, ScalarAndEscapedInputs) {
  // An input need not be an object. The escape in the string and the exponent in 1e2 stay as
  // typed, quotes included, while a null input is treated as if there were none.
  auto map = shadow_parse_raw_tool_use_inputs(
      R"({"messages":[{"content":[{"type":"tool_use","id":"s","input":"caf\u00e9 \"q\""},{"type":"tool_use","id":"n","input":1e2},{"type":"tool_use","id":"z","input":null}]}]})");
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(map->at("s"), R"("caf\u00e9 \"q\"")");
  EXPECT_EQ(map->at("n"), "1e2");
  EXPECT_FALSE(map->contains("z"));
}

TEST(ShadowParse, FailuresOfTheWholeBody) {
  // The array form that the request reader takes is refused here, so a body can be read as a
  // request and still give no raw inputs.
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"(["m", 1, []])").ok());
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"({"messages":[],"messages":[]})").ok());
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"({"messages":5})").ok());
  // A body without messages is no failure for this parse, although the request reader would refuse
  // it. It just yields an empty map.
  auto ok = shadow_parse_raw_tool_use_inputs(R"({"model":"m"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

TEST(ShadowParse, DeeplyNestedValues) {
  const std::string deep = nested_lists(200);
  // Deep values do no harm where they are skipped, both at the top level and right beside the
  // input inside a tool_use block.
  auto map = shadow_parse_raw_tool_use_inputs(R"({"metadata":)" + deep +
                                              R"(,"messages":[{"content":[{"type":"tool_use","id":"t","x":)" + deep +
                                              R"(,"input":{"b":1,"a":2}}]}]})");
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(map->at("t"), R"({"b":1,"a":2})");

  auto refused = shadow_parse_raw_tool_use_inputs(R"({"messages":{"x":)" + deep + "}}");
  ASSERT_FALSE(refused.ok());
  // The wrong type is noticed before anything inside the map is read, so the error names the type
  // and not the recursion limit, even with 200 levels below it.
  EXPECT_EQ(refused.error(), "invalid type: map, expected a sequence");
}

TEST(RequestContext, LookupOnlyWithAStore) {
  // A context made without a store answers every lookup with no value, so callers can look up an
  // id without first testing for a store.
  RequestContext none;
  EXPECT_FALSE(lookup_raw_tool_input(none, "t1"));
  RequestContext with{std::make_shared<RawToolInputs>(RawToolInputs{{"t1", "{ }"}})};
  // The inner space comes back too, which shows that the lookup returns the stored text and
  // doesn't write it anew.
  EXPECT_EQ(lookup_raw_tool_input(with, "t1"), "{ }");
  EXPECT_FALSE(lookup_raw_tool_input(with, "t2"));
}

// ------------------------------------------------------------------------------------ error bodies

TEST(ErrorBodies, ExactBytes) {
  // Comparing dumped text rather than values also fixes the key order, and shows that code and
  // param are written as null instead of being left out.
  EXPECT_EQ(json::dump(error_body(ApiErrorKind::InvalidRequestError, "abc")),
            R"({"error":{"message":"Zorvane: abc","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(json::dump(error_body_openai(ApiErrorKind::AuthenticationError, "abc")),
            R"({"error":{"code":null,"message":"Zorvane: abc","param":null,"type":"authentication_error"}})");
  EXPECT_EQ(
      json::dump(error_body(ApiErrorKind::ApiError, "Zorvane: \"x\"\\\nü")),
      "{\"error\":{\"message\":\"Zorvane: Zorvane: \\\"x\\\"\\\\\\nü\",\"type\":\"api_error\"},\"type\":\"error\"}");
  // An empty message still gets the prefix, with its trailing space.
  EXPECT_EQ(error_body(ApiErrorKind::ApiError, "")["error"]["message"], "Zorvane: ");
}

TEST(ErrorBodies, KindNames) {
  const std::pair<ApiErrorKind, const char*> cases[] = {
      {ApiErrorKind::ApiError, "api_error"},
      {ApiErrorKind::ContextOverflowError, "context_overflow_error"},
      {ApiErrorKind::DispatchRateLimitedError, "dispatch_rate_limited_error"},
      {ApiErrorKind::GatewayPausedError, "gateway_paused_error"},
      {ApiErrorKind::NotFoundError, "not_found_error"},
      {ApiErrorKind::RateLimitError, "rate_limit_error"},
      {ApiErrorKind::SustainedDispatchLimitedError, "sustained_dispatch_limited_error"},
      {ApiErrorKind::ModelBusyError, "model_busy_error"},
      {ApiErrorKind::Vadud1ConfirmationRequired, "vadud1_confirmation_required"},
      {ApiErrorKind::Vadud1ForeignModelResident, "vadud1_foreign_model_resident"},
      {ApiErrorKind::Vadud1SwitchInProgress, "vadud1_switch_in_progress"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(api_error_kind_name(kind), name);
  EXPECT_EQ(static_cast<int>(ApiErrorKind::RateLimitError), 8);
}

TEST(ErrorBodies, FormFollowsTheRoute) {
  // The query string plays no part in the choice, so /v1/responses?x=1 gets the same form as
  // /v1/responses. The path itself must match in full: /v1/chat/completions/x falls back to the
  // form with a top-level type.
  const std::pair<const char*, bool> cases[] = {
      {"/v1/chat/completions", true}, {"/v1/responses", true},           {"/v1/models", true},
      {"/v1/messages", false},        {"/v1/messages?beta=true", false}, {"/api/status", false},
      {"/v1/responses?x=1", true},    {"/v1/chat/completions/x", false},
  };
  for (const auto& [path, openai] : cases) {
    Value body = error_body_for_route(path, ApiErrorKind::ApiError, "engine reply was not JSON");
    EXPECT_EQ(body.contains("param"), false);
    EXPECT_EQ(body["error"].contains("param"), openai) << path;
    EXPECT_EQ(body.contains("type"), !openai) << path;
  }
}

// ------------------------------------------------------------------------------------ content helpers

TEST(ContentHelpers, SystemText) {
  // In the third case only A survives: the missing type is tolerated, but the numeric text and the
  // image contribute nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("S")", "S"},
      {R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])", "A\nB"},
      {R"([{"text":"A"},{"type":"text","text":5},{"type":"image"}])", "A"},
      {R"("")", std::nullopt},
      {R"([])", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& [system, expected] : cases) EXPECT_EQ(system_text(J(system)), expected) << system;
  EXPECT_EQ(system_text(std::nullopt), std::nullopt);
}

TEST(ContentHelpers, ExtractContent) {
  // The top-level texts a and b are joined across the blocks between them. From the tool result
  // only the image D2 is taken.
  auto e = extract_content(J(R"([{"type":"text","text":"a"},{"type":"image","source":{"data":"D1"}},
      {"type":"tool_result","content":[{"type":"text","text":"hidden"},{"type":"image","source":{"data":"D2"}}]},
      {"type":"text","text":"b"}])"));
  EXPECT_EQ(e.text, "a\nb");
  EXPECT_EQ(e.images, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(extract_content(J("null")).text, "");
  EXPECT_EQ(extract_content(J(R"("s")")).text, "s");
  // An object is neither text nor a list of blocks, so its JSON dump becomes the text, with the
  // keys sorted.
  EXPECT_EQ(extract_content(J(R"({"b":1,"a":true})")).text, R"({"a":true,"b":1})");
}

TEST(ContentHelpers, ContentValueToText) {
  // Strings lose their quotes and numbers keep their form. Null, lists and booleans give empty
  // text, as does a null pointer.
  const std::pair<const char*, const char*> cases[] = {{R"("x")", "x"}, {"42", "42"}, {"1.5", "1.5"},
                                                       {"null", ""},    {"[1]", ""},  {"true", ""}};
  for (const auto& [value, text] : cases) {
    Value v = J(value);
    EXPECT_EQ(cf_content_value_to_text(&v), text) << value;
  }
  EXPECT_EQ(cf_content_value_to_text(nullptr), "");
}

TEST(ContentHelpers, StripImages) {
  AnthropicRequest r;
  // Images sit at two levels here, directly in the message and inside a tool result, and both must
  // go while the text around them stays.
  r.messages = {{"user", J(R"([{"type":"image"},{"type":"text","text":"t"},
                              {"type":"tool_result","content":[{"type":"image"},{"type":"text","text":"r"}]}])")},
                {"user", J(R"([{"type":"image"}])")},
                {"user", J(R"("plain")")}};
  strip_images(r);
  EXPECT_EQ(r.messages[0].content,
            J(R"([{"type":"text","text":"t"},{"type":"tool_result","content":[{"type":"text","text":"r"}]}])"));
  EXPECT_EQ(r.messages[1].content, J("[]"));
  EXPECT_EQ(r.messages[2].content, "plain");
}

TEST(ContentHelpers, DeclaredToolNames) {
  AnthropicRequest r;
  EXPECT_TRUE(declared_tool_names(r).empty());
  r.tools = J(R"([{"name":"Read"},{"description":"no name"},{"name":5},{"name":""},"x"])");
  EXPECT_EQ(declared_tool_names(r), (std::vector<std::string>{"Read", ""}));
  // Tools given as a single object rather than a list declare nothing, even though the object has
  // a valid name.
  r.tools = J(R"({"name":"Read"})");
  EXPECT_TRUE(declared_tool_names(r).empty());
}

TEST(ContentHelpers, NewIdsAreVersion4) {
  std::string id = new_prefixed_id("msg_");
  // In a version 4 UUID the third group starts with 4 and the fourth with 8, 9, a or b; the other
  // digits are free.
  EXPECT_TRUE(
      std::regex_match(id, std::regex("msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(id, new_prefixed_id("msg_"));
}

// ------------------------------------------------------------------------------------ non-streamed reply

Value reply_for(const char* engine_reply, std::vector<std::string> tools = {}) {
  // The two zeros are the input and output token counts used when the reply has no usable ones.
  // UsageCounts calls the converter directly to set them.
  return from_openai_compatible_chat_response("m", J(engine_reply), tools, 0, 0);
}

TEST(AnthropicReply, PlainAnswer) {
  Value r = reply_for(
      R"({"choices":[{"message":{"content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2}})");
  EXPECT_EQ(r["content"], J(R"([{"text":"Hello","type":"text"}])"));
  EXPECT_EQ(r["stop_reason"], "end_turn");
  // Only the two basic counts appear. Cache and reasoning counts are added when the reply has
  // something to fill them with.
  EXPECT_EQ(r["usage"], J(R"({"input_tokens":10,"output_tokens":2})"));
  EXPECT_EQ(r["model"], "m");
  EXPECT_EQ(r["role"], "assistant");
  EXPECT_EQ(r["type"], "message");
  EXPECT_TRUE(r["stop_sequence"].is_null());
  EXPECT_EQ(r["id"].get<std::string>().substr(0, 4), "msg_");
  // The prefix takes 4 characters and the UUID 36.
  EXPECT_EQ(r["id"].get<std::string>().size(), 40u);
}

TEST(AnthropicReply, ContentAndStopReasons) {
  struct Case {
    const char* reply;
    // Names of the declared tools. Answer text that is a JSON call becomes a tool_use block if its
    // name is listed: the call to Read is converted when Read is declared and stays plain text
    // when only Write is.
    std::vector<std::string> tools;
    const char* content;  // with tool_use ids left out
    // A tool call outranks the engine's finish_reason: length gives max_tokens for plain text, but
    // tool_use once a call is present.
    const char* stop_reason;
  };
  // Think tags are split off only when reasoning_content is empty; with r there, they stay in the
  // text. An unclosed tool_call tag swallows the rest of the answer. Arguments that don't parse
  // become an empty object, while [1,2] is kept although it isn't an object. A reply with nothing
  // to show still yields one empty text block, but reasoning alone yields just the thinking block.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})",
       {},
       R"([{"text":"cut","type":"text"}])",
       "max_tokens"},
      {R"({"choices":[{"message":{"content":"x","tool_calls":[{"id":"c1","function":{"name":"Read","arguments":"{\"p\":1}"}}]},"finish_reason":"length"}]})",
       {},
       R"([{"text":"x","type":"text"},{"id":"c1","input":{"p":1},"name":"Read","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"","reasoning_content":"","tool_calls":[]}}]})",
       {},
       R"([{"text":"","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<think>plan</think>\n\nAnswer","reasoning_content":""}}]})",
       {},
       R"([{"thinking":"plan","type":"thinking"},{"text":"Answer","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<think>x</think>y","reasoning_content":"r"}}]})",
       {},
       R"([{"thinking":"r","type":"thinking"},{"text":"<think>x</think>y","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}"}}]})",
       {"Read"},
       R"([{"input":{"path":"a"},"name":"Read","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}"}}]})",
       {"Write"},
       R"([{"text":"{\"name\":\"Read\",\"arguments\":{\"path\":\"a\"}}","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":{"name":"Any","arguments":"{}"}}}]})",
       {},
       R"([{"input":{},"name":"Any","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[{"message":{"content":"<tool_call>{\"a\":1}</tool_call>\nDone."}}]})",
       {},
       R"([{"text":"Done.","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"<tool_call>{\"a\":1}"}}]})",
       {},
       R"([{"text":"","type":"text"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"content":"","reasoning_content":"deep"}}]})",
       {},
       R"([{"thinking":"deep","type":"thinking"}])",
       "end_turn"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"not json"}},{"id":"","function":{"arguments":"[1,2]"}},{"id":"k","function":{"name":"g","arguments":{}}}]}}]})",
       {},
       R"([{"input":{},"name":"f","type":"tool_use"},{"id":"","input":[1,2],"name":"","type":"tool_use"},{"id":"k","input":{},"name":"g","type":"tool_use"}])",
       "tool_use"},
      {R"({"choices":[]})", {}, R"([{"text":"","type":"text"}])", "end_turn"},
      {R"({"choices":[{"finish_reason":"length"}]})", {}, R"([{"text":"","type":"text"}])", "max_tokens"},
      {R"([1,2])", {}, R"([{"text":"","type":"text"}])", "end_turn"},
  };
  for (const auto& c : cases) {
    Value r = reply_for(c.reply, c.tools);
    Value content = r["content"];
    for (auto& block : content) {
      // An id made by the converter differs on each run, so its length is checked, 6 characters of
      // prefix plus 36, and it is removed before comparing. Ids from the engine stay in, even the
      // empty one, so only a missing id is replaced.
      if (block["type"] == "tool_use" && block["id"].get<std::string>().starts_with("toolu_")) {
        EXPECT_EQ(block["id"].get<std::string>().size(), 42u);
        block.erase("id");
      }
    }
    EXPECT_EQ(content, J(c.content)) << c.reply;
    EXPECT_EQ(r["stop_reason"], c.stop_reason) << c.reply;
  }
}

TEST(AnthropicReply, UsageCounts) {
  struct Case {
    const char* reply;
    const char* usage;
  };
  // A count is used only if it is a non-negative integer, so 10.0, -1 and the string "10" fall
  // back to 7 or 9. A cached count of 0 is still reported. When an answer has both reasoning and
  // text, the output count is divided by their lengths: 30 and 10 characters share 8 tokens as 6
  // and 2.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10.0,"completion_tokens":-1}})", R"({"input_tokens":7,"output_tokens":9})"},
      {R"({"usage":{"prompt_tokens":"10","completion_tokens":3,"prompt_tokens_details":{"cached_tokens":0}}})",
       R"({"cache_read_input_tokens":0,"input_tokens":7,"output_tokens":3})"},
      {R"({"choices":[{"message":{"content":"0123456789","reasoning_content":"012345678901234567890123456789"}}],"usage":{"prompt_tokens":1,"completion_tokens":8}})",
       R"({"answer_output_tokens":2,"input_tokens":1,"output_tokens":8,"reasoning_output_tokens":6})"},
      {R"({"choices":[{"message":{"content":"ü","reasoning_content":"üüü"}}],"usage":{"completion_tokens":4}})",
       R"({"answer_output_tokens":1,"input_tokens":7,"output_tokens":4,"reasoning_output_tokens":3})"},
  };
  for (const auto& c : cases) {
    // The fallbacks differ from each other and from the counts in the replies, so a swapped or
    // wrongly used one shows up.
    Value r = from_openai_compatible_chat_response("m", J(c.reply), {}, 7, 9);
    EXPECT_EQ(r["usage"], J(c.usage)) << c.reply;
  }
}

}  // namespace
}  // namespace zv
