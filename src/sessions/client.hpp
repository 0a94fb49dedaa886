#pragma once
// Recognising the calling tool from the headers coding clients send anyway: its own session id, if any,
// and a short descriptive label of the tool.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace zv::sessions {

struct SessionIdentity {
  std::string raw_id;       // 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_", as sent
  std::string_view source;  // "claude-code-header", "codex-header" or "opencode-header"
  // The scope is always the session; written "session" where it is recorded.
};

inline constexpr std::string_view kSessionScope = "session";

// The first usable session header among "x-claude-code-session-id", "session-id" and "x-session-id".
std::optional<SessionIdentity> session_identity(const http::HeaderMap& headers);

// One of the fixed label texts, e.g. "Claude Code (an agentic coding CLI)"; "an agentic coding tool" when
// nothing is recognised.
std::string_view detect_client_label(const http::HeaderMap& headers);

}  // namespace zv::sessions
