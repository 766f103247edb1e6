// The password store when the session's Secret Service is started but never comes up
// (tests/peers/stalled_keyring.sh): the user hears at once that there is no password store,
// instead of after the 25 seconds D-Bus and libsecret would wait on every call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "sync/secret_store.hpp"
#include "sync/system_secrets.hpp"

namespace qm::sync {
namespace {

TEST(StalledKeyring, EveryCallSaysThereIsNoPasswordStoreLongBeforeDBusWouldGiveUp) {
  if (!std::getenv("QM_STALLED_KEYRING")) GTEST_FAIL() << "run this through tests/peers/stalled_keyring.sh";
  SystemSecrets keyring("org.quillmarch.Tests");
  const std::string sentence = SecretStoreError::unavailable().message();
  // One start is asked for and waited on a few seconds; the calls after it don't wait again.
  // Without the bound each call would take the 25 s of libsecret's own D-Bus timeout: the bound
  // here is far above the few seconds a loaded machine may add.
  const auto start = std::chrono::steady_clock::now();
  auto got = keyring.get("acct-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), sentence);
  auto set = keyring.set("acct-1", "hunter2");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), sentence);
  auto keys = keyring.keys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), sentence);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace qm::sync
