#include "protocol/tool_namespaces.hpp"

#include <gtest/gtest.h>

using namespace zv::protocol;

namespace zv {
namespace {

// The cases the gateway's own tests over HTTP leave out: tools of two namespaces, or of one namespace, sharing a
// name, and a namespaced form another tool already holds as its own.
TEST(NamespacedToolNames, EveryToolOfTheRequestGetsANameOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> plain;
    std::vector<NamespacedToolName> namespaced;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"names no other tool holds", {"shell"}, {{"a", "spawn"}, {"a", "close"}}, {"spawn", "close"}},
      {"two namespaces share a name",
       {},
       {{"a", "spawn"}, {"b", "spawn"}, {"b", "close"}},
       {"a__spawn", "b__spawn", "close"}},
      {"a namespace lists a name twice", {}, {{"a", "spawn"}, {"a", "spawn"}}, {"a__spawn", "a__spawn_2"}},
      {"the namespaced form is a tool's own name",
       {"spawn", "a__spawn_2"},
       {{"a", "spawn"}, {"b", "a__spawn"}},
       {"a__spawn_3", "a__spawn"}},
      {"many tools under one namespaced form, some of its suffixes taken",
       {"spawn", "a__spawn_3", "b__spawn_2"},
       {{"a", "spawn"}, {"b", "spawn"}, {"a", "spawn"}, {"a", "spawn"}, {"b", "spawn"}, {"a", "spawn_2"}},
       {"a__spawn", "b__spawn", "a__spawn_2", "a__spawn_4", "b__spawn_3", "spawn_2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_names_of_namespaced_tools(c.plain, c.namespaced), c.names) << c.what;
  }
}

}  // namespace
}  // namespace zv
