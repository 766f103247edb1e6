// The outbox when the account's password sits in a locked keyring (GNOME Keyring in a private
// D-Bus session, started by tests/peers/keyring.sh): the account is still set up, so its mail
// waits for a retry instead of failing for good.
#include <gtest/gtest.h>

#include <cstdlib>
#include <libsecret/secret.h>

#include "runtime/runtime.hpp"
#include "smtp/sender.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/test_support.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/outbox_standalone_host.hpp"
#include "sync/secret_store.hpp"

namespace qm::sync {
namespace {

// Items are filed per service, so the keyring entry made here stays apart from those of the
// program itself.
constexpr const char* service = "org.quillmarch.Tests";

// Locks the collection behind the default alias with libsecret's blocking calls. A failed ASSERT
// leaves only this helper, not the test that called it, so the caller then goes on with the
// keyring still open.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(svc) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  // The lock call takes a list of objects; one node on the stack without neighbours is a complete
  // list and needs no freeing.
  GList one{collection, nullptr, nullptr};
  // The result is the number of objects locked, so 1 means that the collection really was locked.
  EXPECT_EQ(secret_service_lock_sync(svc, &one, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_object_unref(collection);
  g_object_unref(svc);
}

// The password is stored while the keyring is open and locked away afterwards, so the entry exists
// but cannot be read when the outbox pass asks for it.
TEST(KeyringOutbox, MailOfAnAccountWhosePasswordIsLockedAwayWaits) {
  if (!std::getenv("QM_PRIVATE_KEYRING")) GTEST_FAIL() << "run this through tests/peers/keyring.sh";
  store::testing::TempStore temp;
  ASSERT_TRUE(temp.store());
  store::Account account;
  account.id = "A1";
  account.address = "me@example.com";
  account.configuration.imap = {"127.0.0.1", 1, core::Security::tls};
  account.configuration.smtp = {"127.0.0.1", 1, core::Security::startTls};
  ASSERT_TRUE(store::insert_account(*temp.store(), account));
  core::Draft d = core::Draft::make("A1");
  d.id = "D1";
  d.to = {core::Contact{"", "bob@example.com"}};
  d.state = core::DraftState::queued;
  // A moment long past, so the queued draft is already due when the pass runs.
  d.sendAt = core::Instant{1, 0};
  ASSERT_TRUE(store::StoreOutbox(temp.store()).save_draft(d));

  auto secrets = open_secret_store(false, service);
  ASSERT_TRUE(secrets->set("A1", "hunter2"));
  runtime::Runtime rt(2);
  std::vector<OutboxEvent> events;
  std::mutex mu;
  StandaloneOutboxSettings settings;
  settings.store = temp.store();
  settings.smtp = std::make_shared<smtp::SmtpClientSenderFactory>(core::TestOnly{}, std::nullopt, smtp::PasswordLookup{});
  settings.imap = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false);
  // A failed read and a password that was never stored both come out as nullopt, so this lookup
  // alone does not tell the host which of the two happened.
  settings.password = [secrets](std::string_view key) -> std::optional<std::string> {
    auto value = secrets->get(key);
    return value ? *value : std::nullopt;
  };
  settings.notice = [&](OutboxEvent e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  // Unlocked, the account has its worker.
  auto unlocked = std::make_shared<StandaloneOutboxHost>(settings);
  EXPECT_TRUE(runtime::block_on(rt.executor(), unlocked->outbox_worker("A1")).worker);
  lock_default_keyring();
  // A new host, so nothing the first one may have kept from the open keyring can stand in for the
  // password.
  auto host = std::make_shared<StandaloneOutboxHost>(settings);
  // One draft is queued, and the pass returns 1 although the mail stays unsent.
  EXPECT_EQ(runtime::block_on(rt.executor(), run_outbox_pass(host)), 1u);

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], OutboxEvent(OutboxSendWaiting{"D1", std::string(account_not_connected_text), false}));
  auto stored = store::StoreOutbox(temp.store()).load_draft("D1");
  ASSERT_TRUE(stored && *stored);
  // Still queued, with the attempt counted and its reason kept: this is what lets a later pass
  // take the draft up again.
  EXPECT_EQ((*stored)->state, core::DraftState::queued);
  EXPECT_EQ((*stored)->sendAttempts, 1u);
  EXPECT_EQ((*stored)->lastError, std::string(account_not_connected_text));
}

}  // namespace
}  // namespace qm::sync
