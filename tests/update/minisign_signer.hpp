#pragma once
// A minisign signer for tests: a fresh Ed25519 key pair, its public key file, and signature files of the two
// algorithms ("ED": over the BLAKE2b-512 hash, "Ed": over the message), all as Base64 of the files' text, the
// form the update service and the build settings carry them in.

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::testing {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  std::string key_id_text() const {
    std::string out;
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += kHex[*it >> 4];
      out += kHex[*it & 15];
    }
    return out;
  }

  // Base64 of the public key file.
  std::string public_key_file() const {
    const std::string key_line = to_base64("Ed" + bytes(key_id_) + bytes(public_key_));
    return to_base64("untrusted comment: minisign public key " + key_id_text() + "\n" + key_line + "\n");
  }

  // Base64 of a signature file for `message`.
  std::string sign(std::string_view message, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:zorvane") const {
    std::string signed_part(message);
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), nullptr, 0);
      signed_part = bytes(hash);
    }
    const std::string signature = detached(signed_part);
    const std::string global = detached(signature + trusted_comment);
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             to_base64((prehashed ? "ED" : "Ed") + bytes(key_id_) + signature) + "\n" +
                             "trusted comment: " + trusted_comment + "\n" + to_base64(global) + "\n";
    return to_base64(file);
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string detached(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key_.data());
    return bytes(sig);
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace zv::testing
