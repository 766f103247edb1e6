/*
 * Builds real minisign input for tests that check signatures: each Signer draws a fresh Ed25519
 * key pair with libsodium and writes the public key and signature texts that belong to it. Both
 * texts carry the same eight-byte id, so a reader can match a signature to its key.
 */
#pragma once
// For tests: minisign key pairs and signature files made with libsodium, in the formats the
// minisign tool writes (test code only).

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace qm::app {
namespace {

// A minisign key pair and signatures made here with the same primitives.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Signer() {
    // sodium_init returns 1 when the library is already set up, so a second Signer in the same
    // process passes too.
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }
  static std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which must not stay in the string: 3 bytes give 4
    // characters and a length of 5.
    out.resize(out.size() - 1);
    return out;
  }
  std::string public_key_file_b64() const {
    const std::string line = b64("Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                                 std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    // The finished two-line key text is encoded once more as a whole, so a reader decodes twice to
    // reach the key bytes.
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  std::string sign(const std::string& bytes, bool prehash, const std::string& comment = "timestamp:1") const {
    unsigned char sig[crypto_sign_BYTES];
    // The prehashed form signs the 64-byte BLAKE2b hash instead of the bytes themselves, and the
    // tag written below must agree: "ED" for hashed, "Ed" for plain.
    if (prehash) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    }
    const std::string s(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the 64 raw signature bytes and then the comment without its
    // "trusted comment: " label, so a changed comment no longer verifies.
    const std::string global_input = s + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
    return "untrusted comment: signature\n" + b64(std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + s) +
           "\ntrusted comment: " + comment + "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
};

}  // namespace
}  // namespace qm::app
