#pragma once
// Minisign signatures, checked with libsodium. A public key file is an "untrusted comment:" line and the Base64 of
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is an "untrusted comment:" line, the Base64
// of the algorithm ("Ed": the signature covers the message; "ED": it covers the message's BLAKE2b-512 hash), the
// key id and the 64-byte signature, a "trusted comment:" line, and the Base64 of a second signature over the first
// signature followed by the trusted comment. The updater carries both files as Base64 of their whole text.

#include <string_view>

#include "util/result.hpp"

namespace zv::update {

// Verifies `message` against a signature file and a public key file, both given as Base64 of the file's text.
// Every refusal names what did not hold; nothing short of a full match passes.
Status verify_minisign(std::string_view message, std::string_view signature_file_base64,
                       std::string_view public_key_file_base64);

// Whether a public key file (Base64 of its text) can be read; the error says why not.
Status check_minisign_public_key(std::string_view public_key_file_base64);

}  // namespace zv::update
