#include "protocol/raw_tool_inputs.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

using namespace zv::protocol;

namespace zv {
namespace {

using testing::nested_lists;

TEST(ShadowParse, CollectsRawInputsAsWritten) {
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
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("t1"), R"({"z" :  "later"})");
  EXPECT_EQ(map->at("t2"), R"({"path": "x",  "n": 1.50})");
  EXPECT_FALSE(map->contains("bad"));  // its message also held an id that is not text
}

TEST(ShadowParse, ScalarAndEscapedInputs) {
  auto map = shadow_parse_raw_tool_use_inputs(
      R"({"messages":[{"content":[{"type":"tool_use","id":"s","input":"caf\u00e9 \"q\""},{"type":"tool_use","id":"n","input":1e2},{"type":"tool_use","id":"z","input":null}]}]})");
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(map->at("s"), R"("caf\u00e9 \"q\"")");
  EXPECT_EQ(map->at("n"), "1e2");
  EXPECT_FALSE(map->contains("z"));
}

TEST(ShadowParse, FailuresOfTheWholeBody) {
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"(["m", 1, []])").ok());
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"({"messages":[],"messages":[]})").ok());
  EXPECT_FALSE(shadow_parse_raw_tool_use_inputs(R"({"messages":5})").ok());
  auto ok = shadow_parse_raw_tool_use_inputs(R"({"model":"m"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
}

TEST(ShadowParse, DeeplyNestedValues) {
  const std::string deep = nested_lists(200);
  auto map = shadow_parse_raw_tool_use_inputs(R"({"metadata":)" + deep +
                                              R"(,"messages":[{"content":[{"type":"tool_use","id":"t","x":)" + deep +
                                              R"(,"input":{"b":1,"a":2}}]}]})");
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(map->at("t"), R"({"b":1,"a":2})");

  auto refused = shadow_parse_raw_tool_use_inputs(R"({"messages":{"x":)" + deep + "}}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: map, expected a sequence");
}

TEST(RequestContext, LookupOnlyWithAStore) {
  RequestContext none;
  EXPECT_FALSE(lookup_raw_tool_input(none, "t1"));
  RequestContext with{std::make_shared<RawToolInputs>(RawToolInputs{{"t1", "{ }"}})};
  EXPECT_EQ(lookup_raw_tool_input(with, "t1"), "{ }");
  EXPECT_FALSE(lookup_raw_tool_input(with, "t2"));
}

}  // namespace
}  // namespace zv
