/*
 * Checks the feed decision, the address rule, the install kinds and the minisign check through
 * their public functions, without any network access. The decision tests pass argument lists
 * shaped like a command line, program name first. The signature tests create keys and signatures
 * with Signer and then alter one input at a time. Several cases compare the exact error text, so
 * rewording a message in the code means changing it here too.
 */
#include "app/update_feed.hpp"

#include <gtest/gtest.h>

#include "app/minisign_test_support.hpp"

namespace qm::app {
namespace {

using R = api::UnavailableReason;
// Needn't be a valid key: update_feed_settings only trims it and looks for the placeholder, and
// leaves decoding to verify_minisign.
const std::string key = "RWQkey";

TEST(UpdateFeed, Decision) {
  const std::vector<std::string> none{"quillmarch"};
  // The spaces around KEY are deliberate: the expected settings hold "KEY", which shows that the
  // developer key is trimmed.
  const std::vector<std::string> dev{"quillmarch", "--dev-update-feed", "http://127.0.0.1:8080/latest.json",
                                     "--dev-update-key", "  KEY "};
  const std::vector<std::string> feed_only{"quillmarch", "--dev-update-feed", "http://127.0.0.1:8080/latest.json"};
  // Has both flags but plain http to a host that isn't this computer, so the address rule alone
  // must turn it down.
  const std::vector<std::string> far_http{"quillmarch", "--dev-update-feed", "http://updates.example.test/l.json",
                                          "--dev-update-key", "KEY"};
  const std::string feed = "https://quillmarch.app/updates/desktop/latest.json";
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, key), api::UpdateFeed(api::FeedSettings{feed, key}));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "  QUILLMARCH-UPDATER-KEY-PLACEHOLDER "), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "xxQUILLMARCH-UPDATER-KEY-PLACEHOLDERxx"), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(false, false, false, none, feed, "  "), api::UpdateFeed(R::notConfigured));
  EXPECT_EQ(update_feed_settings(true, true, false, dev, feed, key),
            api::UpdateFeed(api::FeedSettings{"http://127.0.0.1:8080/latest.json", "KEY"}));
  // The same arguments as the case above, but without a test build, so the developer flags have no
  // effect.
  EXPECT_EQ(update_feed_settings(true, false, false, dev, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, feed_only, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, far_http, feed, key), api::UpdateFeed(R::testOnly));
  EXPECT_EQ(update_feed_settings(true, true, false, none, feed, key), api::UpdateFeed(R::testOnly));
}

TEST(UpdateFeed, AddressRule) {
  EXPECT_TRUE(check_https_url("https://quillmarch.app/u.json", false, false));
  EXPECT_TRUE(check_https_url("http://localhost:1234/u.json", false, false));
  EXPECT_TRUE(check_https_url("http://127.0.0.1/u.json", false, false));
  // A local host excuses only http, not other schemes.
  EXPECT_EQ(check_https_url("ftp://localhost/u.json", false, false).error(), "Updates must come over https.");
  EXPECT_EQ(check_https_url("http://quillmarch.app/u.json", false, false).error(), "Updates must come over https.");
  EXPECT_EQ(check_https_url("not an address", false, false).error(), "not an address isn't a web address.");
  EXPECT_FALSE(check_https_url("https://quillmarch.app/u.json", true, false));  // test-only: local servers only
}

TEST(UpdateFeed, InstallKinds) {
  EXPECT_EQ(install_kind("/usr/bin/quillmarch", false), InstallKind::system_package);
  EXPECT_EQ(install_kind("/opt/quillmarch/quillmarch", false), InstallKind::system_package);
  EXPECT_EQ(install_kind("/home/ann/.local/bin/quillmarch", false), InstallKind::self_managed);
  // The path alone would mean a system package; the flatpak flag has to win over it.
  EXPECT_EQ(install_kind("/usr/bin/quillmarch", true), InstallKind::flatpak);
}

TEST(Minisign, GoodSignaturesPassAndEveryTamperingFails) {
  // Two independent signers, so that a well-formed key which didn't make the signature can be
  // tried as well.
  Signer signer, other;
  const std::string package = "the package bytes";
  EXPECT_TRUE(verify_minisign(package, signer.sign(package, true), signer.public_key_file_b64()));
  EXPECT_TRUE(verify_minisign(package, signer.sign(package, false), signer.public_key_file_b64()));
  EXPECT_FALSE(verify_minisign(package + "!", signer.sign(package, true), signer.public_key_file_b64()));
  EXPECT_FALSE(verify_minisign(package, signer.sign(package, true), other.public_key_file_b64()));
  std::string sig = signer.sign(package, true);
  // Alters only the trusted comment. The package signature still matches, so the failure has to
  // come from the second check, and the exact message proves that it does. The 11 is the length of
  // "timestamp:1"; if Signer stopped writing that text, replace would throw.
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
  // The error expected below can only arise after both key and signature were decoded and passed
  // their format checks, so it also proves that the configured key is readable.
  const auto result = verify_minisign("x", signer.sign("x", true), configured);
  // Has to stop the test on success, because error() may not be called on a result that holds no
  // error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the package was signed with another key");
}

}  // namespace
}  // namespace qm::app
