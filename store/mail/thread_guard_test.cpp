/*
 * Checks thread_guard_flags end to end: messages are written to a store, the guard is asked about
 * their threads, and the returned map is compared with what each thread should be. The fixture
 * opens a fresh store on disk with two accounts and seven folders, and its add() marks each
 * message as decided before applying the changes a case asks for. Three tests run tables in which
 * each case is one message in a thread of its own, so a failure names its case by the thread id.
 * The memo tests also change rows between calls, and the last test leaves the fixture aside to
 * count the values bound per statement in an in-memory store.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/mail/thread_guard.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_account;
using testing::insert_folder;
using testing::insert_message;
using testing::MessageRow;
using testing::run_sql;
using testing::TempFolder;

// Holds bare pointers, so the strings must outlive the call to add(). The first two characters of
// `folder` name the account, and `set` is an empty string, not null, when nothing changes.
struct GuardMessage {
  const char* thread;
  const char* folder;
  const char* set;  // columns changed after the insert; detection has decided every message unless set says otherwise
};

class ThreadGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    auto ready = store_->write([](Connection& c) -> StoreResult<void> {
      for (const char* account : {"A1", "A2"})
        if (auto r = insert_account(c, account); !r) return r;
      const std::pair<const char*, const char*> folders[] = {
          {"A1/INBOX", "inbox"},     {"A1/Trash", "trash"}, {"A1/Junk", "junk"},  {"A1/Sent", "sent"},
          {"A1/Archive", "archive"}, {"A1/Lists", "other"}, {"A2/INBOX", "inbox"}};
      // A folder id starts with its account's two-character id, so "A2/INBOX" is stored under
      // account "A2"; add() relies on the same prefix.
      for (auto [id, role] : folders)
        if (auto r = insert_folder(c, id, std::string_view(id).substr(0, 2), role); !r) return r;
      return {};
    });
    ASSERT_TRUE(ready) << ready.error().text();
  }

  // Inserts all messages in one write. An error is recorded as a fatal failure, which ends add()
  // but not the test that called it.
  void add(const std::vector<GuardMessage>& messages) {
    auto added = store_->write([&](Connection& c) -> StoreResult<void> {
      for (const auto& m : messages) {
        // The counter runs on across calls, so two messages in one folder still get different ids,
        // such as "A1/INBOX#1" and "A1/INBOX#2".
        const std::string id = std::string(m.folder) + "#" + std::to_string(++uid_);
        const MessageRow row{.id = id,
                             .account = std::string(m.folder).substr(0, 2),
                             .folder = m.folder,
                             .uid = uid_,
                             .thread = m.thread};
        if (auto r = insert_message(c, row); !r) return r;
        // The case's own assignments come last on purpose: when SQLite finds a column assigned
        // twice in one UPDATE it uses the rightmost, so "decidedAt = 1, decidedAt = NULL" leaves
        // the message undecided. `set` is spliced in as SQL and only the id is bound.
        const std::string update =
            std::string("UPDATE message SET decidedAt = 1") + (*m.set ? ", " : "") + m.set + " WHERE id = ?";
        if (auto r = run_sql(c, update, id); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(added) << added.error().text();
  }

  // Declared before store_ so that it is destroyed after it: the fixture lets go of its store
  // before the folder goes.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
  std::int64_t uid_ = 0;
};

TEST_F(ThreadGuardTest, ClassifiesEachThreadByItsWorstMessage) {
  struct Case {
    GuardMessage message;
    ThreadGuard expected;
  };
  // Each row differs from a decided inbox message in as little as possible, so its flag has one
  // cause. An undecided message in Sent stays cleared because Sent is not an ordinary folder, and
  // a pending 'restore' does not block while a pending move does. The A2 message is decided and
  // unremarkable; only the account list passed below blocks it.
  const Case cases[] = {
      {{"decided in inbox", "A1/INBOX", ""}, ThreadGuard::cleared},
      {{"undecided in inbox", "A1/INBOX", "decidedAt = NULL"}, ThreadGuard::unscreened},
      {{"undecided in archive", "A1/Archive", "decidedAt = NULL"}, ThreadGuard::unscreened},
      {{"undecided in another folder", "A1/Lists", "decidedAt = NULL"}, ThreadGuard::unscreened},
      {{"undecided in sent", "A1/Sent", "decidedAt = NULL"}, ThreadGuard::cleared},
      {{"phishing", "A1/INBOX", "isPhishing = 1"}, ThreadGuard::blocked},
      {{"spam", "A1/INBOX", "isSpam = 1"}, ThreadGuard::blocked},
      {{"in trash", "A1/Trash", ""}, ThreadGuard::blocked},
      {{"in junk", "A1/Junk", ""}, ThreadGuard::blocked},
      {{"being restored", "A1/INBOX", "pendingAction = 'restore'"}, ThreadGuard::cleared},
      {{"moving", "A1/INBOX", "pendingAction = 'A1/Archive'"}, ThreadGuard::blocked},
      {{"sign-in code", "A1/INBOX", "signInCode = '{\"code\":\"123456\",\"expiresAt\":null}'"}, ThreadGuard::blocked},
      {{"sign-in link", "A1/INBOX", "magicLink = 'https://example.com/login'"}, ThreadGuard::blocked},
      {{"account not allowed", "A2/INBOX", ""}, ThreadGuard::blocked},
  };
  std::vector<GuardMessage> messages;
  std::vector<std::string> ids{"no such thread"};
  for (const auto& c : cases) {
    messages.push_back(c.message);
    ids.emplace_back(c.message.thread);
    ids.emplace_back(c.message.thread);  // asked twice, answered once
  }
  // A thread with one harmless and one dangerous message is blocked as a whole.
  messages.push_back({"mixed", "A1/INBOX", "decidedAt = NULL"});
  // The spam message comes second, after one that alone would make the thread unscreened, so the
  // result must be the worst of the two and not the first one found.
  messages.push_back({"mixed", "A1/INBOX", "isSpam = 1"});
  ids.emplace_back("mixed");
  add(messages);

  auto flags = thread_guard_flags(*store_, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder);
  ASSERT_TRUE(flags) << flags.error().text();
  // Fourteen cases and "mixed" give 15 entries, although 30 ids are asked: repeats collapse, and a
  // thread without messages gets no entry at all.
  EXPECT_EQ(flags->size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    auto found = flags->find(c.message.thread);
    // Stops the test here when a thread is missing, since the next line dereferences the iterator.
    ASSERT_NE(found, flags->end()) << c.message.thread;
    EXPECT_EQ(found->second, c.expected) << c.message.thread;
  }
  EXPECT_EQ(flags->at("mixed"), ThreadGuard::blocked);
  EXPECT_FALSE(flags->contains("no such thread"));
}

// A sign-in secret in a message's text blocks its thread even where the stored code and link
// columns are empty (shapes their rules miss), decided or not, body loaded or only its subject.
// What a memo remembers holds only while the database is unchanged.
TEST_F(ThreadGuardTest, SignInSecretsInTheTextBlockWhatTheColumnsMiss) {
  struct Case {
    GuardMessage message;
    ThreadGuard expected;
  };
  // Doubled single quotes are SQL escapes, so the stored link really has href='...' in single
  // quotes. The Spanish case is undecided as well, which shows that blocked outranks unscreened,
  // and the Sent case shows that the text is judged outside ordinary folders too. The last two
  // rows hold long numbers or tokens that are not sign-in secrets and must stay cleared.
  const Case cases[] = {
      {{"spaced digits", "A1/INBOX", "isBodyLoaded = 1, bodyText = 'Your code is 4 8 2 9 1 3'"}, ThreadGuard::blocked},
      {{"spanish, undecided", "A1/INBOX",
        "decidedAt = NULL, isBodyLoaded = 1, bodyText = 'Tu código de verificación es: 583920'"},
       ThreadGuard::blocked},
      {{"in sent", "A1/Sent", "isBodyLoaded = 1, bodyText = 'Ihr Bestätigungscode lautet 482913'"},
       ThreadGuard::blocked},
      {{"link in single quotes", "A1/INBOX",
        "isBodyLoaded = 1, bodyText = 'Click here to sign in to Acme: Sign in', "
        "bodyHTML = 'Click here to sign in to Acme: <a href=''https://acme.example/login''>Sign in</a>'"},
       ThreadGuard::blocked},
      {{"html only", "A1/INBOX",
        "isBodyLoaded = 1, bodyText = NULL, bodyHTML = '<p>Your verification code: <b>ab12cd</b></p>'"},
       ThreadGuard::blocked},
      {{"subject of a message without its body", "A1/INBOX", "subject = '482913 is your Acme code'"},
       ThreadGuard::blocked},
      {{"an order", "A1/INBOX", "isBodyLoaded = 1, bodyText = 'Order number: 1234567, room 4120 at 10:30.'"},
       ThreadGuard::cleared},
      {{"a newsletter", "A1/INBOX",
        "isBodyLoaded = 1, bodyText = 'Sign up: https://news.example/s?ref=a1b2c3d4e5f6g7h8i9'"},
       ThreadGuard::cleared},
  };
  std::vector<GuardMessage> messages;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    messages.push_back(c.message);
    ids.emplace_back(c.message.thread);
  }
  add(messages);
  SignInMemo memo;
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced. The first pass reads every message without a memo; the second fills the memo and must
  // reach the same flags.
  for (SignInMemo* m : {static_cast<SignInMemo*>(nullptr), &memo}) {
    auto flags = thread_guard_flags(*store_, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder, m);
    ASSERT_TRUE(flags) << flags.error().text();
    for (const auto& c : cases) EXPECT_EQ(flags->at(c.message.thread), c.expected) << c.message.thread;
  }
  // Seven loaded bodies judged once each; the message without its body is judged from its subject
  // every time and never remembered.
  EXPECT_EQ(memo.size(), 7u);
  // Changes only the text of a message the memo has just recorded as holding no secret, so a stale
  // entry would show up as cleared.
  auto changed = store_->write([](Connection& c) {
    return run_sql(c, "UPDATE message SET bodyText = 'Your code: 482913' WHERE threadID = 'an order'");
  });
  ASSERT_TRUE(changed);
  // The message now holds a code: the memo, filled before the change, is not believed.
  auto remembered = thread_guard_flags(*store_, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder, &memo);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->at("an order"), ThreadGuard::blocked);
  // Asking again without a memo confirms that the blocked answer comes from the stored text
  // itself.
  auto fresh = thread_guard_flags(*store_, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at("an order"), ThreadGuard::blocked);
}

// A memo holds across requests while nothing changes; a message changed under its id (here its
// body; a folder renumbered by its server deletes and stores messages under the same ids) is
// judged again, whether the change came through this store or through another process's.
TEST_F(ThreadGuardTest, AMessageChangedUnderItsIdIsJudgedAgain) {
  add({{"t1", "A1/INBOX", "isBodyLoaded = 1, bodyText = 'Lunch at noon?'"},
       {"t2", "A1/INBOX", "isBodyLoaded = 1, bodyText = 'Dinner at eight?'"}});
  const std::vector<std::string> ids{"t1", "t2"};
  SignInMemo memo;
  // Asks about both threads whichever one it returns, so each call leaves both messages
  // remembered. It uses EXPECT because ASSERT returns void and cannot be used in a lambda with a
  // result.
  const auto guard = [&](const std::string& thread) {
    auto flags = thread_guard_flags(*store_, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder, &memo);
    EXPECT_TRUE(flags);
    return flags ? flags->at(thread) : ThreadGuard::blocked;
  };
  EXPECT_EQ(guard("t1"), ThreadGuard::cleared);
  // Nothing was written in between, so the same answer is due and the memo still holds one entry
  // per message.
  EXPECT_EQ(guard("t1"), ThreadGuard::cleared);
  EXPECT_EQ(memo.size(), 2u);
  ASSERT_TRUE(store_->write([](Connection& c) {
    return run_sql(c, "UPDATE message SET bodyText = 'Your code: 482913' WHERE threadID = 't1'");
  }));
  EXPECT_EQ(guard("t1"), ThreadGuard::blocked);
  // A second Store on the same path plays the other process: its write does not pass through
  // store_. The previous call had just remembered t2 as harmless, so only noticing the outside
  // change can turn it to blocked.
  auto other = Store::open(temp_.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->write([](Connection& c) {
    return run_sql(c, "UPDATE message SET bodyText = 'Ihr Bestätigungscode lautet 482913' WHERE threadID = 't2'");
  }));
  EXPECT_EQ(guard("t2"), ThreadGuard::blocked);
}

// The cloud screening condition: a conversation waits for the phishing check while one of its
// ordinary-folder messages was never checked, unless that message's body isn't loaded and a
// checked copy of it (same Message-ID, same account) exists.
TEST_F(ThreadGuardTest, PhishingScreeningConditionMarksUncheckedMail) {
  struct Case {
    GuardMessage message;
    ThreadGuard expected;
  };
  // An empty list '[]' in phishingReasons counts as checked with nothing found; the unchecked rows
  // leave the column as inserted. The three rows without a body differ in whether a checked copy
  // exists: none, one in the same account, or one only in another account.
  const Case cases[] = {
      {{"checked", "A1/INBOX", "phishingReasons = '[]', isBodyLoaded = 1"}, ThreadGuard::cleared},
      {{"unchecked", "A1/INBOX", "isBodyLoaded = 1"}, ThreadGuard::unscreened},
      {{"unchecked in archive", "A1/Archive", "isBodyLoaded = 1"}, ThreadGuard::unscreened},
      {{"unchecked in sent", "A1/Sent", "isBodyLoaded = 1"}, ThreadGuard::cleared},
      {{"unchecked header only", "A1/INBOX", "isBodyLoaded = 0, messageID = '<lone@x>'"}, ThreadGuard::unscreened},
      {{"header of a checked copy", "A1/INBOX", "isBodyLoaded = 0, messageID = '<copy@x>'"}, ThreadGuard::cleared},
      {{"copy in another account", "A2/INBOX", "isBodyLoaded = 0, messageID = '<other@x>'"}, ThreadGuard::unscreened},
  };
  std::vector<GuardMessage> messages;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    messages.push_back(c.message);
    ids.emplace_back(c.message.thread);
  }
  // These two supply the checked copies and are not asked about themselves. Both lie in A1, so
  // '<copy@x>' clears the A1 header while '<other@x>' does nothing for the one in A2.
  messages.push_back({"holder", "A1/Archive", "phishingReasons = '[]', isBodyLoaded = 1, messageID = '<copy@x>'"});
  messages.push_back({"holder", "A1/Archive", "phishingReasons = '[]', isBodyLoaded = 1, messageID = '<other@x>'"});
  add(messages);

  // A2 is allowed here; otherwise its thread would be blocked for its account and the copy rule
  // would go untested.
  auto flags = thread_guard_flags(*store_, ids, {"A1", "A2"}, GuardCondition::phishing_unscreened);
  ASSERT_TRUE(flags) << flags.error().text();
  for (const auto& c : cases) EXPECT_EQ(flags->at(c.message.thread), c.expected) << c.message.thread;
}

TEST_F(ThreadGuardTest, AsksInBatchesAndAnswersEveryThread) {
  std::vector<GuardMessage> messages;
  std::vector<std::string> names;
  for (int i = 0; i < 1001; ++i) names.push_back("T" + std::to_string(10000 + i));
  // Runs only after `names` is complete, because growing the vector would move the strings and
  // leave the c_str() pointers dangling.
  for (const auto& name : names) messages.push_back({name.c_str(), "A1/INBOX", ""});
  messages.back().set = "isPhishing = 1";
  add(messages);
  auto flags = thread_guard_flags(*store_, names, {"A1"}, GuardCondition::undecided_in_ordinary_folder);
  ASSERT_TRUE(flags) << flags.error().text();
  ASSERT_EQ(flags->size(), 1001u);
  // The three ids probe each batch: T10000 opens the first, T10500 (index 500) opens the second,
  // and T11000 (index 1000) is alone in the third, where the phishing message must still be seen.
  EXPECT_EQ(flags->at("T10000"), ThreadGuard::cleared);
  EXPECT_EQ(flags->at("T10500"), ThreadGuard::cleared);
  EXPECT_EQ(flags->at("T11000"), ThreadGuard::blocked);
}

// The fixture has only written so far, so an idle read connection could only come from the guard.
TEST_F(ThreadGuardTest, NoThreadsMeansNoQuestion) {
  auto flags = thread_guard_flags(*store_, {}, {"A1"}, GuardCondition::undecided_in_ordinary_folder);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->empty());
  EXPECT_EQ(store_->idle_read_connections(), 0u);  // no read was made
}

// 1001 distinct ids (and a repeat) go out as statements of 500, 500 and 1: a database that
// takes at most 500 values per statement still answers, and every thread is flagged once.
TEST(ThreadGuardBatches, IdsAreAskedFiveHundredAtATime) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store) << store.error().text();
  std::unique_ptr<testing::StatementLog> log;
  ASSERT_TRUE((*store)->write([&](Connection& c) -> StoreResult<void> {
    sqlite3_limit(c.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 500);
    // Created inside the write, where the connection is at hand, but owned outside so that it is
    // still there to be queried after the guard has run.
    log = std::make_unique<testing::StatementLog>(c);
    if (auto r = insert_account(c, "A1"); !r) return r;
    if (auto r = insert_folder(c, "A1/INBOX", "A1", "inbox"); !r) return r;
    return insert_message(c, MessageRow{.id = "A1/INBOX#1", .thread = "T0999"});
  }));
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) ids.push_back(fmt::format("T{:04}", i));
  // Without deduplication this 1002nd id would make the last statement bind two values instead of
  // one.
  ids.push_back("T0999");
  auto flags = thread_guard_flags(**store, ids, {"A1"}, GuardCondition::undecided_in_ordinary_folder);
  ASSERT_TRUE(flags) << flags.error().text();
  // The message was inserted without add(), so it is still undecided and its thread unscreened.
  // The other 1000 ids have no messages and are left out.
  EXPECT_EQ(*flags, (std::map<std::string, ThreadGuard>{{"T0999", ThreadGuard::unscreened}}));
  EXPECT_EQ(log->placeholder_counts("SELECT message.threadID, message.accountID, MAX("),
            (std::vector<std::size_t>{500, 500, 1}));
}

}  // namespace
}  // namespace qm::store
