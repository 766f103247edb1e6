// The password store when the session's Secret Service is started but never comes up
// (tests/peers/stalled_keyring.sh): the user hears that there is no password store once the
// store's own wait for the start is over, instead of after the 25 seconds D-Bus and libsecret
// would wait on every call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "sync/secret_store.hpp"
#include "sync/system_secrets.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;

// Every call asks for the start again (no quiet window) and waits a quarter second for it. Each
// answers that there is no password store; a call that waited for D-Bus's own timeout instead
// would take 25 s, and the three of them more than this test's time limit (60 s, set with the
// test), so the test would stop there.
TEST(StalledKeyring, EveryCallSaysThereIsNoPasswordStoreOnceTheStartWaitIsOver) {
  if (!std::getenv("QM_STALLED_KEYRING")) GTEST_FAIL() << "run this through tests/peers/stalled_keyring.sh";
  SystemSecrets keyring("org.quillmarch.Tests", SecretServiceWaits{.start_wait = 250ms, .retry_after = 0ms});
  const std::string sentence = SecretStoreError::unavailable().message();
  auto got = keyring.get("acct-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), sentence);
  auto set = keyring.set("acct-1", "hunter2");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), sentence);
  auto keys = keyring.keys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), sentence);
  auto removed = keyring.remove("acct-1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), sentence);
}

}  // namespace
}  // namespace qm::sync
