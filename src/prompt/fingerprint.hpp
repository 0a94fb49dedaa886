#pragma once
// Hashes that recognise a conversation, or a part of one, from request to request without keeping the
// requests: compaction cache keys, per-conversation keys, the system-and-tools prefix fingerprint that drives
// cache priming and slot assignment, and the prefix digests of session observations.
//
// All of them are SipHash-1-3 with an all-zero key. The unsalted ones (content_hash, conversation_fingerprint)
// are the same in every process and on every machine, since files on disk are named after them. The salted
// ones mix in the installation's salt, installed once per process from the state file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "protocol/anthropic_request.hpp"

namespace zv::util {
class SipHasher13;
}

namespace zv::prompt {

// Lower-case hex (no leading zeros) of the hash of each message's role and compact content JSON.
std::string content_hash(std::span<const protocol::AnthropicMessage> messages);

// Lower-case hex of the hash of the roles and first 500 characters of text of the first three messages.
std::string conversation_fingerprint(const protocol::AnthropicRequest& request);

// Installs the process-wide salt of the salted hashes; the first installation wins, later ones change nothing.
void install_invariant_prefix_salt(std::uint64_t salt);
// The installed salt; when none was installed yet, one is drawn from the secure random source and installed.
std::uint64_t invariant_prefix_salt();

// Salted hash of the request's optional system prompt and tool list.
std::uint64_t invariant_prefix_fingerprint(const std::optional<json::Value>& system,
                                           const std::optional<json::Value>& tools);
std::uint64_t invariant_prefix_fingerprint_with_salt(std::uint64_t salt, const std::optional<json::Value>& system,
                                                     const std::optional<json::Value>& tools);

// Feeds a value's structural encoding (members named "cache_control" left out at every depth).
void hash_json_ignoring_cache_control(util::SipHasher13& hasher, const json::Value& value);

// Salted digests of the message-list prefixes, longest first, at most `count` of them; the empty prefix is
// never included.
std::vector<std::uint64_t> message_prefix_digests(const std::vector<protocol::AnthropicMessage>& messages,
                                                  std::size_t count);
std::vector<std::uint64_t> message_prefix_digests_with_salt(std::uint64_t salt,
                                                            const std::vector<protocol::AnthropicMessage>& messages,
                                                            std::size_t count);

struct RequestShape {
  bool declares_named_tool = false;  // the tools list has an element with a string "name"
  bool reasoning_capable = false;    // as given by the caller

  static RequestShape of(const protocol::AnthropicRequest& request, bool reasoning_capable);
};

}  // namespace zv::prompt
