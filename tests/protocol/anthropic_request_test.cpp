/*
 * Pins what the Anthropic request readers accept, what they keep and the exact words and position
 * with which they refuse a body. One group of tests drives parse_anthropic_request, which returns
 * the request alone. Another drives parse_anthropic_body, which returns the same request together
 * with the raw text of the tool inputs and the thread. Refusals carry a path to the faulty member
 * and a line and column, so changing where reading stops changes these expectations. Bodies come
 * in object form and in array form, where members are known by position.
 */
#include "protocol/anthropic_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

using testing::J;
using testing::nested_lists;

TEST(AnthropicRequestReader, MinimalBodyTakesDefaults) {
  auto r = parse_anthropic_request(R"({"model":"m","messages":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_TRUE(r->messages.empty());
  EXPECT_FALSE(r->stream);
  // The optional fields must be absent and not merely empty, since absence is how later code tells
  // that the client said nothing.
  EXPECT_FALSE(r->max_tokens || r->system || r->tools || r->tool_choice || r->thinking || r->output_config ||
               r->temperature);
}

// Values at the edge of what is taken: 4294967295 is the largest 32-bit unsigned number, an
// integer temperature is read as a floating-point one, and a role outside the usual two passes
// unchanged.
TEST(AnthropicRequestReader, AcceptedValues) {
  auto r = parse_anthropic_request(
      R"({"model":"m","max_tokens":4294967295,"temperature":1,"system":null,"metadata":{"user_id":"{\"a\":1}"},
          "messages":[{"role":"assistant","content":null,"extra":1},{"role":"Robot","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]}],
          "stream":true,"tools":[{"name":"t","defer_loading":true}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->max_tokens, 4294967295u);
  EXPECT_EQ(r->temperature, 1.0);
  EXPECT_FALSE(r->system);
  EXPECT_TRUE(r->stream);
  ASSERT_EQ(r->messages.size(), 2u);
  // A null content is kept as a null value, unlike a null "system", which counts as absent.
  EXPECT_TRUE(r->messages[0].content.is_null());
  EXPECT_EQ(r->messages[1].role, "Robot");
  // Members the reader has no field for survive inside content blocks and tools, because those are
  // kept as JSON values.
  EXPECT_EQ(r->messages[1].content[0]["cache_control"], J(R"({"type":"ephemeral"})"));
  EXPECT_EQ((*r->tools)[0]["defer_loading"], true);
}

TEST(AnthropicRequestReader, NullOptionalsAreAbsent) {
  auto r = parse_anthropic_request(
      R"({"model":"m","messages":[],"max_tokens":null,"temperature":null,"tools":null,"tool_choice":null,)"
      R"("stop_sequences":null,"top_p":null,"metadata":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Null and absent mean the same for these fields. That does not hold for "stream", whose null is
  // refused in the table of refused bodies.
  EXPECT_FALSE(r->max_tokens || r->temperature || r->tools || r->tool_choice);
}

TEST(AnthropicRequestReader, RefusedBodies) {
  struct Case {
    const char* body;
    // Looked for anywhere in the error. The empty string is found in any text, so the truncated
    // body at the end is checked for refusal only.
    const char* error_part;
  };
  // With both required fields missing, the model is the one reported. 4294967296 is one more than
  // fits 32 bits, and 1024.0 is refused although it is whole, because it is written as a float. A
  // repeated field is refused even when both values agree.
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
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
  }
}

TEST(AnthropicRequestReader, ErrorsNameWhereReadingStopped) {
  // Columns count from 1. A wrong value is reported at the value, so the 7 after the nine
  // characters {"model": is column 10. A missing field is reported at the closing brace of its
  // object, and a repeated one at the colon after the second key.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":7,"messages":[]})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {"{\n  \"model\": \"m\"\n}", "missing field `messages` at line 3 column 1"},
      {"{\"model\":\"m\",\n \"model\":\"m\",\"messages\":[]}", "duplicate field `model` at line 2 column 9"},
      {"{\"model\":\"m\",\"messages\":[\n{\"role\":\"user\"}]}",
       "`messages[0]`: missing field `content` at line 2 column 15"},
      // A repeated field is read where it first stands, from its own text, and refused where it repeats.
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"messages":[{"x":1}]})",
       "duplicate field `messages` at line 1 column 68"},
      {R"({"model":"m","messages":[{"x":1}],"messages":[{"role":"user","content":"hi"}]})",
       "missing field `role` at line 1 column 32"},
      {R"({"model":"m","messages":[{"role":5,"role":"user","content":"c"}]})",
       "`messages[0].role`: invalid type: integer `5`, expected a string at line 1 column 34"},
  };
  for (const auto& [body, error] : cases) {
    auto r = parse_anthropic_request(body);
    ASSERT_FALSE(r.ok());
    // Compared in full, unlike the tables that look for a part or a beginning, so path, wording
    // and position are all fixed here.
    EXPECT_EQ(r.error(), error);
  }
}

// A text block whose text is not a string, or a block that is no object, would reach the engine as nothing: the
// user's turn gone without a word. Wherever a text block can sit it is refused by its field's name instead.
TEST(AnthropicRequestReader, WrongTypedTextIsRefusedByName) {
  // Paths use a dot for a member and brackets for an index, and go on into a tool_result's own
  // content. A message given as an array has no member names, so its content shows up as [1]. A
  // lone block object is refused too: a content has to be a string or a list, even if the object
  // would be a valid block.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
       R"({"role":"user","content":[{"type":"text","text":5}]}]})",
       "`messages[2].content[0].text`: invalid type: integer `5`, expected a string at line 1 column 140"},
      {R"({"model":"m","messages":[{"role":"user","content":["hi"]}]})",
       "`messages[0].content[0]`: invalid type: string \"hi\", expected a content block at line 1 column 56"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","input":{}},"x"]}]})",
       "`messages[0].content[1]`: invalid type: string \"x\", expected a content block"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},null]}]})",
       "`messages[0].content[1]`: invalid type: null, expected a content block"},
      {R"({"model":"m","messages":[{"role":"user","content":[["text","hi"]]}]})",
       "`messages[0].content[0]`: invalid type: sequence, expected a content block"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "`messages[0].content[0]`: missing field `text` at line 1 column 66"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":null}]}]})",
       "`messages[0].content[0].text`: invalid type: null, expected a string"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t",)"
       R"("content":[{"type":"text","text":"ok"},{"type":"text","text":{"a":1}}]}]}]})",
       "`messages[0].content[0].content[1].text`: invalid type: map, expected a string"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[7]}]}]})",
       "`messages[0].content[0].content[0]`: invalid type: integer `7`, expected a content block"},
      {R"({"model":"m","system":[{"type":"text","text":"a"},{"type":"text","text":false}],"messages":[]})",
       "`system[1].text`: invalid type: boolean `false`, expected a string"},
      {R"({"model":"m","messages":[],"system":["be brief"]})",
       "`system[0]`: invalid type: string \"be brief\", expected a content block"},
      {R"({"model":"m","messages":[["user",[{"type":"text","text":5}]]]})",
       "`messages[0][1][0].text`: invalid type: integer `5`, expected a string"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})",
       "`messages[0].content`: invalid type: integer `5`, expected a string or an array of content blocks"},
      {R"({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"hi"}}]})",
       "`messages[0].content`: invalid type: map, expected a string or an array of content blocks"},
      {R"({"model":"m","messages":[],"system":{"type":"text","text":"be brief"}})",
       "`system`: invalid type: map, expected a string or an array of content blocks"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":7}]}]})",
       "`messages[0].content[0].content`: invalid type: integer `7`, expected a string or an array of content blocks"},
  };
  for (const auto& [body, error] : cases) {
    auto r = parse_anthropic_body(body);
    // An accepted body is recorded and skipped instead of ending the test, so one run shows each
    // body that slipped through. The check below needs an error to read.
    if (r.ok()) {
      ADD_FAILURE() << "accepted: " << body;
      continue;
    }
    // Only the beginning is compared, so entries may leave out the position.
    EXPECT_TRUE(r.error().starts_with(error)) << body << " -> " << r.error();
  }
}

// Blocks of kinds the reader does not know, and content the engine conversion forwards as it is, pass unchanged.
TEST(AnthropicRequestReader, BlocksOfOtherKindsPass) {
  // A text source inside a document is not a text block and needs no "text" member. Empty text is
  // fine, and so is a tool_result whose content is missing or null. Inside a tool_result, a block
  // without a type passes, although the same block directly in a message is refused. An assistant
  // message may have null content, which a user message may not.
  auto r = parse_anthropic_request(
      R"({"model":"m","system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}},{"type":"later","x":1}],
          "messages":[
            {"role":"user","content":[{"type":"text","text":""},{"type":"document","source":{"type":"text","data":"d"}}]},
            {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
              {"type":"redacted_thinking","data":"r"},{"type":"tool_use","id":"t1","name":"f","input":{}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},
              {"type":"tool_result","tool_use_id":"t2"},{"type":"tool_result","tool_use_id":"t3","content":null},
              {"type":"tool_result","tool_use_id":"t4","content":[{"type":"image","source":{}},{"text":"x"}]}]},
            {"role":"assistant","content":null},{"role":"assistant","content":[]}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->messages.size(), 5u);
  EXPECT_EQ((*r->system)[1]["type"], "later");
}

// What the HTTP tests send in the plain shape, in the shapes only the reader that follows the text takes: a message or
// a request given as an array, a checked member given twice (each occurrence is checked where it stands).
TEST(AnthropicRequestReader, DroppedTurnsAndMembersAreRefusedInEveryShape) {
  // In the array form of a request the path has positions only: [4][0].name is the name in the
  // first entry of element 4. The first fault in the text decides the error, so a bad "metadata"
  // is refused although a good one follows, and a bad stop sequence is reported before the
  // repeated model after it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"m","messages":[["user",null]]})",
       "`messages[0][1]`: invalid type: null, expected a string or an array of content blocks at line 1 column 38"},
      {R"({"model":"m","messages":[[5,"hi"]]})", "`messages[0][0]`: invalid type: integer `5`, expected a string"},
      {R"({"model":"m","messages":[["user",[{"text":"hi"}]]]})", "`messages[0][1][0]`: missing field `type`"},
      {R"(["m",null,[],null,[{"name":5}]])", "`[4][0].name`: invalid type: integer `5`, expected a string"},
      {R"(["m",null,[],null,null,7])", "`[5]`: invalid type: integer `7`, expected a string or an object"},
      {R"({"model":"m","metadata":"a","metadata":{},"messages":[]})",
       "`metadata`: invalid type: string \"a\", expected an object at line 1 column 27"},
      {R"({"model":"m","messages":[],"stop_sequences":["a",null],"model":"m"})",
       "`stop_sequences[1]`: invalid type: null, expected a string"},
      {R"({"model":"m","messages":[{"role":null,"content":"hi"}]})",
       "`messages[0].role`: invalid type: null, expected a string at line 1 column 37"},
  };
  for (const auto& [body, error] : cases) {
    auto r = parse_anthropic_request(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().starts_with(error)) << body << " -> " << r.error();
  }
}

// Only members the reader has a field or a check for are refused when repeated. Unknown ones may
// repeat, both in the request and in a message, without disturbing the members around them.
TEST(AnthropicRequestReader, RepeatedUnknownMembersAreSkipped) {
  auto r = parse_anthropic_request(
      R"({"model":"m","service":1,"service":2,"messages":[{"role":"u","x":1,"x":2,"content":"c"}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->messages[0].content, "c");
}

TEST(AnthropicRequestReader, ArrayForm) {
  // The elements stand for model, max_tokens and messages in that order. Later ones may be left
  // out and take their defaults, as "stream" shows.
  auto r = parse_anthropic_request(R"(["m", 10, [["user", "hi"]]])");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->max_tokens, 10u);
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].content, "hi");
  EXPECT_FALSE(r->stream);
}

TEST(AnthropicRequestReader, DeeplyNestedValues) {
  // Members the request does not read are skipped whatever they hold; the values it keeps may not nest deeper
  // than the JSON layer allows.
  const std::string deep = nested_lists(200);
  // The flag says whether the body is accepted. The first two hold the deep value in members that
  // are skipped, the other four in values the request keeps: a tool input, the system text, a
  // message in array form and a later element of a request in array form.
  const std::pair<std::string, bool> cases[] = {
      {R"({"model":"m","context_management":)" + deep + R"(,"messages":[{"role":"user","content":"hi"}]})", true},
      {R"({"model":"m","messages":[{"role":"user","extra":)" + deep + R"(,"content":"hi"}]})", true},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_use","id":"t","input":)" + deep + "}]}]}",
       false},
      {R"({"model":"m","messages":[{"role":"user","content":"hi"}],"system":)" + deep + "}", false},
      {R"({"model":"m","messages":[["user",)" + deep + "]]}", false},
      {R"(["m",null,[{"role":"user","content":"hi"}],)" + deep + "]", false},
  };
  for (const auto& [body, accepted] : cases) {
    auto r = parse_anthropic_request(body);
    // The message prints only the first 80 characters, since the bodies are mostly brackets.
    ASSERT_EQ(r.ok(), accepted) << body.substr(0, 80) << (r.ok() ? "" : " -> " + r.error());
    if (accepted) {
      EXPECT_EQ(r->messages.at(0).content, "hi");
    } else {
      // Being refused is not enough: the refusal has to be about depth and not about the type of
      // the value.
      EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
    }
  }
}

TEST(AnthropicMessageForms, ValueAndByteForms) {
  std::vector<AnthropicMessage> messages = {{"user", "hi"}, {"assistant", J(R"([{"type":"text","text":"x"}])")}};
  // The span covers one message of the two, which shows that a part of a conversation can be
  // written without copying it.
  EXPECT_EQ(messages_to_bytes(std::span(messages.data(), 1)), R"([{"role":"user","content":"hi"}])");
  // Role comes before content in the byte form, while the keys inside a content block come out
  // sorted: "text" stands before "type" although it was given the other way round.
  EXPECT_EQ(messages_to_bytes(messages),
            R"([{"role":"user","content":"hi"},{"role":"assistant","content":[{"text":"x","type":"text"}]}])");
  // As a JSON value the message itself is sorted too, so content comes before role. The two forms
  // are not interchangeable where bytes are compared.
  EXPECT_EQ(json::dump(message_to_value(messages[0])), R"({"content":"hi","role":"user"})");
}

TEST(AnthropicMessageForms, ReadFromAValue) {
  // A null content is kept, and the unknown "name" is passed over without an error.
  auto ok = read_anthropic_message(J(R"({"role":"u","content":null,"name":"x"})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->content.is_null());
  auto missing = read_anthropic_message(J(R"({"content":"x"})"));
  ASSERT_FALSE(missing.ok());
  // The expected text is 20 characters long and up to 21 are taken from the error. The check
  // therefore passes only when nothing follows, so a message read from a value reports no line or
  // column.
  EXPECT_EQ(missing.error().substr(0, 21), "missing field `role`");
}

// ------------------------------------------------------------------------------------ body reader

TEST(AnthropicBodyReader, RequestAndRawToolInputsFromTheSameBytes) {
  auto body = parse_anthropic_body(R"({"model":"m","messages":[{"role":"assistant","content":[)"
                                   R"({"type":"tool_use","id":"t1","name":"f","input":{"b":1, "a":2}}]}]})");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->request.model, "m");
  ASSERT_EQ(body->request.messages.size(), 1u);
  // The raw text keeps the client's spacing and key order. Dumping the parsed value would give
  // {"a":2,"b":1} instead.
  EXPECT_EQ(body->raw_tool_inputs.at("t1"), R"({"b":1, "a":2})");
  // Absent when the raw reading succeeded. An empty map alone would not tell a failure from a
  // request without tool calls.
  EXPECT_FALSE(body->raw_tool_inputs_error);
}

TEST(AnthropicBodyReader, AFailedRawReadingLeavesTheRequestServed) {
  // The array form is a valid request, but its first element is the model name, not a message list.
  auto body = parse_anthropic_body(R"(["m",5,[]])");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->request.model, "m");
  EXPECT_TRUE(body->raw_tool_inputs.empty());
  // The raw reading has its own idea of the array form, with one element. Its failure is stored
  // beside the request and does not refuse it.
  EXPECT_EQ(body->raw_tool_inputs_error, "invalid length 3, expected struct ShadowRequest with 1 element");
}

// The inputs come from the parse that builds the request; they must be exactly what the narrow raw reading of
// the same bytes finds, in every shape that reading treats specially.
TEST(AnthropicBodyReader, RawToolInputsFromTheParseMatchTheRawReading) {
  // Deep enough to go past the nesting limit if it were kept. It is used only in a member that the
  // request skips.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Places the given blocks in an assistant message after a user one, so that an entry below shows
  // only the blocks that matter.
  auto turn = [](const std::string& blocks) {
    return R"({"model":"m","messages":[{"role":"user","content":"go"},{"role":"assistant","content":[)" + blocks +
           "]}]}";
  };
  // The shapes cover what a raw text could lose or mix up: spaces around a colon, a number written
  // 1.50, an escaped letter, an "input" member inside an input or in the metadata. Others have an
  // id that is missing, null, a number or used by two calls, and an input that is null or given
  // twice.
  const std::string bodies[] = {
      turn(R"({"type":"tool_use","id":"a","name":"f","input":{"b" : 1,"a":[2, 3]}})"),
      turn(
          R"({"type":"tool_use","id":"a","input":{"input":{"x":1}, "n": 1.50}},{"type":"tool_use","id":"b","input":"caf\u00e9"})"),
      turn(R"({"type":"tool_use","id":"a","input":{}},{"type":"tool_use","id":7,"input":{}})"),
      turn(
          R"({"type":"tool_use","id":"a","input":null},{"type":"tool_use","input":{}},{"type":"text","text":"t","id":"t","input":1})"),
      turn(R"({"type":"tool_use","id":"a","input":{"k":1},"input":{"k":2}})"),
      R"({"context_management":)" + deep +
          R"(,"model":"m","messages":[{"role":"assistant","content":[)"
          R"({"type":"tool_use","id":"a","input":{"b":1,"a":2}}]}]})",
      turn(R"({"type":"tool_use","id":"a","input":{}},{"type":"tool_use","id":null,"input":{}})"),
      R"({"model":"m","messages":[["user","hi"]]})",
      R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","input":{}}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","input":[ 1 ]}]}],"metadata":{"input":5}})",
      // Keys repeated where the raw reading does not look, and where it does.
      R"({"model":"m","x":1,"x":2,"messages":[{"role":"assistant","extra":1,"extra":2,"content":[)"
      R"({"type":"tool_use","id":"a","name":"f","name":"g","input":{"k":1,"k":2}}]}]})",
      turn(R"({"type":"tool_use","id":"a","id":"b","input":{}})"),
  };
  for (const auto& text : bodies) {
    auto body = parse_anthropic_body(text);
    // Each body must be served as a request, even those on which the raw reading fails.
    ASSERT_TRUE(body.ok()) << text << "\n" << body.error();
    // The separate raw reading serves as the reference. No result is written out here, so a change
    // to that reading changes what this test demands.
    auto expected = shadow_parse_raw_tool_use_inputs(text);
    if (expected) {
      EXPECT_EQ(body->raw_tool_inputs, *expected) << text;
      EXPECT_FALSE(body->raw_tool_inputs_error) << text;
    } else {
      // On failure the map must be empty, so inputs found before the fault are not handed on, and
      // the error must be the same as that of the raw reading.
      EXPECT_TRUE(body->raw_tool_inputs.empty()) << text;
      EXPECT_EQ(body->raw_tool_inputs_error, expected.error()) << text;
    }
  }
  // The request itself is the positioned reader's: the same messages in either shape.
  auto plain = parse_anthropic_request(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"system":null})");
  auto array = parse_anthropic_request(R"(["m", null, [["user", "hi"]]])");
  ASSERT_TRUE(plain.ok() && array.ok());
  // An object and an array body give equal content, so code after the reader need not know which
  // shape was sent.
  EXPECT_EQ(plain->messages[0].content, array->messages[0].content);
  EXPECT_FALSE(plain->system);
}

// A `thread` changes what the messages mean (a continuing thread sends only its newest ones): the reader keeps it
// for the route, and refuses it given twice, where which one the client meant is unknown.
TEST(AnthropicBodyReader, AThreadIsKeptForTheRoute) {
  // Has no braces of its own, so the thread can be put before or after these members.
  const std::string messages = R"("model":"m","messages":[{"role":"user","content":"hi"}])";
  // The second value is the thread expected, with nullopt for none. A string or false is kept as
  // it is, since the reader does not check the type, while null counts as absent. The array form
  // here gives none.
  const std::pair<std::string, std::optional<Value>> cases[] = {
      {"{" + messages + R"(,"thread":{"type":"create"}})", J(R"({"type":"create"})")},
      {R"({"thread":{"type":"continue","previous_message_id":"msg_1"},)" + messages + "}",
       J(R"({"type":"continue","previous_message_id":"msg_1"})")},
      {"{" + messages + R"(,"thread":"yes"})", Value("yes")},
      {"{" + messages + R"(,"thread":false})", Value(false)},
      {"{" + messages + R"(,"thread":null})", std::nullopt},
      {"{" + messages + "}", std::nullopt},
      {R"(["m",16,[["user","hi"]]])", std::nullopt},
      // Read the same way when the request takes the positioned reader.
      {"{" + messages + R"(,"x":1,"x":2,"thread":{"type":"create"}})", J(R"({"type":"create"})")},
  };
  for (const auto& [text, thread] : cases) {
    auto body = parse_anthropic_body(text);
    ASSERT_TRUE(body.ok()) << text << "\n" << body.error();
    EXPECT_EQ(body->thread, thread) << text;
    // The thread must not disturb the rest of the request, wherever it stands in the body.
    EXPECT_EQ(body->request.messages.at(0).content, "hi") << text;
  }
  // Null alone would count as absent, but as a second occurrence it is still a repeat and refused.
  // Column 93 is the colon after the second key.
  auto twice = parse_anthropic_body("{" + messages + R"(,"thread":{"type":"create"},"thread":null})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `thread` at line 1 column 93");
}

TEST(AnthropicBodyReader, RefusalsAreTheRequestReaders) {
  // The errors have the same wording and positions as those of parse_anthropic_request: the
  // missing field at the closing brace, column 13 of a 13-character body, and the repeated one at
  // the colon.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
      {R"({"model":"m","messages":[],"messages":[]})", "duplicate field `messages` at line 1 column 38"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) {
    auto body = parse_anthropic_body(text);
    ASSERT_FALSE(body.ok()) << text;
    EXPECT_EQ(body.error(), error) << text;
  }
}

// Bodies that repeat keys, hold many values skipped for their depth or give one checked member again and again read
// at a large count as at a small one: the same request, or the same refusal where reading stopped.
TEST(AnthropicBodyReader, LargeCountsReadAsSmallOnes) {
  const std::string deep = nested_lists(130);
  const std::string message = R"({"role":"user","content":"hi"})";
  // Joins the copies with commas and adds none at the ends, so the result can stand inside a list
  // or between members.
  const auto repeat = [](const std::string& member, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + member;
    return out;
  };
  // Puts a comma before each member, so the result can only follow another member: for 2 it is
  // ,"k0":1,"k1":1. Calling it twice with the same count repeats each key.
  const auto numbered = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += ",\"k" + std::to_string(i) + "\":1";
    return out;
  };
  struct Case {
    std::string what;
    // Builds the body for a count, so the same shape can be tried small and large.
    std::function<std::string(std::size_t)> body;
    std::string read;  // the first message's bytes, or the refusal without its position
    std::string stop;  // for a refusal: reading stopped after the last of this text in the body
  };
  // Deep values are added at n / 20 + 1, which is 1 for a count of 2 and 2001 for 40000. That
  // keeps the large bodies manageable and still puts at least one deep value in the small ones.
  const std::vector<Case> cases = {
      {"every unknown member given twice",
       [&](std::size_t n) { return R"({"model":"m","messages":[)" + message + "]" + numbered(n) + numbered(n) + "}"; },
       message, ""},
      {"values too deep in a member no field reads, beside many messages",
       [&](std::size_t n) {
         return R"({"model":"m","messages":[)" + repeat(message, n) + R"(],"skip":[)" + repeat(deep, n / 20 + 1) + "]}";
       },
       message, ""},
      {"a content too deep after many messages",
       [&](std::size_t n) {
         return R"({"model":"m","skip":[)" + repeat(deep, n / 20 + 1) + R"(],"messages":[)" + repeat(message, n) +
                R"(,{"role":"user","content":)" + deep + "}]}";
       },
       "recursion limit exceeded", deep},
      {"a checked member given again and again, the last mistyped",
       [&](std::size_t n) {
         return R"({"model":"m","messages":[)" + message + "]," + repeat(R"("top_p":1)", n) + R"(,"top_p":"x"})";
       },
       "`top_p`: invalid type: string \"x\", expected a number", R"("top_p":"x")"},
      {"a field given again after many members",
       [&](std::size_t n) { return R"({"model":"m","messages":[)" + message + "]" + numbered(n) + R"(,"model":"n"})"; },
       "duplicate field `model`", R"("model":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both counts are held to the same expectation; only the column in a refusal depends on the
    // length of the body.
    for (std::size_t n : {2, 40000}) {
      const std::string text = c.body(n);
      auto body = parse_anthropic_body(text);
      if (c.stop.empty()) {
        ASSERT_TRUE(body.ok()) << body.error();
        // Only the first message is compared, because some bodies hold as many messages as the
        // count.
        EXPECT_EQ(messages_to_bytes(std::span(body->request.messages.data(), 1)), "[" + c.read + "]");
        continue;
      }
      ASSERT_FALSE(body.ok());
      // The bodies are a single line. An offset from 0 plus the length of the text gives the
      // column, from 1, of its last character: with "model": as the stop text that is the colon of
      // the repeated key. The last occurrence is used because the first one is the valid field.
      EXPECT_EQ(body.error(), c.read + " at line 1 column " + std::to_string(text.rfind(c.stop) + c.stop.size()));
    }
  }
}

}  // namespace
}  // namespace zv
