/*
 * Reduces conversations, or their system prompt, tools and message prefixes, to 64-bit SipHash
 * values by feeding fields into one hasher in a fixed order. The salted entry points fetch a
 * process-wide salt kept in two atomics and pass it to their _with_salt variants, which touch no
 * global state. A salt of the caller's own has to be installed before the first salted hash,
 * because that call otherwise draws a random one that stays. Changing the order, tags or widths of
 * what is fed changes the resulting values.
 */
#include "prompt/fingerprint.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <thread>

#include "protocol/content.hpp"
#include "util/siphash.hpp"
#include "util/uuid.hpp"

namespace zv::prompt {

namespace {

// 16 hex digits at most plus the terminator fill the buffer; 255 gives "ff" and 0 gives "0".
std::string hex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// The leading tag keeps an absent value apart from a present one with empty text, and a lone
// system prompt apart from a lone tool list of the same text.
void feed_optional_json(util::SipHasher13& hasher, const std::optional<json::Value>& value) {
  if (!value) {
    hasher.write_u8(0x00);
    return;
  }
  hasher.write_u8(0x01);
  hasher.write_str(protocol::json_text_or_empty(*value));
}

// The first `limit` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls just before a character's
    // lead byte and never splits one: "aéb" with limit 2 is cut at byte 3.
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// Setting means that a thread has claimed the slot but its salt may not be readable yet.
enum class SaltState : std::uint8_t { Unset, Setting, Set };
std::atomic<SaltState> g_salt_state{SaltState::Unset};
std::atomic<std::uint64_t> g_salt{0};

}  // namespace

std::string content_hash(std::span<const protocol::AnthropicMessage> messages) {
  util::SipHasher13 hasher(0, 0);
  for (const protocol::AnthropicMessage& message : messages) {
    hasher.write_str(message.role);
    hasher.write_str(protocol::json_text_or_empty(message.content));
  }
  return hex(hasher.finish());
}

std::string conversation_fingerprint(const protocol::AnthropicRequest& request) {
  constexpr std::size_t kMessages = 3;
  constexpr std::size_t kChars = 500;
  util::SipHasher13 hasher(0, 0);
  // From the third message on, further turns leave the fingerprint unchanged; a shorter
  // conversation gets a new one as it grows.
  const std::size_t n = std::min(kMessages, request.messages.size());
  for (std::size_t i = 0; i < n; ++i) {
    const protocol::AnthropicMessage& message = request.messages[i];
    protocol::ExtractedContent extracted = protocol::extract_content(message.content);
    hasher.write_str(message.role);
    hasher.write_str(first_chars(extracted.text, kChars));
  }
  return hex(hasher.finish());
}

void install_invariant_prefix_salt(std::uint64_t salt) {
  SaltState expected = SaltState::Unset;
  // Only one thread can move Unset to Setting; the others return at once, possibly before the
  // winner's salt is stored.
  if (g_salt_state.compare_exchange_strong(expected, SaltState::Setting, std::memory_order_acq_rel)) {
    g_salt.store(salt, std::memory_order_relaxed);
    // The release store pairs with the acquire loads in invariant_prefix_salt, so whoever sees Set
    // also sees the salt.
    g_salt_state.store(SaltState::Set, std::memory_order_release);
  }
}

std::uint64_t invariant_prefix_salt() {
  if (g_salt_state.load(std::memory_order_acquire) != SaltState::Set) {
    // If another thread wins the installation, this random value is dropped and the winner's is
    // returned below.
    install_invariant_prefix_salt(util::random_u64());
    // Another thread may be between claiming the slot and storing its value.
    while (g_salt_state.load(std::memory_order_acquire) != SaltState::Set) std::this_thread::yield();
  }
  return g_salt.load(std::memory_order_relaxed);
}

std::uint64_t invariant_prefix_fingerprint(const std::optional<json::Value>& system,
                                           const std::optional<json::Value>& tools) {
  return invariant_prefix_fingerprint_with_salt(invariant_prefix_salt(), system, tools);
}

std::uint64_t invariant_prefix_fingerprint_with_salt(std::uint64_t salt, const std::optional<json::Value>& system,
                                                     const std::optional<json::Value>& tools) {
  util::SipHasher13 hasher(0, 0);
  hasher.write_u64(salt);
  feed_optional_json(hasher, system);
  feed_optional_json(hasher, tools);
  return hasher.finish();
}

void hash_json_ignoring_cache_control(util::SipHasher13& hasher, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean:
      hasher.write_u8(0x01);
      hasher.write_u8(value.get<bool>() ? 0x01 : 0x00);
      return;
    case json::Value::value_t::number_unsigned:
      hasher.write_u8(0x02);
      hasher.write_u64(value.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A non-negative signed integer shares the unsigned tag, so 5 hashes alike whichever type
      // holds it.
      hasher.write_u8(v >= 0 ? 0x02 : 0x03);
      hasher.write_u64(static_cast<std::uint64_t>(v));
      return;
    }
    case json::Value::value_t::number_float:
      hasher.write_u8(0x04);
      // Hashing the bit pattern keeps 0.0 and -0.0 apart; the tag keeps 1.0 apart from 1.
      hasher.write_u64(std::bit_cast<std::uint64_t>(value.get<double>()));
      return;
    case json::Value::value_t::string:
      hasher.write_u8(0x05);
      hasher.write_str(value.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
      hasher.write_u8(0x06);
      // The length marks where nesting ends: without it [[1],2] and [[1,2]] would feed the same
      // sequence.
      hasher.write_u64(value.size());
      for (const json::Value& element : value) hash_json_ignoring_cache_control(hasher, element);
      return;
    case json::Value::value_t::object: {
      hasher.write_u8(0x07);
      // The count must leave out the skipped member too, or adding a cache_control marker would
      // still change the hash.
      const std::uint64_t kept = value.size() - (value.contains("cache_control") ? 1 : 0);
      hasher.write_u64(kept);
      for (const auto& [key, member] : value.items()) {
        if (key == "cache_control") continue;
        hasher.write_str(key);
        hash_json_ignoring_cache_control(hasher, member);
      }
      return;
    }
    default:  // null (and kinds the strict reader never produces)
      hasher.write_u8(0x00);
      return;
  }
}

std::vector<std::uint64_t> message_prefix_digests(const std::vector<protocol::AnthropicMessage>& messages,
                                                  std::size_t count) {
  // Returning here avoids drawing and installing a salt when there is nothing to hash.
  if (messages.empty() || count == 0) return {};
  return message_prefix_digests_with_salt(invariant_prefix_salt(), messages, count);
}

std::vector<std::uint64_t> message_prefix_digests_with_salt(std::uint64_t salt,
                                                            const std::vector<protocol::AnthropicMessage>& messages,
                                                            std::size_t count) {
  const std::size_t n = messages.size();
  if (n == 0 || count == 0) return {};
  // Shortest prefix length to report. With n = 5 and count = 3 it is 3, giving lengths 3, 4 and 5;
  // with n = 2 it is 1, which skips the empty prefix.
  const std::size_t first = n > count ? n - count + 1 : 1;
  std::vector<std::uint64_t> digests;
  digests.reserve(std::min(n, count));
  util::SipHasher13 hasher(0, 0);
  hasher.write_u64(salt);
  for (std::size_t i = 0; i < n; ++i) {
    // At this point the hasher covers messages 0 to i-1. One running hasher serves all prefixes,
    // so each message is fed once; this relies on finish() leaving its state intact.
    if (i >= first) digests.push_back(hasher.finish());
    hasher.write_str(messages[i].role);
    hash_json_ignoring_cache_control(hasher, messages[i].content);
  }
  digests.push_back(hasher.finish());
  std::reverse(digests.begin(), digests.end());
  return digests;
}

RequestShape RequestShape::of(const protocol::AnthropicRequest& request, bool reasoning_capable) {
  RequestShape shape;
  shape.reasoning_capable = reasoning_capable;
  if (request.tools && request.tools->is_array()) {
    shape.declares_named_tool = std::any_of(request.tools->begin(), request.tools->end(), [](const json::Value& tool) {
      return protocol::content_block::string_member(tool, "name") != nullptr;
    });
  }
  return shape;
}

}  // namespace zv::prompt
