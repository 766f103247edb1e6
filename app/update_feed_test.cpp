#include "app/update_feed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace qm::app {
namespace {

using R = api::UnavailableReason;
const std::string key = "RWQkey";

TEST(UpdateFeed, Decision) {
  const std::vector<std::string> none{"quillmarch"};
  const std::vector<std::string> dev{"quillmarch", "--dev-update-feed", "http://127.0.0.1:8080/latest.json",
                                     "--dev-update-key", "  KEY "};
  const std::vector<std::string> feed_only{"quillmarch", "--dev-update-feed", "http://127.0.0.1:8080/latest.json"};
  const std::vector<std::string> far_http{"quillmarch", "--dev-update-feed", "http://updates.example.test/l.json",
                                          "--dev-update-key", "KEY"};
  const std::string feed = "https://quillmarch.app/updates/desktop/latest.json";
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, key), api::UpdateFeed(api::FeedSettings{feed, key}));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "  QUILLMARCH-UPDATER-KEY-PLACEHOLDER "), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "xxQUILLMARCH-UPDATER-KEY-PLACEHOLDERxx"), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "  "), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(true, true, false, dev, feed, key),
            api::UpdateFeed(api::FeedSettings{"http://127.0.0.1:8080/latest.json", "KEY"}));
  EXPECT_EQ(update_feed_settings(true, false, false, dev, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, feed_only, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, far_http, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, none, feed, key), api::UpdateFeed(R::testOnly));
}

TEST(UpdateFeed, AddressRule) {
  EXPECT_TRUE(check_https_url("https://quillmarch.app/u.json", false, false));
  EXPECT_TRUE(check_https_url("http://localhost:1234/u.json", false, false));
  EXPECT_TRUE(check_https_url("http://127.0.0.1/u.json", false, false));
  EXPECT_EQ(check_https_url("ftp://localhost/u.json", false, false).error(), "Updates must come over https.");
  EXPECT_EQ(check_https_url("http://quillmarch.app/u.json", false, false).error(), "Updates must come over https.");
  EXPECT_EQ(check_https_url("not an address", false, false).error(), "not an address isn't a web address.");
  EXPECT_FALSE(check_https_url("https://quillmarch.app/u.json", true, false));  // test-only: local servers only
}

TEST(UpdateFeed, InstallKinds) {
  EXPECT_EQ(install_kind("/usr/bin/quillmarch", false), InstallKind::system_package);
  EXPECT_EQ(install_kind("/opt/quillmarch/quillmarch", false), InstallKind::system_package);
  EXPECT_EQ(install_kind("/home/ann/.local/bin/quillmarch", false), InstallKind::self_managed);
  EXPECT_EQ(install_kind("/usr/bin/quillmarch", true), InstallKind::flatpak);
}

// A minisign key pair and signatures made here with the same primitives.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Signer() {
    EXPECT_EQ(sodium_init() >= 0, true);
    crypto_sign_keypair(pk, sk);
  }
  static std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
  std::string public_key_file_b64() const {
    const std::string line = b64("Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                                 std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  std::string sign(const std::string& bytes, bool prehash, const std::string& comment = "timestamp:1") const {
    unsigned char sig[crypto_sign_BYTES];
    if (prehash) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    }
    const std::string s(reinterpret_cast<const char*>(sig), sizeof sig);
    const std::string global_input = s + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()), global_input.size(), sk);
    return "untrusted comment: signature\n" + b64(std::string(prehash ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id), 8) + s) +
           "\ntrusted comment: " + comment + "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
};

TEST(Minisign, GoodSignaturesPassAndEveryTamperingFails) {
  Signer signer, other;
  const std::string package = "the package bytes";
  EXPECT_TRUE(verify_minisign(package, signer.sign(package, true), signer.public_key_file_b64()));
  EXPECT_TRUE(verify_minisign(package, signer.sign(package, false), signer.public_key_file_b64()));
  EXPECT_FALSE(verify_minisign(package + "!", signer.sign(package, true), signer.public_key_file_b64()));
  EXPECT_FALSE(verify_minisign(package, signer.sign(package, true), other.public_key_file_b64()));
  std::string sig = signer.sign(package, true);
  sig.replace(sig.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify_minisign(package, sig, signer.public_key_file_b64()).error(), "the signature's trusted comment doesn't match");
  EXPECT_FALSE(verify_minisign(package, "garbage", signer.public_key_file_b64()));
  EXPECT_FALSE(verify_minisign(package, signer.sign(package, true), "not base64 !!"));
}

TEST(Minisign, TheCompiledInKeyReads) {
  // The configuration's key is a two-line key file in Base64: it reads, and a wrong signature fails.
  const std::string configured =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0NEREU3Nzk1NTZFNzA4RApSV1NOY0c1VmVlZmRmRVhVRGM5OUZvVHFVR0t0"
      "UmM5cDNINEJNV2lORExDSXdkeDdGNVBjUWJoNgo=";
  Signer signer;
  const auto result = verify_minisign("x", signer.sign("x", true), configured);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the package was signed with another key");
}

}  // namespace
}  // namespace qm::app
