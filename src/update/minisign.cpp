/*
 * Checks an update package against a signature and a configured public key, refusing at the first
 * condition that fails. Both inputs are unwrapped twice: Base64 to the file's text, then its lines
 * to raw bytes whose lengths are checked before any field is read. The package signature is
 * verified first, then the second signature that binds the trusted comment to it. libsodium has to
 * be initialised before either check, so both entry points ensure that first.
 */
#include "update/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace zv::update {

namespace {

constexpr std::size_t kKeyIdBytes = 8;

bool sodium_ready() {
  // sodium_init returns 0 on first use and 1 when already initialised, so only a negative value is
  // a failure. The static runs it once and keeps the outcome, including a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> decode_base64(std::string_view text, std::string_view what) {
  // Decoded data is shorter than its Base64 text, so a buffer of the text's size suffices and is
  // cut down to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // No characters are given to ignore and no end pointer is passed, so a stray space, a line break
  // or trailing text makes the decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail(fmt::format("the {} is not valid Base64", what));
  }
  out.resize(length);
  return out;
}

// The views point into the given text, which must outlive them. Blank lines in between are kept so
// that line positions hold, while a final newline adds no line: "a\r\nb\n" gives "a" and "b".
// Removing the carriage return matters because the strict Base64 decoding would reject it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

Result<PublicKey> read_public_key(std::string_view file_base64) {
  if (file_base64.empty()) return fail("no update public key is configured");
  auto file = decode_base64(file_base64, "update public key");
  if (!file) return std::move(file).take_error();
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return fail("the update public key is not a minisign public key file");
  }
  auto raw = decode_base64(lines[1], "update public key's key line");
  if (!raw) return std::move(raw).take_error();
  // The decoded key line must be exactly 2 + 8 + 32 = 42 bytes, which keeps both copies below
  // within bounds.
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0) {
    return fail("the update public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

bool verify_detached(const unsigned char* signature, const unsigned char* message, std::size_t length,
                     const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

Status check_minisign_public_key(std::string_view public_key_file_base64) {
  if (!sodium_ready()) return fail("couldn't initialise libsodium");
  auto key = read_public_key(public_key_file_base64);
  if (!key) return std::move(key).take_error();
  return {};
}

Status verify_minisign(std::string_view message, std::string_view signature_file_base64,
                       std::string_view public_key_file_base64) {
  if (!sodium_ready()) return fail("couldn't initialise libsodium");
  auto key = read_public_key(public_key_file_base64);
  if (!key) return std::move(key).take_error();
  auto file = decode_base64(signature_file_base64, "update signature");
  if (!file) return std::move(file).take_error();
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return fail("the update signature is not a minisign signature file");
  }
  auto sig = decode_base64(lines[1], "update signature's signature line");
  if (!sig) return std::move(sig).take_error();
  auto global = decode_base64(lines[3], "update signature's trusted-comment signature");
  if (!global) return std::move(global).take_error();
  // The sizes must be 2 + 8 + 64 = 74 bytes and 64 bytes. This has to precede the key id
  // comparison and the signature pointer, which read at fixed offsets.
  if (sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || global->size() != crypto_sign_BYTES) {
    return fail("the update signature has the wrong length");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the update signature uses an unknown algorithm");
  // Comparing key ids first lets a wrong key be reported as such instead of as a damaged package;
  // a matching id proves nothing by itself.
  if (std::memcmp(sig->data() + 2, key->key_id.data(), kKeyIdBytes) != 0) {
    return fail("the update was signed with another key than the configured update public key");
  }
  // This points into the decoded signature string, past the algorithm and key id, so that string
  // must stay alive and unchanged until the last check.
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);
  bool valid = false;
  if (algorithm == "ED") {
    // The signature covers the 64-byte BLAKE2b digest in this form, so the hash must be unkeyed
    // and of full length to match what was signed.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    valid = verify_detached(signature, hash.data(), hash.size(), *key);
  } else {
    valid = verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(), *key);
  }
  if (!valid) return fail("the update's signature does not match its package");
  // The trusted comment is signed together with the signature, so it cannot be swapped for another.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  // Only the text after the "trusted comment: " prefix is covered, so the prefix is left out;
  // including it would make valid signatures fail.
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (!verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                       reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), *key)) {
    return fail("the update signature's trusted comment does not match its signature");
  }
  return {};
}

}  // namespace zv::update
