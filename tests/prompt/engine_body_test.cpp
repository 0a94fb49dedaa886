/*
 * Checks how a client's Anthropic-style request becomes the JSON body for an OpenAI-compatible
 * engine, and how notes are appended to a request and read back. The small helpers parse JSON
 * literals into requests and messages. The tests then feed these either to the conversion of a
 * single message or to the whole-body builder, which also places system texts, joins turns, sets
 * the reply budget and collects notes. The list of outstanding tool call ids links messages: a
 * model turn's calls fill it, and results consume it in call order. Tests that convert one message
 * must supply that list themselves.
 */
#include "prompt/engine_body.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "log/log.hpp"
#include "protocol/user_turns.hpp"
#include "util/text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using json::Value;

// The text must be valid JSON, because the parse result is unwrapped here without a check of its
// own. Literals are often raw strings, so a backslash written twice is one backslash after JSON
// parsing.
Value J(std::string_view text) { return json::parse(text).value(); }

// Goes through the real request parser, so a body the parser refuses can't be tested this way.
// Tests that need such a value parse a plain request first and then set the member on the result.
AnthropicRequest R(std::string_view body) {
  auto r = parse_anthropic_request(body);
  // A failed parse is recorded without ending the test, which is why the return below must cope
  // with a result that holds an error.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(*r) : AnthropicRequest{};
}

// Skips the request parser, so the role can be arbitrary text and the content can be JSON of
// another kind, such as null or 42.
AnthropicMessage M(std::string role, std::string_view content) { return AnthropicMessage{std::move(role), J(content)}; }

// `outstanding` is passed by reference because the conversion changes it: an id that a tool result
// answers is taken out. A test can therefore look at what is left, and has to refill the list
// before reusing it.
prompt::EngineMessages convert(const AnthropicMessage& m, std::vector<std::string>& outstanding, bool images = true,
                               const RequestContext& context = {}) {
  return prompt::anthropic_message_to_openai_compatible(m, outstanding, images, context);
}

// A user message whose content estimates exactly `tokens` (its JSON text has 4 × tokens characters).
std::string user_message_of_tokens(std::uint64_t tokens) {
  // The two quotes around the text count towards its JSON length, hence the 2 taken off: for 3000
  // tokens, 11998 letters and 2 quotes make 12000 characters. `tokens` must be at least 1, since 0
  // would wrap around in the unsigned subtraction.
  return R"({"role":"user","content":")" + std::string(tokens * 4 - 2, 'a') + R"("})";
}

// ------------------------------------------------------------------------------------ message conversion

// The check of the clients' user messages judges a message as this conversion converts it: it reaches the engine
// exactly when the conversion makes an engine message of it.
TEST(EngineMessages, TheUserTurnCheckJudgesAMessageAsTheConversionConvertsIt) {
  const char* contents[] = {
      "null",
      R"("")",
      R"("hi")",
      "[]",
      "42",
      R"([{"type":"text","text":""}])",
      R"(" \n")",
      R"([{"type":"text","text":" "},{"type":"text","text":"\u2003"}])",
      R"([{"type":"text","text":" "},{"type":"text","text":"x"}])",
      R"([{"type":"text","text":5},{"text":"x"}])",
      R"([{"type":"image","source":{"type":"file","file_id":"f"}}])",
      R"([{"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}])",
      R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"A"}}])",
      R"([{"type":"image","source":{"type":"base64","media_type":"text/plain","data":"A"}}])",
      R"([{"type":"image","source":{"type":"base64","data":"A"}}])",
      R"([{"type":"document","source":{}},{"type":"thinking","thinking":"t"},{"type":"input_audio"}])",
      R"([{"type":"tool_use","id":"t","name":"n","input":{}}])",
      R"([{"type":"tool_result","tool_use_id":"t","content":[]}])",
      R"([{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t","content":"r"}])",
      R"([{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":" "}])",
  };
  for (const char* content : contents) {
    // With nothing outstanding, the tool results in the list match no call. They still make an
    // engine message, since such a result is sent as words.
    std::vector<std::string> outstanding;
    const AnthropicMessage message = M("user", content);
    EXPECT_EQ(reaches_engine(message), !convert(message, outstanding).messages.empty()) << content;
  }
}

// Covers the shapes that convert without a note, one message at a time. Joining neighbouring
// messages and placing system texts belong to the whole-body builder and don't show here.
TEST(EngineMessages, SimpleShapes) {
  struct Case {
    const char* role;
    const char* content;
    const char* messages;
  };
  // Texts are joined by a newline and an empty text still counts as one: "a" and "" give "a\n",
  // while the text 5, the unknown type and the block without a type add nothing. Within one
  // message the texts form a single part ahead of the images, so x, image, y becomes "x\ny" and
  // then the image. An image without data vanishes, and no note tells of it.
  const Case cases[] = {
      {"user", R"("hi")", R"([{"content":"hi","role":"user"}])"},
      {"user", "null", "[]"},
      {"assistant", R"([{"type":"thinking","thinking":"…"},{"type":"text","text":"Hi"}])",
       R"([{"content":"Hi","role":"assistant"}])"},
      {"user",
       R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":5},{"type":"mystery"},{"text":"x"}])",
       R"([{"content":"a\n","role":"user"}])"},
      // A turn's results come first, right after the calls they answer, then its words and images, whatever the
      // blocks' order; a message that makes calls keeps them first.
      {"user", R"([{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"z","content":"r"}])",
       R"([{"content":"r","role":"tool","tool_call_id":"z"},{"content":"x","role":"user"}])"},
      {"user", R"([{"type":"tool_result","tool_use_id":"z","content":"r"},{"type":"text","text":"x"}])",
       R"([{"content":"r","role":"tool","tool_call_id":"z"},{"content":"x","role":"user"}])"},
      {"user",
       R"([{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"z","content":"r"},{"type":"image","source":{"media_type":"image/png","data":"AAA"}},{"type":"text","text":"y"}])",
       R"([{"content":"r","role":"tool","tool_call_id":"z"},{"content":[{"text":"x\ny","type":"text"},{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}],"role":"user"}])"},
      {"user", R"([{"type":"tool_result","tool_use_id":"z","content":"r"}])",
       R"([{"content":"r","role":"tool","tool_call_id":"z"}])"},
      {"user", R"([{"type":"text","text":" "},{"type":"tool_result","tool_use_id":"z","content":"r"}])",
       R"([{"content":"r","role":"tool","tool_call_id":"z"}])"},
      {"assistant",
       R"([{"type":"tool_result","tool_use_id":"z","content":"r"},{"type":"tool_use","id":"t","name":"f","input":{}}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t","type":"function"}]},{"content":"r","role":"tool","tool_call_id":"z"}])"},
      {"user", R"([{"type":"image","source":{"media_type":"image/png","data":"AAA"}},{"type":"text","text":"see"}])",
       R"([{"content":[{"text":"see","type":"text"},{"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}],"role":"user"}])"},
      {"user", R"([{"type":"image","source":{"media_type":"image/png"}}])", "[]"},
  };
  for (const auto& c : cases) {
    // Refilled for each case because a matching result removes "z" from it. The cases that hold
    // results answer "z", so they come out as tool messages rather than words.
    std::vector<std::string> outstanding = {"z"};
    auto out = convert(M(c.role, c.content), outstanding);
    EXPECT_EQ(Value(out.messages), J(c.messages)) << c.content;
    // "z" stays outstanding in the cases without results, and that alone must not cause a note.
    EXPECT_TRUE(out.notes.empty()) << c.content;
  }
}

TEST(EngineMessages, NonListContentIsForwardedAsJsonText) {
  // Content that is neither text, a list nor null is kept as its JSON text, so the number 42
  // reaches the engine as the string "42". The note is then the one sign that the client sent
  // something unusual.
  std::vector<std::string> outstanding;
  auto out = convert(M("user", "42"), outstanding);
  EXPECT_EQ(Value(out.messages), J(R"([{"content":"42","role":"user"}])"));
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0],
            "message with role 'user' had non-string, non-array content (a number) — forwarded its raw JSON as plain "
            "text instead of silently dropping the message");
  // The note names the JSON kind of the content, with its article, for objects and booleans as for
  // numbers. The role "x" shows that this path doesn't depend on a known role.
  EXPECT_NE(convert(M("x", "{\"b\":1}"), outstanding).notes[0].find("(an object)"), std::string::npos);
  EXPECT_NE(convert(M("x", "true"), outstanding).notes[0].find("(a boolean)"), std::string::npos);
}

TEST(EngineMessages, ToolUseCalls) {
  // Two calls in one message stay in one assistant message. The second call has neither an id nor
  // an input, so it shows what is filled in for both.
  std::vector<std::string> outstanding;
  auto out = convert(M("assistant", R"([{"type":"tool_use","id":"t1","name":"Read","input":{"b":1,"a":2}},
                                       {"type":"tool_use","name":"Bash"}])"),
                     outstanding);
  ASSERT_EQ(out.messages.size(), 1u);
  const Value& m = out.messages[0];
  // A message of calls without text carries an explicit null as its content, not an empty string.
  EXPECT_TRUE(m["content"].is_null());
  ASSERT_EQ(m["tool_calls"].size(), 2u);
  // The arguments are a string holding JSON, not an object. Without the client's raw text they are
  // written from the parsed input, whose keys come out sorted: b, a becomes a, b.
  EXPECT_EQ(m["tool_calls"][0],
            J(R"({"function":{"arguments":"{\"a\":2,\"b\":1}","name":"Read"},"id":"t1","type":"function"})"));
  EXPECT_EQ(m["tool_calls"][1]["function"], J(R"({"arguments":"{}","name":"Bash"})"));
  // The made-up id can't be known beforehand, so its shape is checked: "call_" and then 36
  // characters, each a lower-case hex digit or a hyphen.
  EXPECT_TRUE(std::regex_match(m["tool_calls"][1]["id"].get<std::string>(), std::regex("call_[0-9a-f-]{36}")));
  EXPECT_TRUE(outstanding.empty());  // the caller, not the conversion, records issued ids
}

TEST(EngineMessages, RawToolInputsAreReplayedOnlyWhenTheyStillMatch) {
  // The input has b before a, so the order of the keys in the result tells which source was used:
  // b first means the stored raw text, a first means the text written anew from the parsed input.
  const auto message = M("assistant", R"([{"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":2}}])");
  struct Case {
    std::optional<std::string> stored;
    const char* arguments;
  };
  // The stored text is used as it stands, spaces included, when it parses to the same value as the
  // input. A changed value, a number of another type, cut-off JSON or no stored text at all falls
  // back to the rewritten form. Without that comparison, a call changed after it was stored would
  // be sent with its old arguments.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},   {R"({"b": 1, "a": 2})", R"({"b": 1, "a": 2})"},
      {R"({"b":1,"a":3})", R"({"a":2,"b":1})"},    // rewritten since (e.g. by compaction)
      {R"({"b":1.0,"a":2})", R"({"a":2,"b":1})"},  // 1.0 is not the integer 1
      {R"({"b":1,)", R"({"a":2,"b":1})"},         {std::nullopt, R"({"a":2,"b":1})"},
  };
  for (const auto& c : cases) {
    RequestContext context;
    // The map is keyed by the tool use id, here "t1". Without a stored text the context keeps its
    // default, which covers a request that comes with no raw inputs at all.
    if (c.stored) context.raw_tool_inputs = std::make_shared<RawToolInputs>(RawToolInputs{{"t1", *c.stored}});
    std::vector<std::string> outstanding;
    auto out = convert(message, outstanding, true, context);
    EXPECT_EQ(out.messages[0]["tool_calls"][0]["function"]["arguments"], c.arguments);
  }
}

// Checks how the content of a result becomes the content of a tool message: text stays a string,
// and a list is needed once an image is kept.
TEST(EngineMessages, ToolResultContent) {
  struct Case {
    const char* block;
    bool images;
    const char* tool_message;
  };
  // An error is marked by a prefix in the text, as the expected tool message has no member for it.
  // Inside a result, a block of type "other" still gives its text, so a and b join as "a\nb". Null
  // becomes an empty string and an object its JSON text. With images off, the image is left out
  // and the content goes back to a plain string.
  const Case cases[] = {
      {R"({"type":"tool_result","tool_use_id":"a","content":"boom","is_error":true})", true,
       R"({"content":"[Tool error] boom","role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":"boom","is_error":false})", true,
       R"({"content":"boom","role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"a"},{"type":"other","text":"b"}]})",
       true, R"({"content":"a\nb","role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":null})", true,
       R"({"content":"","role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":{"k":1}})", true,
       R"({"content":"{\"k\":1}","role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"image","source":{"media_type":"image/jpeg","data":"D"}}]})",
       true,
       R"({"content":[{"image_url":{"url":"data:image/jpeg;base64,D"},"type":"image_url"}],"role":"tool","tool_call_id":"a"})"},
      {R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"t"},{"type":"image","source":{"media_type":"image/jpeg","data":"D"}}]})",
       false, R"({"content":"t","role":"tool","tool_call_id":"a"})"},
  };
  for (const auto& c : cases) {
    // The id has to be outstanding, or the result would come out as a user message of words and
    // not as a tool message.
    std::vector<std::string> outstanding = {"a"};
    auto out = convert(AnthropicMessage{"user", Value::array({J(c.block)})}, outstanding, c.images);
    ASSERT_EQ(out.messages.size(), 1u) << c.block;
    EXPECT_EQ(out.messages[0], J(c.tool_message)) << c.block;
  }
}

TEST(EngineMessages, ImageMediaTypes) {
  // The part after "image/" needs at least one character out of lower-case letters, digits, dot,
  // plus and hyphen. So "svg+xml" and "x-icon" pass, while "PNG" fails by its case, the empty
  // subtype by its length and "png;x" by the semicolon.
  const std::pair<const char*, bool> cases[] = {
      {"image/png", true}, {"image/svg+xml", true}, {"image/x-icon", true}, {"image/PNG", false},
      {"image/", false},   {"text/plain", false},   {"image/png;x", false},
  };
  for (const auto& [media_type, passes] : cases) {
    Value block = {{"type", "image"}, {"source", {{"media_type", media_type}, {"data", "D"}}}};
    std::vector<std::string> outstanding;
    auto out = convert(AnthropicMessage{"user", Value::array({block})}, outstanding);
    // The image is the message's one block, so dropping it leaves nothing to send: no engine
    // message at all, rather than one with empty content.
    EXPECT_EQ(out.messages.size(), passes ? 1u : 0u) << media_type;
    if (!passes) {
      ASSERT_EQ(out.notes.size(), 1u);
      EXPECT_EQ(out.notes[0], std::string("image block dropped — media_type '") + media_type +
                                  "' isn't a valid image MIME type (expected to match ^image/[a-z0-9.+-]+$)");
    }
  }
  std::vector<std::string> outstanding;
  // With images off, even a valid image is dropped, and a message that held nothing else
  // disappears with it.
  EXPECT_TRUE(
      convert(M("user", R"([{"type":"image","source":{"media_type":"image/png","data":"D"}}])"), outstanding, false)
          .messages.empty());
}

TEST(EngineMessages, ToolResultsFollowTheOrderOfTheirCalls) {
  // The list holds the ids in the order the calls were made: b, then a. The results arrive the
  // other way round and must be put back in call order.
  std::vector<std::string> outstanding = {"b", "a"};
  auto out = convert(M("user", R"([{"type":"tool_result","tool_use_id":"a","content":"A"},
                                   {"type":"tool_result","tool_use_id":"b","content":"B"}])"),
                     outstanding);
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0]["tool_call_id"], "b");
  EXPECT_EQ(out.messages[1]["tool_call_id"], "a");
  // Both ids were answered, so both are gone, and a later result for either one would count as
  // unmatched.
  EXPECT_TRUE(outstanding.empty());
  EXPECT_TRUE(out.notes.empty());
}

TEST(EngineMessages, RepeatedAndUnmatchedIds) {
  // The same id issued twice takes two places in the list. One result uses up one place, so one
  // "a" is left for a second answer.
  std::vector<std::string> outstanding = {"a", "a"};
  // Ids are matched, and noted, only for a message that holds results.
  EXPECT_TRUE(convert(M("user", R"("go on")"), outstanding).notes.empty());
  EXPECT_TRUE(convert(M("user", R"([{"type":"text","text":"go on"}])"), outstanding).notes.empty());
  auto out = convert(M("user", R"([{"type":"tool_result","tool_use_id":"a","content":"A"}])"), outstanding);
  EXPECT_EQ(out.messages.size(), 1u);
  // One entry goes per result, not every entry with that id. Removing both would turn the answer
  // to the second call into words.
  EXPECT_EQ(outstanding, std::vector<std::string>{"a"});
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0],
            "the same tool_use id was issued more than once without being answered in between ([\"a\"]) — tool_result "
            "correlation for a repeated id is inherently ambiguous; at most one tool_result can ever be matched per "
            "repeat, so any additional real answer for that id will be reported as unmatched below rather than "
            "actually being lost");

  // Of three results, one matches. It becomes the tool message and goes first although its block
  // came last, and the other two share one user message after it.
  outstanding = {"a"};
  out = convert(M("user", R"([{"type":"tool_result","tool_use_id":"z\"q","content":"Z"},
                              {"type":"tool_result","content":"none"},
                              {"type":"tool_result","tool_use_id":"a","content":"A"}])"),
                outstanding);
  ASSERT_EQ(out.messages.size(), 2u);
  EXPECT_EQ(out.messages[0], J(R"({"content":"A","role":"tool","tool_call_id":"a"})"));
  EXPECT_EQ(out.messages[1]["role"], "user");
  ASSERT_EQ(out.notes.size(), 1u);
  // Both unmatched results are listed in one note, and a placeholder stands in for the missing id.
  // The outstanding ids are those from before this message was matched, so "a" is named although
  // this very message answers it.
  EXPECT_EQ(out.notes[0],
            "tool_result tool_use_id(s) [\"z\\\"q\", \"<tool_result with no tool_use_id>\"] did not match any "
            "still-unanswered tool_use id of the model's turn right before them (outstanding ids at this point: "
            "[\"a\"]) — sending their output to the model as words of their turn rather than dropping them");
}

TEST(EngineMessages, IdsInNotesAreQuotedAndEscaped) {
  // Ids come from the client and can hold quotes, backslashes and control characters. They must be
  // escaped in a note so that where one id ends and the next begins stays clear.
  std::vector<std::string> outstanding;
  auto out = convert(M("user", R"([{"type":"tool_result","tool_use_id":"a\"b\\","content":""},
                                   {"type":"tool_result","tool_use_id":"t\tnul\u0000","content":""},
                                   {"type":"tool_result","tool_use_id":"esc\u001b","content":""}])"),
                     outstanding);
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_TRUE(out.notes[0].starts_with(R"(tool_result tool_use_id(s) ["a\"b\\", "t\tnul\0", "esc\u{1b}"] did)"))
      << out.notes[0];
}

// ------------------------------------------------------------------------------------ tool schemas

TEST(ToolSchemas, Translation) {
  // An absent `engine_tool` means the tool can't be translated and the function must return
  // nothing for it.
  struct Case {
    const char* tool;
    std::optional<std::string> engine_tool;
  };
  // A string name is the one thing a tool must have, and even an empty one will do. A missing
  // schema becomes an object schema without properties, while a given one, even the bare value
  // true, is passed on. A missing or non-string description becomes an empty string, and members
  // the engine format has no place for, such as `cache_control`, are left out.
  const Case cases[] = {
      {R"({"name":"t","description":"d","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}})",
       R"({"function":{"description":"d","name":"t","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"})"},
      {R"({"name":"","cache_control":{"type":"ephemeral"},"defer_loading":true})",
       R"({"function":{"description":"","name":"","parameters":{"properties":{},"type":"object"}},"type":"function"})"},
      {R"({"name":"t","description":5,"input_schema":true})",
       R"({"function":{"description":"","name":"t","parameters":true},"type":"function"})"},
      {R"({"description":"x"})", std::nullopt},
      {R"({"name":5})", std::nullopt},
      {R"("t")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = prompt::translate_tools(J(c.tool));
    // Stops the test on a mismatch, because the check below reads `c.engine_tool` whenever a tool
    // came back.
    ASSERT_EQ(out.has_value(), c.engine_tool.has_value()) << c.tool;
    if (out) {
      EXPECT_EQ(*out, J(*c.engine_tool)) << c.tool;
    }
  }
}

TEST(ToolSchemas, Sanitising) {
  struct Case {
    const char* schema;
    const char* cleaned;
  };
  // A pattern goes as a whole when it holds an escape outside the accepted set, such as \-, \b, \p
  // or \1, or ends in a lone backslash. For the limits, the integer 1999 stays and 2000 goes,
  // while 2000.0 and -5 stay because the rule looks at large integers. The cleaning reaches into
  // `properties` and `anyOf`, and removes just the offending member, so the schema around it
  // survives.
  const Case cases[] = {
      {R"({"pattern":"^\\d+$"})", R"({"pattern":"^\\d+$"})"},
      {R"({"pattern":"^[a-z\\-]+$"})", "{}"},
      {R"({"pattern":"\\bword"})", "{}"},
      {R"({"pattern":"\\p{L}"})", "{}"},
      {R"({"pattern":"a\\\\"})", R"({"pattern":"a\\\\"})"},  // an escaped backslash at the end
      {R"({"pattern":"abc\\"})", "{}"},                      // a lone backslash at the end
      {R"({"pattern":"\\\"\\$\\(\\)\\*\\+\\.\\/\\?\\D\\S\\W\\[\\\\\\]\\^\\n\\r\\s\\t\\u0041\\w\\x41\\{\\|\\}"})",
       R"({"pattern":"\\\"\\$\\(\\)\\*\\+\\.\\/\\?\\D\\S\\W\\[\\\\\\]\\^\\n\\r\\s\\t\\u0041\\w\\x41\\{\\|\\}"})"},
      {R"({"pattern":5})", R"({"pattern":5})"},
      {R"({"maxLength":1999,"maxItems":2000})", R"({"maxLength":1999})"},
      {R"({"maxLength":2000.0,"maxItems":-5})", R"({"maxLength":2000.0,"maxItems":-5})"},
      {R"({"type":"object","properties":{"list":{"type":"array","maxItems":5000,"items":{"type":"string"}}}})",
       R"({"type":"object","properties":{"list":{"type":"array","items":{"type":"string"}}}})"},
      {R"({"anyOf":[{"x":{"pattern":"\\1"}},{"maxLength":9000}]})", R"({"anyOf":[{"x":{}},{}]})"},
  };
  for (const auto& c : cases) {
    // The schema is cleaned in place, so each case works on a freshly parsed copy.
    Value schema = J(c.schema);
    prompt::sanitize_schema_patterns(schema);
    EXPECT_EQ(schema, J(c.cleaned)) << c.schema;
  }
}

// ------------------------------------------------------------------------------------ reasoning effort

TEST(ReasoningEffort, Normalisation) {
  // Spaces around the word and its case don't matter. "max" and "xhigh" fold into High and
  // "minimal" into Low, as the cases know no levels beyond these. An unknown word and a blank one
  // both give no level, so a caller that must tell them apart has to look at the text itself.
  const std::pair<const char*, std::optional<prompt::ReasoningLevel>> cases[] = {
      {" High ", prompt::ReasoningLevel::High},
      {"MAX", prompt::ReasoningLevel::High},
      {"xhigh", prompt::ReasoningLevel::High},
      {"None", prompt::ReasoningLevel::Off},
      {"off", prompt::ReasoningLevel::Off},
      {"minimal", prompt::ReasoningLevel::Low},
      {"low", prompt::ReasoningLevel::Low},
      {"medium", prompt::ReasoningLevel::Medium},
      {"extreme", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(prompt::normalize_reasoning_effort(text), level) << text;
}

TEST(ReasoningEffort, Resolution) {
  using L = prompt::ReasoningLevel;
  // `requested` is what the client asked for and `applied` what is left after the cap. They are
  // checked apart because a cap can lower a level, and can also supply one where the client named
  // none.
  struct Case {
    const char* extra;  // members added to the request body
    std::optional<std::string_view> cap;
    std::optional<L> requested;
    std::optional<L> applied;
    bool unrecognised;
  };
  // An effort the client spells out beats `thinking`, so "off" holds even with thinking enabled.
  // An unknown word such as "extreme" falls back to High through the enabled thinking and sets the
  // flag, whereas a blank or a number doesn't set it. A cap lowers but doesn't raise: Low under
  // "medium" stays Low, and under "off" becomes Off. An unknown cap is ignored. Adaptive thinking
  // asks for no level, yet the cap "medium" is still applied.
  const Case cases[] = {
      {R"("output_config":{"effort":"extreme"},"thinking":{"type":"enabled"})", std::nullopt, L::High, L::High, true},
      {R"("output_config":{"effort":"off"},"thinking":{"type":"enabled"})", std::nullopt, L::Off, L::Off, false},
      {R"("output_config":{"effort":"low"})", "medium", L::Low, L::Low, false},
      {R"("output_config":{"effort":"low"})", "off", L::Low, L::Off, false},
      {R"("output_config":{"effort":"low"})", "bogus", L::Low, L::Low, false},
      {R"("thinking":{"type":"adaptive"})", "medium", std::nullopt, L::Medium, false},
      {R"("thinking":{"type":"disabled"})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"("output_config":{"effort":"   "})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"("output_config":{"effort":3},"thinking":{"type":"enabled","budget_tokens":10})", "LOW", L::High, L::Low,
       false},
  };
  for (const auto& c : cases) {
    // The members are spliced in after `messages`, so `extra` must be a list of JSON members
    // without a comma at either end.
    auto r = R(std::string(R"({"model":"m","messages":[],)") + c.extra + "}");
    auto e = prompt::resolve_reasoning_effort(r, c.cap);
    EXPECT_EQ(e.requested, c.requested) << c.extra;
    EXPECT_EQ(e.applied, c.applied) << c.extra;
    EXPECT_EQ(e.requested_unrecognised, c.unrecognised) << c.extra;
  }
}

TEST(EngineOptions, StreamUsageRemapAndSamplingDefaults) {
  // The client's own `stream_options` are replaced, not merged: x is gone afterwards. A body that
  // doesn't stream gets no such member.
  Value streamed = {{"stream", true}, {"stream_options", {{"x", 1}}}};
  prompt::enable_openai_stream_usage(streamed);
  EXPECT_EQ(streamed["stream_options"], J(R"({"include_usage":true})"));
  Value plain = Value::object();
  prompt::enable_openai_stream_usage(plain);
  EXPECT_FALSE(plain.contains("stream_options"));

  // The remap touches the exact value "high" and needs a replacement to be given. "medium" passes
  // through, and without a replacement "high" stays too.
  Value high = {{"reasoning_effort", "high"}};
  prompt::apply_reasoning_effort_high_remap(high, "xhigh");
  EXPECT_EQ(high["reasoning_effort"], "xhigh");
  Value medium = {{"reasoning_effort", "medium"}};
  prompt::apply_reasoning_effort_high_remap(medium, "xhigh");
  EXPECT_EQ(medium["reasoning_effort"], "medium");
  Value untouched = {{"reasoning_effort", "high"}};
  prompt::apply_reasoning_effort_high_remap(untouched, std::nullopt);
  EXPECT_EQ(untouched["reasoning_effort"], "high");

  // In order, the first four values are temperature, top_p, top_k and min_p, as the expected
  // bodies show. The minimum of 0.0 is a real default and is written out, while an empty optional
  // adds no member.
  models::MlxSamplingDefaults defaults{0.6, 0.95, 20, 0.0, std::nullopt, std::nullopt};
  Value without = {{"presence_penalty", 1.5}};
  prompt::apply_mlx_sampling_defaults(without, defaults);
  EXPECT_EQ(without, J(R"({"min_p":0.0,"presence_penalty":1.5,"temperature":0.6,"top_k":20,"top_p":0.95})"));
  // A value already in the body wins over the default: temperature stays 0.2 and just the missing
  // members are added.
  Value with = {{"temperature", 0.2}};
  prompt::apply_mlx_sampling_defaults(with, defaults);
  EXPECT_EQ(with, J(R"({"min_p":0.0,"temperature":0.2,"top_k":20,"top_p":0.95})"));
  // The written text is checked as well, because top_k has to go out as the integer 20 and not as
  // 20.0.
  EXPECT_EQ(json::dump(with["top_k"]), "20");
}

// ------------------------------------------------------------------------------------ engine body

prompt::EngineBodyParams params(std::optional<std::uint64_t> client, std::optional<std::uint64_t> window, bool thinks,
                                bool stream = false) {
  // The model name here is the engine's, and it replaces the one in the client's request. An
  // absent `client` means the client set no limit, and an absent `window` means no context window
  // is known. The limits are handed over here, apart from the request's own `max_tokens`.
  prompt::EngineBodyParams p;
  p.model = "m";
  p.client_max_tokens = client;
  p.context_window = window;
  p.model_thinks = thinks;
  p.stream = stream;
  return p;
}

// A note names what a client sent by an excerpt: a role, media type, tool id or tool choice of 100,000 characters
// leaves a note of a few hundred bytes.
TEST(EngineMessages, NotesQuoteLongClientValuesByAnExcerpt) {
  const std::string big(100'000, 'v');
  // A long value is cut to its first 64 characters and an ellipsis, followed by its full length in
  // characters, so a reader can tell an excerpt from a short value.
  const std::string quoted = "'" + std::string(64, 'v') + "\u2026' (100000 characters)";
  std::vector<std::string> outstanding;
  auto role = convert(M(big, "42"), outstanding);
  ASSERT_EQ(role.notes.size(), 1u);
  EXPECT_TRUE(role.notes[0].starts_with("message with role " + quoted + " had non-string")) << role.notes[0];

  Value image = {{"type", "image"}, {"source", {{"media_type", big}, {"data", "D"}}}};
  auto media = convert(AnthropicMessage{"user", Value::array({image})}, outstanding);
  ASSERT_EQ(media.notes.size(), 1u);
  EXPECT_EQ(media.notes[0], "image block dropped — media_type " + quoted +
                                " isn't a valid image MIME type (expected to match ^image/[a-z0-9.+-]+$)");

  Value result = {{"type", "tool_result"}, {"tool_use_id", big}, {"content", "R"}};
  auto ids = convert(AnthropicMessage{"user", Value::array({result})}, outstanding);
  ASSERT_EQ(ids.notes.size(), 1u);
  // For ids the length stands outside the closing quote, so it can't be mistaken for a part of the
  // id.
  EXPECT_TRUE(ids.notes[0].starts_with("tool_result tool_use_id(s) [\"" + std::string(64, 'v') +
                                       "\u2026\" (100000 characters)] did not match"))
      << ids.notes[0];

  // The tool choice takes another path, through the whole-body builder, where its JSON text goes
  // into the note. The request must declare a tool, since without tools an unknown choice is
  // dropped with no note.
  auto choice = prompt::to_openai_compatible_chat_body(
      R(R"({"model":"m","messages":[],"tools":[{"name":"Read"}],"tool_choice":")" + big + R"("})"),
      params(std::nullopt, std::nullopt, false), {});
  ASSERT_TRUE(choice.ok());
  ASSERT_EQ(choice->notes.size(), 1u);
  EXPECT_LT(choice->notes[0].size(), 300u) << choice->notes[0];
}

TEST(EngineBody, WholeBody) {
  // Uses most members at once to show the body as the engine gets it. The 8000 tokens asked for
  // lie above the minimum of a thinking model with tools, 5120 in the budget cases, and fit the
  // window, so nothing is raised and no note appears.
  auto r = R(R"({"model":"client-name","system":"S","messages":[{"role":"user","content":"hi"}],
                 "tools":[{"name":"t","input_schema":{"type":"object"}}],"tool_choice":{"type":"auto"},
                 "stream":true,"max_tokens":8000,"temperature":0.5})");
  auto body = prompt::to_openai_compatible_chat_body(r, params(8000, 131072, true, true), {});
  ASSERT_TRUE(body.ok()) << body.error();
  // Compares the dumped text instead of parsed values, so an extra member or a changed order of
  // keys fails too. No `stream_options` appear although the request streams, because that member
  // is added by a separate call.
  EXPECT_EQ(
      json::dump(body->body),
      R"({"max_tokens":8000,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"m","stream":true,"temperature":0.5,"tool_choice":"auto","tools":[{"function":{"description":"","name":"t","parameters":{"type":"object"}},"type":"function"}]})");
  EXPECT_TRUE(body->notes.empty());
}

TEST(EngineBody, ReplyBudget) {
  const std::string tool = R"("tools":[{"name":"t"}],)";
  // The estimate and both limits are the inputs of the budget, and `max_tokens` is the result.
  // `raise_note` is true when the client's own limit was lifted, not whenever a minimum applies.
  struct Case {
    std::uint64_t estimate;  // of the one user message
    bool tools;
    bool thinks;
    std::optional<std::uint64_t> client;
    std::optional<std::uint64_t> window;
    std::uint64_t max_tokens;
    bool raise_note;
  };
  // With no window known, 4096 is the top for a plain model, so 100000 is cut to it, and a limit
  // of 0 becomes 1. A thinking model gets at least 4096, or 5120 with tools: a limit of 100 is
  // raised to 5120 and noted, while no limit gives the same 5120 silently. In the first case the
  // window decides: 3000 tokens in a window of 10000 leave 856 for the reply, below the 4096 asked
  // for.
  const Case cases[] = {
      {3000, false, false, 4096, 10000, 856, false},
      {1, false, false, std::nullopt, std::nullopt, 4096, false},
      {1, false, false, 100000, std::nullopt, 4096, false},
      {1, false, false, 0, std::nullopt, 1, false},
      {1, false, false, 10, std::nullopt, 10, false},
      {1, true, true, 100, std::nullopt, 5120, true},
      {1, true, true, std::nullopt, std::nullopt, 5120, false},
      {1000, false, true, 1024, 200000, 4096, true},
      {1, false, true, 1, std::nullopt, 4096, true},
      {1, false, false, 1, std::nullopt, 1, false},  // cache priming: always 1
  };
  for (const auto& c : cases) {
    std::string body = R"({"model":"m",)" + (c.tools ? tool : std::string()) + R"("messages":[)" +
                       user_message_of_tokens(c.estimate) + "]}";
    auto r = R(body);
    if (c.tools) r.tools = J(R"([{"name":"t"}])");  // keep the fixed overhead small and known
    auto out = prompt::to_openai_compatible_chat_body(r, params(c.client, c.window, c.thinks), {});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->body["max_tokens"], c.max_tokens) << c.estimate << " " << c.max_tokens;
    // Looks at the last note, so the raise note has to be added after the others. The emptiness
    // check comes first because `back()` must not be called on an empty list.
    bool has_raise = !out->notes.empty() && out->notes.back().find("reasons before answering") != std::string::npos;
    EXPECT_EQ(has_raise, c.raise_note) << c.max_tokens;
  }
  // Pins the whole wording once, with the numbers of the 1024 case above, while the table looks
  // just for a phrase of it.
  auto r = R(R"({"model":"m","messages":[)" + user_message_of_tokens(1000) + "]}");
  auto raised = prompt::to_openai_compatible_chat_body(r, params(1024, 200000, true), {});
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->notes, std::vector<std::string>{
                               "'m' reasons before answering and can spend its whole reply budget on that alone — the "
                               "requested max_tokens (1024) was raised to 4096 so a real answer, not an empty one, can "
                               "come back."});
}

TEST(EngineBody, ContextOverflow) {
  // The same 3000 tokens that still got a reply in a window of 10000 are refused in one of 8000.
  // The result is then an error and no body, so nothing may be read from it but the error text.
  auto r = R(R"({"model":"m","messages":[)" + user_message_of_tokens(3000) + "]}");
  auto refused = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, 8000, false), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "This conversation (~3000 estimated tokens) doesn't leave enough room in m's 8000-token context window for "
            "a real response, even after compaction. Start a new conversation, or trim this one manually, and try "
            "again.");
  // Declaring a tool on the same request adds a sentence to the refusal, between the reason and
  // the advice on what to do.
  r.tools = J(R"([{"name":"t"}])");
  // The call needs no `prompt::` in front, because the argument from `params` has a type of that
  // namespace and the compiler looks there too.
  refused = to_openai_compatible_chat_body(r, params(std::nullopt, 8000, false), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      refused.error().find("even after compaction. This request also declares tools, which need a bigger reply "
                           "budget than plain text: a model that reasons before it calls a tool spends the budget "
                           "on reasoning first, so a call cut short mid-reasoning comes back as an empty message "
                           "with no tool call at all. Start a new conversation"),
      std::string::npos)
      << refused.error();
}

TEST(EngineBody, UntranslatableTools) {
  // One nameless tool doesn't fail the request: the good one is sent, and the note counts the
  // dropped one against all that were declared.
  auto r = R(R"({"model":"m","messages":[],"tools":[{"name":"ok"},{"description":"no name"}],"tool_choice":"auto"})");
  auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->body["tools"].size(), 1u);
  EXPECT_EQ(out->notes,
            std::vector<std::string>{"1 of 2 declared tools could not be translated (missing or non-string "
                                     "`name`) and was silently excluded from the request sent to the model."});

  // When no tool survives, `tools` and `tool_choice` must both be left out, as a choice makes no
  // sense without tools. The budget then follows the tools really sent and not those declared, so
  // the minimum is 4096 instead of 5120.
  r = R(R"({"model":"m","messages":[],"tools":[{"description":"no name"}],"tool_choice":"auto"})");
  out = to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, true), {});
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->body.contains("tools") || out->body.contains("tool_choice"));
  EXPECT_EQ(out->body["max_tokens"], 4096);  // the minimum of a thinking model without tools
  EXPECT_EQ(out->notes,
            std::vector<std::string>{"1 of 1 declared tool could not be translated (missing or non-string "
                                     "`name`) and was silently excluded from the request sent to the model."});

  // Tools that are no object, or whose name is not a string, are refused by the client routes' readers; a request
  // made otherwise may still hold them.
  r = R(R"({"model":"m","messages":[]})");
  // Covers three ways to be untranslatable: not an object, no name, and a name that isn't a
  // string.
  r.tools = J(R"([5,{},{"name":1}])");
  out = to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->notes[0].substr(0, 50), "3 of 3 declared tools could not be translated (mis");
  // The verb follows the number of dropped tools and the noun the number declared: "1 of 2
  // declared tools ... was", "1 of 1 declared tool ... was", "3 of 3 declared tools ... were".
  EXPECT_NE(out->notes[0].find("and were silently"), std::string::npos);
}

TEST(EngineBody, ToolChoice) {
  // An absent `engine` means the choice isn't recognised: it must be missing from the body and
  // explained by a note.
  struct Case {
    const char* choice;
    std::optional<std::string> engine;
  };
  // "any" is called "required" on the engine's side, and a named tool becomes a function object.
  // The flag against parallel calls isn't carried over and brings no note. An object already in
  // the engine's form passes with its extra members. A tool choice without a name, an unknown
  // word, a number and a list all count as unrecognised.
  const Case cases[] = {
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"tool","name":"Read","disable_parallel_tool_use":true})",
       R"({"function":{"name":"Read"},"type":"function"})"},
      {R"("auto")", R"("auto")"},
      {R"("none")", R"("none")"},
      {R"("required")", R"("required")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"auto","disable_parallel_tool_use":true})", R"("auto")"},
      {R"({"type":"function","function":{"name":"x"},"extra":1})",
       R"({"extra":1,"function":{"name":"x"},"type":"function"})"},
      {R"({"type":"tool"})", std::nullopt},
      {R"("sometimes")", std::nullopt},
      {R"(7)", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set on the request itself: the client routes' readers refuse a choice that is neither a string nor an object.
    auto r = R(R"({"model":"m","messages":[],"tools":[{"name":"Read"}]})");
    r.tool_choice = J(c.choice);
    auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
    ASSERT_TRUE(out.ok());
    if (c.engine) {
      EXPECT_EQ(out->body["tool_choice"], J(*c.engine)) << c.choice;
      EXPECT_TRUE(out->notes.empty()) << c.choice;
    } else {
      EXPECT_FALSE(out->body.contains("tool_choice")) << c.choice;
      ASSERT_EQ(out->notes.size(), 1u) << c.choice;
      // The note quotes the choice as JSON text, so the string "sometimes" shows up with its
      // quotes and can't be confused with a bare value.
      EXPECT_EQ(out->notes[0], "The client sent a `tool_choice` Zorvane doesn't recognize (" + json::dump(J(c.choice)) +
                                   ") — it was not forwarded, so the model chose tools freely instead.");
    }
  }
  // Without tools the choice is dropped before it matters whether it is valid, so even an
  // unrecognised one leaves no note.
  auto r = R(R"({"model":"m","messages":[],"tool_choice":{"type":"tool"}})");
  auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  EXPECT_FALSE(out->body.contains("tool_choice"));
  EXPECT_TRUE(out->notes.empty());
}

TEST(EngineBody, SystemAndDeveloperMessages) {
  struct Case {
    const char* request_members;
    const char* messages;
  };
  // Texts from before the conversation starts are gathered into one system message, with a blank
  // line between them. A later one joins the last message sent, be it a user's or a tool result.
  // An assistant message with null content isn't sent, so the text after it still counts as early
  // and joins "A". A system message without any text adds nothing, not even an empty system
  // message.
  const Case cases[] = {
      {R"("system":"A","messages":[{"role":"developer","content":"B"},{"role":"user","content":"u"}])",
       R"([{"content":"A\n\nB","role":"system"},{"content":"u","role":"user"}])"},
      {R"("messages":[{"role":"user","content":"u1"},{"role":"system","content":"S"},{"role":"assistant","content":"a1"}])",
       R"([{"content":"u1\n\nS","role":"user"},{"content":"a1","role":"assistant"}])"},
      {R"("system":"A","messages":[{"role":"assistant","content":null},{"role":"system","content":"late"}])",
       R"([{"content":"A\n\nlate","role":"system"}])"},
      {R"("messages":[{"role":"system","content":[{"type":"image","source":{"media_type":"image/png","data":"D"}}]},{"role":"system","content":""},{"role":"user","content":"u"}])",
       R"([{"content":"u","role":"user"}])"},
      {R"("messages":[{"role":"user","content":[{"type":"text","text":"u"}]},{"role":"system","content":[{"type":"text","text":"env"}]},{"role":"system","content":"more"}])",
       R"([{"content":"u\n\nenv\n\nmore","role":"user"}])"},
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]},{"role":"system","content":"note"}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t","type":"function"}]},{"content":"r\n\nnote","role":"tool","tool_call_id":"t"}])"},
      // after a turn of results and words, the words come last, and the late text joins them
      {R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},{"role":"user","content":[{"type":"text","text":"w"},{"type":"tool_result","tool_use_id":"t","content":"r"}]},{"role":"system","content":"note"}])",
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"t","type":"function"}]},{"content":"r","role":"tool","tool_call_id":"t"},{"content":"w\n\nnote","role":"user"}])"},
  };
  for (const auto& c : cases) {
    auto r = R(std::string(R"({"model":"m",)") + c.request_members + "}");
    auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->body["messages"], J(c.messages)) << c.request_members;
    // Moving a system or developer text is normal handling and must not fill the notes.
    EXPECT_TRUE(out->notes.empty()) << c.request_members;
  }
  // A user message whose content is a list: late system texts join it as text parts.
  auto r = R(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"u"},{"type":"image","source":{"media_type":"image/png","data":"D"}}]},{"role":"system","content":"env"}]})");
  auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  // An image keeps the content a list, so the late text becomes a part of its own at the end, and
  // the blank line used between joined strings isn't needed.
  EXPECT_EQ(out->body["messages"][0]["content"].back(), J(R"({"type":"text","text":"env"})"));
}

TEST(EngineBody, ReasoningAndStreamKeys) {
  // Turning reasoning off uses a different member than setting a level: a template switch instead
  // of `reasoning_effort`. The cases here show one or the other in a body, not both.
  auto r = R(R"({"model":"m","messages":[],"output_config":{"effort":"none"}})");
  auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  EXPECT_EQ(out->body["chat_template_kwargs"], J(R"({"enable_thinking":false})"));
  EXPECT_FALSE(out->body.contains("reasoning_effort"));
  // A request that doesn't stream leaves the member out rather than sending false.
  EXPECT_FALSE(out->body.contains("stream"));

  // Enabled thinking alone asks for High, which the cap then lowers, so the body says "medium".
  // The token budget of 1000 has no bearing on the level.
  r = R(R"({"model":"m","messages":[],"thinking":{"type":"enabled","budget_tokens":1000}})");
  auto p = params(std::nullopt, std::nullopt, false);
  p.effort_cap = "medium";
  out = to_openai_compatible_chat_body(r, p, {});
  EXPECT_EQ(out->body["reasoning_effort"], "medium");
  EXPECT_FALSE(out->body.contains("chat_template_kwargs"));

  // With nothing asked for and no cap, the members stay out of the body, which leaves the engine
  // to its own defaults.
  r = R(R"({"model":"m","messages":[]})");
  out = to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  EXPECT_FALSE(out->body.contains("reasoning_effort") || out->body.contains("chat_template_kwargs") ||
               out->body.contains("temperature") || out->body.contains("tools"));
}

// The results follow their calls in the order the calls were made, and the words of their turn follow them.
TEST(EngineBody, MultiTurnToolConversationKeepsCallOrder) {
  // The answers come back as c2, c1 while the calls were made as c1, c2, so passing the blocks
  // through in their own order would fail here. The thinking block isn't sent on.
  auto r = R(R"({"model":"m","messages":[
    {"role":"user","content":"list and read"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"two calls"},{"type":"text","text":"ok"},
      {"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}},
      {"type":"tool_use","id":"c2","name":"Read","input":{"path":"a.txt"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"c2","content":"A"},
                              {"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"a.txt"}]},
                              {"type":"text","text":"go on"}]}]})");
  auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), {});
  ASSERT_TRUE(out.ok());
  const Value& m = out->body["messages"];
  // Five messages: the request, the model's text with both calls, two tool results and the closing
  // words.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1]["content"], "ok");
  EXPECT_EQ(m[2]["tool_call_id"], "c1");
  EXPECT_EQ(m[3]["tool_call_id"], "c2");
  EXPECT_EQ(m[4], J(R"({"content":"go on","role":"user"})"));
  EXPECT_TRUE(out->notes.empty());
}

// Each turn reaches the engine as one message, however the client split it: the model's text and the calls beside
// it (in either order) are one assistant message, with the calls in order and their arguments as sent; a message of
// the model's with nothing in it is not sent; the user's messages in a row are one. The results of a turn go right
// after the calls they answer, before the turn's words, whatever the order of its messages and blocks.
TEST(EngineBody, EachTurnIsOneEngineMessage) {
  // The keys are y before x on purpose. The raw text stored for id "a" keeps that order in the
  // engine's arguments, while arguments written anew would have x first.
  const std::string call_a = R"({"type":"tool_use","id":"a","name":"f","input":{"y":2,"x":1}})";
  const std::string call_b = R"({"type":"tool_use","id":"b","name":"g","input":{}})";
  const std::string calls_ab =
      R"("tool_calls":[{"function":{"arguments":"{\"y\":2,\"x\":1}","name":"f"},"id":"a","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"g"},"id":"b","type":"function"}])";
  const std::string image = R"({"type":"image","source":{"media_type":"image/png","data":"D"}})";
  struct Case {
    std::string messages;
    std::string engine;
  };
  // The first case builds call c from call a by adding a second `id` member, and the parser takes
  // the later one. Its input equals that of a, but no raw text is stored under "c", so its
  // arguments come out with x first. In user turns that are joined, an image keeps its place
  // between texts, unlike inside a single message, and a text after a late system text goes on
  // after one newline: "u1\n\nS\nu2".
  const Case cases[] = {
      // codex's first turn, and a streamed reply of calls only replayed with its empty message, before or after them
      {R"({"role":"user","content":"env"},{"role":"user","content":[{"type":"text","text":"ask"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":""}]},{"role":"assistant","content":[)" +
           call_a + R"(]},{"role":"assistant","content":[)" + call_b +
           R"(]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"B"}]},)"
           R"({"role":"assistant","content":[)" +
           call_a.substr(0, call_a.size() - 1) + R"(,"id":"c"}]},{"role":"assistant","content":"   "})",
       R"([{"content":"env\nask","role":"user"},{"content":null,"role":"assistant",)" + calls_ab +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},{"content":"B","role":"tool","tool_call_id":"b"},)"
           R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1,\"y\":2}","name":"f"},)"
           R"("id":"c","type":"function"}]}])"},
      // text before the calls and after them joins in item order; an empty text adds nothing
      {R"({"role":"user","content":"u"},{"role":"assistant","content":"first"},{"role":"assistant","content":[)" +
           call_a +
           R"(]},{"role":"assistant","content":""},{"role":"assistant","content":[{"type":"text","text":"then"},)" +
           call_b + "]}",
       R"([{"content":"u","role":"user"},{"content":"first\nthen","role":"assistant",)" + calls_ab + "}]"},
      // images join the user's turn as parts, a text right after a text joining it
      {R"({"role":"user","content":[{"type":"text","text":"look"},)" + image +
           R"(]},{"role":"user","content":"and this"},{"role":"user","content":[)" + image + "]}",
       R"([{"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"},)"
       R"({"text":"and this","type":"text"},{"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"}],"role":"user"}])"},
      // a late system text joins the turn it follows, which goes on after it
      {R"({"role":"user","content":"u1"},{"role":"system","content":"S"},{"role":"user","content":"u2"})",
       R"([{"content":"u1\n\nS\nu2","role":"user"}])"},
      // roles of other names are not joined
      {R"({"role":"tool","content":"t1"},{"role":"tool","content":"t2"})",
       R"([{"content":"t1","role":"tool"},{"content":"t2","role":"tool"}])"},
      // Claude Code's reminder on the turn of the results, before them or after them: the results first, in the
      // order of their calls, then the words
      {R"({"role":"user","content":"u"},{"role":"assistant","content":[)" + call_a + "," + call_b +
           R"(]},{"role":"user","content":[{"type":"text","text":"<system-reminder>R</system-reminder>"},)"
           R"({"type":"tool_result","tool_use_id":"b","content":"B"},{"type":"tool_result","tool_use_id":"a","content":"A"}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls_ab +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},{"content":"B","role":"tool","tool_call_id":"b"},)"
           R"({"content":"<system-reminder>R</system-reminder>","role":"user"}])"},
      {R"({"role":"user","content":"u"},{"role":"assistant","content":[)" + call_a + "," + call_b +
           R"(]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"},)"
           R"({"type":"tool_result","tool_use_id":"b","content":"B"},{"type":"text","text":"<system-reminder>R</system-reminder>"}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls_ab +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},{"content":"B","role":"tool","tool_call_id":"b"},)"
           R"({"content":"<system-reminder>R</system-reminder>","role":"user"}])"},
      // the turn split into messages (as the OpenAI routes give it): words before a result, between results, an
      // image after them; each result still follows the calls, and the words and images are one message after them
      {R"({"role":"user","content":"u"},{"role":"assistant","content":[)" + call_a + "," + call_b +
           R"(]},{"role":"user","content":"w1"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]},)"
           R"({"role":"user","content":[{"type":"text","text":"w2"}]},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"B"}]},{"role":"user","content":[)" +
           image + "]}",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls_ab +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},{"content":"B","role":"tool","tool_call_id":"b"},)"
           R"({"content":[{"text":"w1\nw2","type":"text"},{"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"}],"role":"user"}])"},
      // words after an answer of the model's that made no calls stay where they are
      {R"({"role":"user","content":"u"},{"role":"assistant","content":"a"},{"role":"user","content":"w"})",
       R"([{"content":"u","role":"user"},{"content":"a","role":"assistant"},{"content":"w","role":"user"}])"},
  };
  for (const auto& c : cases) {
    auto r = R(R"({"model":"m","messages":[)" + c.messages + "]}");
    // The client's own text of a call's arguments.
    const RequestContext context{std::make_shared<const RawToolInputs>(RawToolInputs{{"a", R"({"y":2,"x":1})"}})};
    auto out = prompt::to_openai_compatible_chat_body(r, params(std::nullopt, std::nullopt, false), context);
    ASSERT_TRUE(out.ok());
    // Both sides are compared as parsed JSON, so the order of members in the expected text doesn't
    // matter. The arguments are strings, though, and there the order of keys counts.
    EXPECT_EQ(out->body["messages"], J(c.engine)) << c.messages;
    // `front()` is reached just when the check fails, which is when a note exists, so it isn't
    // called on an empty list.
    EXPECT_TRUE(out->notes.empty()) << c.messages << "\n" << out->notes.front();
  }
}

// A result that answers no outstanding call (one of the calls of the model's turn right before it, not answered yet)
// reaches the model as words of its own turn, naming the id it gives (chat templates refuse a tool message without
// its call, or leave its output out), among the turn's texts in block order; its images join the turn's. The results
// that answer calls stay tool messages right after them, and the turns still alternate. The Live Log note names the
// ids and the calls outstanding.
TEST(EngineBody, AResultThatAnswersNoCallIsWordsOfItsTurn) {
  // Whole assistant messages here, unlike the bare blocks of the same names in the test before.
  const std::string call_a = R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"f","input":{}}]})";
  const std::string call_b = R"({"role":"assistant","content":[{"type":"tool_use","id":"b","name":"f","input":{}}]})";
  const std::string calls = R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"a","type":"function"}])";
  const std::string calls_b = R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"b","type":"function"}])";
  const std::string image = R"({"type":"image","source":{"media_type":"image/png","data":"D"}})";
  const std::string image_part = R"({"image_url":{"url":"data:image/png;base64,D"},"type":"image_url"})";
  // Follows the id in the heading that stands in for the lost link to a call. The result's output
  // comes on the next line, or nothing follows when the output is empty.
  const std::string no_call = " (it answers no outstanding call):";
  // `unmatched` and `outstanding` are the two id lists as the note prints them, with brackets and
  // quotes, so an escaped id must be written here in its escaped form.
  struct Case {
    const char* shape;
    std::string messages;
    std::string engine;
    std::string unmatched;    // the ids the note names
    std::string outstanding;  // and the ids outstanding it names
  };
  // Each turn of the model starts the outstanding list afresh. After call b, a late answer to a is
  // unmatched and the list is ["b"], and after a plain text reply the list is empty. An id that
  // was answered once, or whose call comes later, doesn't match either. An empty id is treated
  // like a missing one, and a failed result keeps its "[Tool error]" prefix under the heading.
  const Case cases[] = {
      {"a first turn holding a result, and one with no output",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":"out"},)"
       R"({"type":"tool_result","tool_use_id":"toolu_8","content":""}]})",
       R"([{"content":"Tool result for tool_use_id \"toolu_9\")" + no_call +
           R"(\nout\nTool result for tool_use_id \"toolu_8\")" + no_call + R"(","role":"user"}])",
       R"(["toolu_9", "toolu_8"])", "[]"},
      {"a result after the model's answer, of a call answered already, and failed ones without an id and with an "
       "empty one",
       R"({"role":"user","content":"u"},)" + call_a +
           R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]},)"
           R"({"role":"assistant","content":"done"},{"role":"user","content":[)"
           R"({"type":"tool_result","tool_use_id":"a","content":"again"},{"type":"text","text":"w"},)"
           R"({"type":"tool_result","content":"R","is_error":true},)"
           R"({"type":"tool_result","tool_use_id":"","content":"E","is_error":true}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},{"content":"done","role":"assistant"},)"
           R"({"content":"Tool result for tool_use_id \"a\")" +
           no_call + R"(\nagain\nw\nTool result with no tool_use_id)" + no_call +
           R"(\n[Tool error] R\nTool result with no tool_use_id)" + no_call + R"(\n[Tool error] E","role":"user"}])",
       R"(["a", "<tool_result with no tool_use_id>", "<tool_result with no tool_use_id>"])", "[]"},
      {"an output before its call (each result its own message, as the OpenAI routes give it)",
       R"({"role":"user","content":"u"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"early"}]},)" +
           call_a + R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"A"}]})",
       R"([{"content":"u\nTool result for tool_use_id \"a\")" + no_call +
           R"(\nearly","role":"user"},)"
           R"({"content":null,"role":"assistant",)" +
           calls + R"(},{"content":"A","role":"tool","tool_call_id":"a"}])",
       R"(["a"])", "[]"},
      {"the first answer to an earlier round's call, after the next round's calls",
       R"({"role":"user","content":"u"},)" + call_a + R"(,{"role":"user","content":"W"},)" + call_b +
           R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"b","content":"B"},)"
           R"({"type":"tool_result","tool_use_id":"a","content":"late"}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls +
           R"(},{"content":"W","role":"user"},{"content":null,"role":"assistant",)" + calls_b +
           R"(},{"content":"B","role":"tool","tool_call_id":"b"},)"
           R"({"content":"Tool result for tool_use_id \"a\")" +
           no_call + R"(\nlate","role":"user"}])",
       R"(["a"])", R"(["b"])"},
      {"the first answer to a call, after the model's text reply",
       R"({"role":"user","content":"u"},)" + call_a +
           R"(,{"role":"user","content":"W"},{"role":"assistant","content":"I could not read it."},)"
           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"late"}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls +
           R"(},{"content":"W","role":"user"},{"content":"I could not read it.","role":"assistant"},)"
           R"({"content":"Tool result for tool_use_id \"a\")" +
           no_call + R"(\nlate","role":"user"}])",
       R"(["a"])", "[]"},
      {"a turn mixing an answer, a result that answers no call with an image, and words",
       R"({"role":"user","content":"u"},)" + call_a +
           R"(,{"role":"user","content":[{"type":"text","text":"before"},)"
           R"({"type":"tool_result","tool_use_id":"z","content":[{"type":"text","text":"Z"},)" +
           image + R"(]},{"type":"text","text":"after"},{"type":"tool_result","tool_use_id":"a","content":"A"}]})",
       R"([{"content":"u","role":"user"},{"content":null,"role":"assistant",)" + calls +
           R"(},{"content":"A","role":"tool","tool_call_id":"a"},)"
           R"({"content":[{"text":"before\nTool result for tool_use_id \"z\")" +
           no_call + R"(\nZ\nafter","type":"text"},)" + image_part + R"(],"role":"user"}])",
       R"(["z"])", R"(["a"])"},
      {"one in a message of the model's keeps its role",
       R"({"role":"user","content":"u"},{"role":"assistant","content":[{"type":"text","text":"t"},)"
       R"({"type":"tool_result","tool_use_id":"q\"","content":"Q"}]})",
       R"([{"content":"u","role":"user"},{"content":"t\nTool result for tool_use_id \"q\\\"\")" + no_call +
           R"(\nQ","role":"assistant"}])",
       R"(["q\""])", "[]"},
  };
  for (const auto& c : cases) {
    // Adds the name of the shape to a failure message, since the checks below don't print the case
    // themselves.
    SCOPED_TRACE(c.shape);
    auto out = prompt::to_openai_compatible_chat_body(R(R"({"model":"m","messages":[)" + c.messages + "]}"),
                                                      params(std::nullopt, std::nullopt, false), {});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->body["messages"], J(c.engine));
    // However many results of a message are unmatched, they share one note. The checks that follow
    // depend on it being the first and only one.
    ASSERT_EQ(out->notes.size(), 1u);
    const std::string not_outstanding =
        " did not match any still-unanswered tool_use id of the model's turn right before them "
        "(outstanding ids at this point: ";
    const std::string as_words =
        ") — sending their output to the model as words of their turn rather than dropping them";
    EXPECT_EQ(out->notes[0], "tool_result tool_use_id(s) " + c.unmatched + not_outstanding + c.outstanding + as_words);
  }
}

// A turn of many calls answered one message at a time: each note that lists the outstanding calls, or those issued
// twice, is what the Live Log keeps of it, which the body's conversion writes without the whole list.
TEST(EngineBody, NotesListingManyCallsAreWhatTheLiveLogKeepsOfThem) {
  // Builds 600 calls out of 300 ids issued twice each, so the list of outstanding ids and the list
  // of repeated ids are both far longer than the log keeps. `ids` has to hold them in call order,
  // as it serves as the outstanding list further down.
  Value calls = Value::array();
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      // The accented letter takes two bytes in UTF-8, so a cut counted in bytes can fall inside a
      // character, and both ways of shortening must agree on how to handle that.
      ids.push_back("toolu_\u00e9" + std::to_string(i));
      calls.push_back({{"type", "tool_use"}, {"id", ids.back()}, {"name", "f"}, {"input", Value::object()}});
    }
  }
  // Makes one user message with a result block per id, in the order given.
  const auto results = [](std::vector<std::string> answered) {
    Value blocks = Value::array();
    for (auto& id : answered) blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}});
    return AnthropicMessage{"user", blocks};
  };
  // The first answer uses up one of the two places of id 7 and also names an id no call has. The
  // second uses up the other place, and the third answers id 8. Other ids stay repeated
  // throughout, so all three answers bring the note on repeated ids.
  const AnthropicMessage answers[] = {results({"toolu_\u00e97", "missing"}), results({"toolu_\u00e97"}),
                                      results({"toolu_\u00e98"})};
  AnthropicRequest request;
  request.messages.push_back(M("user", R"("go")"));
  request.messages.push_back(AnthropicMessage{"assistant", calls});
  for (const auto& answer : answers) request.messages.push_back(answer);
  auto out = prompt::to_openai_compatible_chat_body(request, params(std::nullopt, std::nullopt, false), {});
  ASSERT_TRUE(out.ok());

  // The same messages one at a time, each note written whole.
  std::vector<std::string> whole;
  // The order matters, because each conversion removes its answered ids from `ids`, just as the
  // whole-body builder must carry its own list from message to message.
  for (const auto& answer : answers) {
    for (auto& note : convert(answer, ids).notes) whole.push_back(std::move(note));
  }
  ASSERT_EQ(whole.size(), 4u);  // three of the calls issued twice, one of a result that answers none
  ASSERT_EQ(out->notes.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Makes sure the comparison below means something: a note that already fitted the limit would
    // pass without being shortened at all.
    EXPECT_GT(whole[i].size(), 4 * log::kMaxSummaryBytes) << i;
    // The builder's short form must equal the full note cut down afterwards, byte for byte. A
    // change to the wording or to the cutting has to keep both ways in step.
    EXPECT_EQ(out->notes[i], util::ends_within_bytes(whole[i], log::kMaxSummaryBytes)) << i;
  }
}

// ------------------------------------------------------------------------------------ appended notes

TEST(AppendedNotes, InjectAndExtract) {
  // `extractable` tells whether the note can be read back by comparing the system value from
  // before with the one from after.
  struct Case {
    std::optional<std::string> system;  // JSON text
    const char* after;                  // JSON text of `system` after injecting "N"
    bool extractable;
  };
  // The note takes the form of what is there: text gets a blank line and the note, a list gets a
  // new text block, and an absent value becomes the note itself. An object is first turned into
  // its JSON text. That changes its kind, so comparing before and after no longer finds the note.
  const Case cases[] = {
      {std::nullopt, R"("N")", true},
      {R"("S")", R"("S\n\nN")", true},
      {R"([{"type":"text","text":"A"},{"type":"text","text":"B"}])",
       R"([{"type":"text","text":"A"},{"type":"text","text":"B"},{"type":"text","text":"N"}])", true},
      {R"({"k":1})", R"("{\"k\":1}\n\nN")", false},
  };
  for (const auto& c : cases) {
    AnthropicRequest r;
    if (c.system) r.system = J(*c.system);
    // A copy, taken before the call below changes the request in place.
    const auto before = r.system;
    prompt::inject_grounding_note(r, "N");
    EXPECT_EQ(*r.system, J(c.after));
    EXPECT_EQ(prompt::extract_appended_note(before, r.system),
              c.extractable ? std::optional<std::string>("N") : std::nullopt);
  }
}

TEST(AppendedNotes, ExtractionCases) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<std::string> note;
  };
  // A text must start with the whole old text and then a blank line: "S\n\n" holds an empty note,
  // which isn't the same as no note, while "SX" and "S\n" hold none. For lists the last block
  // counts, and it needs a string as its text. The blocks before it aren't compared, so "changed"
  // in place of "A" still gives "N". With no value before, two blocks are too many to name one as
  // the note.
  const Case cases[] = {
      {R"("S")", R"("SX")", std::nullopt},
      {R"("S")", R"("S\n\n")", ""},
      {R"("S")", R"("S\n")", std::nullopt},
      {R"("S")", R"("T\n\nN")", std::nullopt},
      {std::nullopt, R"([{"type":"text","text":"N"}])", "N"},
      {std::nullopt, R"([{"type":"text","text":"N"},{"type":"text","text":"M"}])", std::nullopt},
      {R"([{"text":"A"}])", R"([{"text":"changed"},{"text":5}])", std::nullopt},
      {R"([{"text":"A"}])", R"([{"text":"changed"},{"text":"N"}])", "N"},
      {R"("S")", std::nullopt, std::nullopt},
      {R"("S")", R"([{"text":"N"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent value is kept apart from JSON null, so a case without a text leaves the optional
    // empty.
    std::optional<Value> before, after;
    if (c.before) before = J(*c.before);
    if (c.after) after = J(*c.after);
    EXPECT_EQ(prompt::extract_appended_note(before, after), c.note);
  }
}

TEST(AppendedNotes, NewestUserMessage) {
  // The last message has the role "User", which isn't the exact role "user", so the note must go
  // past it to the third message. That one holds a list, and the note becomes a new text block
  // after the tool result.
  auto r = R(R"({"model":"m","messages":[{"role":"user","content":"u1"},{"role":"assistant","content":"a"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]},{"role":"assistant","content":"b"},
      {"role":"User","content":"not me"}]})");
  prompt::append_note_to_newest_user_message(r, "N");
  // The older user message stays as it was: one message gets the note, not all of the user's.
  EXPECT_EQ(r.messages[0].content, "u1");
  EXPECT_EQ(r.messages[2].content.back(), J(R"({"type":"text","text":"N"})"));
  EXPECT_EQ(r.messages[4].content, "not me");

  // Null content is replaced by the note with no blank line before it, text gets the blank line,
  // and a number is first turned into its JSON text, so 7 becomes "7\n\nN".
  const std::pair<const char*, const char*> contents[] = {
      {"null", R"("N")"}, {R"("u")", R"("u\n\nN")"}, {"7", R"("7\n\nN")"}};
  for (const auto& [content, after] : contents) {
    AnthropicRequest one;
    one.messages = {M("user", content)};
    prompt::append_note_to_newest_user_message(one, "N");
    EXPECT_EQ(one.messages[0].content, J(after)) << content;
  }
  // Without a user message the call changes nothing: no message is added and the assistant's text
  // is left alone.
  AnthropicRequest none;
  none.messages = {M("assistant", R"("a")")};
  prompt::append_note_to_newest_user_message(none, "N");
  EXPECT_EQ(none.messages[0].content, "a");
}

}  // namespace
}  // namespace zv
