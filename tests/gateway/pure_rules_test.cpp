// The pure rules of access control and client recognition, as tables.
#include <gtest/gtest.h>

#include "context/auth.hpp"
#include "platform/port_holder.hpp"
#include "sessions/client.hpp"

using namespace zv::context;

namespace zv {
namespace {

// Runs tables of inputs through four functions and compares each result with the value its row
// expects, with no server or socket involved. The loopback and port-holder tables pass plain
// strings, while the session and label tables first build a header map through headers(). Rows
// share no state, so a new rule can be pinned by adding a row. Each check streams text from its
// row, which tells the failing row apart from its neighbours.
TEST(HostIsLoopback, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"localhost:54321", true},
      {"LOCALHOST:54321", true},
      {"127.0.0.1:54321", true},
      {"[::1]:54321", true},
      {"[::1]", true},
      {"localhost:", true},
      {"127.0.0.1:anything", true},
      {"[localhost]:54321", true},
      {"[127.0.0.1]", true},
      {"::1", false},
      {"0.0.0.0:54321", false},
      {"127.0.0.2", false},
      {"localhost.", false},
      {"192.168.1.10:54321", false},
      {"user@localhost", false},
      {"[::1]x", false},
      {"", false},
      {"[::1", false},
      {":54321", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
}

TEST(PortHolder, RecognisesOnlyCopiesOfThisApplication) {
  // The bundle name matches in any letter case and may carry a space and a number, so "zorvane
  // 12.app" counts. "Zorvane2", "Zorvane " and "Zorvane copy" do not. Arguments after the program
  // are tolerated, but a matching path that appears only as an argument of another program must
  // not count.
  struct Case {
    const char* command;
    bool ours;
  } cases[] = {
      {"/Applications/Zorvane.app/Contents/MacOS/Zorvane", true},
      {"/Applications/Zorvane 2.app/Contents/MacOS/Zorvane", true},
      {"/Users/u/Downloads/zorvane 12.app/Contents/MacOS/Zorvane --flag", true},
      {"Zorvane.app/Contents/MacOS/Zorvane", true},
      {"/Applications/Zorvane2.app/Contents/MacOS/Zorvane", false},
      {"/Applications/Zorvane .app/Contents/MacOS/Zorvane", false},
      {"/Applications/Zorvane copy.app/Contents/MacOS/Zorvane", false},
      {"/Applications/Other.app/Contents/MacOS/x /Applications/Zorvane.app/Contents/MacOS/Zorvane", false},
      {"node /usr/lib/node_modules/vite/bin/vite.js --port 54321", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::port_holder_is_another_zorvane(c.command), c.ours) << c.command;
}

// Adds the pairs in list order; an empty list gives an empty map, the case of a request without
// headers. Values are std::string so that rows can pass computed ones, such as 129 repeated
// letters.
http::HeaderMap headers(std::initializer_list<std::pair<const char*, std::string>> list) {
  http::HeaderMap h;
  for (const auto& [n, v] : list) h.add(n, v);
  return h;
}

TEST(SessionIdentity, FirstUsableHeaderWins) {
  // Sits exactly on the length limit: 128 characters are accepted, while 129 in the first header
  // make the lookup move on to "session-id" and return "s1".
  const std::string allowed128(128, 'a');
  struct Case {
    const char* what;
    http::HeaderMap h;
    // Empty when no usable identity is expected; the row's source is then not compared.
    std::optional<std::string> raw;
    std::string source;
  } cases[] = {
      {"none", headers({}), std::nullopt, ""},
      {"claude code", headers({{"x-claude-code-session-id", "abc-1.2:3_4"}}), "abc-1.2:3_4", "claude-code-header"},
      {"too long falls through to codex",
       headers({{"x-claude-code-session-id", std::string(129, 'a')}, {"session-id", "s1"}}), "s1", "codex-header"},
      {"exactly 128", headers({{"x-session-id", allowed128}}), allowed128, "opencode-header"},
      {"space", headers({{"session-id", "a b"}}), std::nullopt, ""},
      {"slash", headers({{"session-id", "a/b"}}), std::nullopt, ""},
      {"at sign", headers({{"session-id", "a@b"}}), std::nullopt, ""},
      {"empty", headers({{"session-id", ""}}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto id = sessions::session_identity(c.h);
    // Must be an assertion that stops the test: the block below dereferences c.raw after checking
    // only id, which is valid only if both agree.
    ASSERT_EQ(id.has_value(), c.raw.has_value()) << c.what;
    if (id) {
      EXPECT_EQ(id->raw_id, *c.raw) << c.what;
      EXPECT_EQ(id->source, c.source) << c.what;
    }
  }
}

TEST(ClientLabel, Table) {
  const std::string claude_code = "Claude Code (an agentic coding CLI)";
  const std::string generic = "an agentic coding tool";
  // Expected for the JS and Python user agents; the Go one gets the generic label.
  const std::string sdk =
      "an OpenAI SDK client (a script or app calling Zorvane's OpenAI-compatible API directly, not an agentic coding "
      "tool)";
  struct Case {
    const char* what;
    http::HeaderMap h;
    // Compared in full, so any change to the wording of a label has to be made here too.
    std::string label;
  } cases[] = {
      {"nothing", headers({}), generic},
      {"hermes beats the user agent", headers({{"x-zorvane-client", "HeRmEs"}, {"user-agent", "claude-cli/1"}}),
       "Hermes (an agentic coding CLI)"},
      {"claude desktop", headers({{"x-zorvane-client", "claude-desktop"}}),
       "Claude Desktop (an agentic coding app \u2014 has extra built-in capabilities beyond a terminal CLI, such as "
       "the Browser tool)"},
      {"x-app cli-bg", headers({{"x-app", "cli-bg"}}), claude_code},
      {"upper-case claude-cli", headers({{"user-agent", "CLAUDE-CLI/2.0 (external)"}}), claude_code},
      {"claude-cli without slash", headers({{"user-agent", "claude-cli"}}), generic},
      {"beta list", headers({{"anthropic-beta", "x,claude-code-20250219"}}), claude_code},
      {"codex originator", headers({{"originator", "codex_exec"}}), "Codex (an agentic coding CLI)"},
      {"codex user agent", headers({{"user-agent", "codex_cli_rs/0.1"}}), "Codex (an agentic coding CLI)"},
      {"opencode", headers({{"user-agent", "opencode/1.0"}}), "OpenCode (an agentic coding CLI)"},
      {"pi", headers({{"user-agent", "pi (linux)"}}), "Pi (an agentic coding CLI)"},
      {"openai js", headers({{"user-agent", "OpenAI/JS 6.1"}}), sdk},
      // "openai/javascript" does not begin with "openai/js": the prefix rule, not a looser match, decides.
      {"openai javascript", headers({{"user-agent", "OpenAI/JavaScript 6.1"}}), generic},
      {"openai python", headers({{"user-agent", "OpenAI/Python 1.0"}}), sdk},
      {"openai go", headers({{"user-agent", "OpenAI/Go 1.0"}}), generic},
      {"non-visible value reads as empty", headers({{"x-app", "cli\xc3\xa9"}}), generic},
  };
  // Rows are named by their description because several expect the same label.
  for (const auto& c : cases) EXPECT_EQ(sessions::detect_client_label(c.h), c.label) << c.what;
}

}  // namespace
}  // namespace zv
