/*
 * Works out from request headers which session a call belongs to and what kind of tool sent it.
 * The two lookups are independent and keep no state: the session id is returned exactly as sent,
 * while the label is chosen by comparing lowercased header values. Labels are views of constants,
 * so callers may keep them without copying.
 */
#include "sessions/client.hpp"

#include <array>

#include "util/text.hpp"

namespace zv::sessions {

namespace {

constexpr std::size_t kMaxSessionIdBytes = 128;

bool is_session_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The limit counts bytes, and any character outside the allowed set rejects the whole value rather
// than being stripped.
bool usable_session_id(std::string_view value) {
  if (value.empty() || value.size() > kMaxSessionIdBytes) return false;
  for (char c : value) {
    if (!is_session_id_char(c)) return false;
  }
  return true;
}

// An absent header becomes an empty string, which matches none of the label tests, so they need no
// separate check.
std::string lowered(const http::HeaderMap& headers, std::string_view name) {
  const auto v = headers.first_visible(name);
  return v ? util::ascii_lower(*v) : std::string();
}

constexpr std::string_view kHermes = "Hermes (an agentic coding CLI)";
constexpr std::string_view kClaudeDesktop =
    "Claude Desktop (an agentic coding app \u2014 has extra built-in capabilities beyond a terminal CLI, such as "
    "the Browser tool)";
constexpr std::string_view kClaudeCode = "Claude Code (an agentic coding CLI)";
constexpr std::string_view kCodex = "Codex (an agentic coding CLI)";
constexpr std::string_view kOpenCode = "OpenCode (an agentic coding CLI)";
constexpr std::string_view kPi = "Pi (an agentic coding CLI)";
constexpr std::string_view kOpenAiSdk =
    "an OpenAI SDK client (a script or app calling Zorvane's OpenAI-compatible API directly, not an agentic "
    "coding tool)";
constexpr std::string_view kUnknown = "an agentic coding tool";

}  // namespace

std::optional<SessionIdentity> session_identity(const http::HeaderMap& headers) {
  // Array order is the priority when several headers are usable.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders{{
      {"x-claude-code-session-id", "claude-code-header"},
      {"session-id", "codex-header"},
      {"x-session-id", "opencode-header"},
  }};
  for (const auto& [name, source] : kHeaders) {
    const std::string* value = headers.first(name);
    // An unusable value does not end the search: a 129-byte "x-claude-code-session-id" beside
    // "session-id: abc" yields "abc" with source "codex-header".
    if (value == nullptr || !usable_session_id(*value)) continue;
    return SessionIdentity{*value, source};
  }
  return std::nullopt;
}

std::string_view detect_client_label(const http::HeaderMap& headers) {
  const std::string ua = lowered(headers, "user-agent");
  const std::string x_app = lowered(headers, "x-app");
  const std::string beta = lowered(headers, "anthropic-beta");
  const std::string originator = lowered(headers, "originator");
  const std::string zorvane_client = lowered(headers, "x-zorvane-client");

  // The first match wins, so the explicit client header must stay ahead of the general signs:
  // "claude-desktop" here beats a "claude-cli/" user agent.
  if (zorvane_client == "hermes") return kHermes;
  if (zorvane_client == "claude-desktop") return kClaudeDesktop;
  if (x_app == "cli" || x_app == "cli-bg") return kClaudeCode;
  if (ua.starts_with("claude-cli/")) return kClaudeCode;
  // This header can list several values, so the marker is looked for anywhere in it, not just at
  // the start.
  if (beta.find("claude-code-") != std::string::npos) return kClaudeCode;
  if (originator.starts_with("codex_")) return kCodex;
  if (ua.starts_with("codex_cli_rs/")) return kCodex;
  if (ua.starts_with("opencode/")) return kOpenCode;
  if (ua.starts_with("pi (")) return kPi;
  if (ua.starts_with("openai/python") || ua.starts_with("openai/js")) return kOpenAiSdk;
  return kUnknown;
}

}  // namespace zv::sessions
