// The contract suites run on the store's implementations (a database file, so reads use the
// read pool), and the cases only a real database can show: a chunk failing half-way, two
// claimers at once, a copy recorded by an older build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/accounts/account_store.hpp"
#include "store/records/mail_rules.hpp"
#include "store/changes/silencing.hpp"
#include "store/sync/folder_sync_contract.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/smtp_sender.hpp"  // compiled here until the SMTP client implements it
#include "store/sync/store_outbox.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/mail/test_support.hpp"
#include "store/sync/folder_sync_writes.hpp"

namespace qm::store {
namespace {

using contract::FolderSyncContract;
using contract::Harness;
using contract::OutboxContract;
using testing::run_sql;

// SQLite calls this through a C function pointer just before a commit and passes back the pointer
// given at registration, so the cast must name the exact type of commits_. A non-zero return would
// turn the commit into a rollback.
int count_commit(void* counter) {
  ++*static_cast<std::atomic<std::int64_t>*>(counter);
  return 0;  // let it commit
}

// Gives the contract suites one temporary database with both stores on it. Several setters and the
// probes use plain SQL on the tables, so a test sees what was really written and not what the
// store under test reports about itself.
class StoreHarness final : public Harness {
 public:
  StoreHarness() : sync_(temp_.store()), outbox_(temp_.store()) {
    // Every write transaction runs on the one writer connection: count its commits.
    EXPECT_TRUE(temp_->write([&](Connection& c) -> StoreResult<void> {
      // The connection keeps the address of commits_, so the harness must stay where it was built;
      // the atomic member already makes it neither copyable nor movable. SQLite holds one commit
      // hook per connection, and a second registration would replace this one and stop the count.
      sqlite3_commit_hook(c.handle(), count_commit, &commits_);
      return {};
    }));
  }

  FolderSyncStore& sync() override { return sync_; }
  OutboxStore& outbox() override { return outbox_; }
  Store& store() { return *temp_.store(); }

  // ASSERT macros need a function returning void and leave just that function, so a failure here
  // is recorded while the calling test runs on. The probes below return values and therefore use
  // EXPECT.
  void add_account(std::string_view id, std::string_view address) override {
    Account a;
    a.id = std::string(id);
    a.name = "Me";
    a.address = std::string(address);
    ASSERT_TRUE(insert_account(store(), a));
  }
  // Sets hasPendingFlags together with the values, so the row looks like a local change still
  // waiting. SQLite does not treat an UPDATE that matches no row as an error, so a wrong id passes
  // here and in the similar setters unnoticed.
  void change_flags_locally(std::string_view id, bool seen, bool flagged) override {
    exec("UPDATE message SET isSeen = ?, isFlagged = ?, hasPendingFlags = 1 WHERE id = ?", seen, flagged, id);
  }
  void queue_action(std::string_view id, std::string_view action, std::int64_t since_ms) override {
    exec("UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?", action, since_ms, id);
  }
  void block_sender(std::string_view address) override {
    ASSERT_TRUE(set_sender_blocked(store(), true, std::vector{std::string(address)}, core::Instant{1, 0}));
  }
  void mute_thread(std::string_view thread_id) override {
    ASSERT_TRUE(set_thread_muted(store(), true, std::vector{std::string(thread_id)}));
  }
  // The whole list is loaded, extended and written back, because replace_mail_rules takes the
  // complete set; passing the new rule alone would drop the earlier ones.
  void add_rule(const core::MailRule& rule) override {
    auto rules = load_mail_rules(store());
    ASSERT_TRUE(rules);
    rules->push_back(rule);
    ASSERT_TRUE(replace_mail_rules(store(), *rules));
  }
  void set_message_id(std::string_view id, std::string_view header_id) override {
    exec("UPDATE message SET messageID = ? WHERE id = ?", header_id, id);
  }
  void fire_reminder(std::string_view header_id) override {
    exec("UPDATE replyReminder SET fired = 1 WHERE messageID = ?", header_id);
  }
  // The payload stays well-formed JSON, but its id is a number where a draft holds text, so
  // reading the draft's fields fails and not the JSON parsing. The other columns keep their
  // values.
  void break_draft_payload(std::string_view draft_id) override {
    exec("UPDATE draft SET payload = '{\"id\": 5}' WHERE id = ?", draft_id);
  }

  // Gives nullopt both for a missing row and for a failed read; the failed read is also reported
  // as a test failure, which tells the two apart.
  std::optional<contract::MessageProbe> message(std::string_view id) override {
    auto probe = store().read([&](Connection& c) -> StoreResult<std::optional<contract::MessageProbe>> {
      auto st = c.prepare(
          "SELECT threadID, isSeen, isFlagged, isAnswered, hasPendingFlags, pendingAction, pendingSince, "
          "isBodyLoaded, bodyIncomplete, bodyText FROM message WHERE id = ?");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, id); !b) return std::unexpected(StoreError(b.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return std::nullopt;
      // Column numbers start at 0 and follow the SELECT list, while bind counts from 1. A column
      // added in the middle of the list shifts the numbers after it.
      contract::MessageProbe p;
      p.threadID = st->column_text(0).value_or("");
      p.isSeen = st->column_int64(1).value_or(0) != 0;
      p.isFlagged = st->column_int64(2).value_or(0) != 0;
      p.isAnswered = st->column_int64(3).value_or(0) != 0;
      p.hasPendingFlags = st->column_int64(4).value_or(0) != 0;
      // Read as an optional so that NULL stays distinct from an empty text; value_or here just
      // flattens a failed column read to nullopt.
      p.pendingAction = st->column_optional_text(5).value_or(std::nullopt);
      p.pendingSince = st->column_optional_int64(6).value_or(std::nullopt);
      p.isBodyLoaded = st->column_int64(7).value_or(0) != 0;
      p.bodyIncomplete = st->column_int64(8).value_or(0) != 0;
      p.bodyText = st->column_optional_text(9).value_or(std::nullopt);
      return p;
    });
    EXPECT_TRUE(probe);
    return probe ? *probe : std::nullopt;
  }
  // Sorted by id, so lists from two databases can be compared directly.
  std::vector<std::string> message_ids(std::string_view folder_id) override {
    return texts("SELECT id FROM message WHERE folderID = ? ORDER BY id", folder_id);
  }
  // QUERY is an SQLite keyword, so the column name stands in double quotes, which mark an
  // identifier.
  std::vector<std::string> search_hits(std::string_view text) override {
    return texts("SELECT messageRowID FROM serverSearchHit WHERE \"query\" = ? ORDER BY messageRowID", text);
  }
  std::optional<contract::ReminderProbe> reminder(std::string_view header_id) override {
    auto r = store().read([&](Connection& c) -> StoreResult<std::optional<contract::ReminderProbe>> {
      auto st = c.prepare("SELECT accountID, subject, sentAt, dueAt, fired FROM replyReminder WHERE messageID = ?");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, header_id); !b) return std::unexpected(StoreError(b.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return std::nullopt;
      // The values are positional: the SELECT order must match the probe's fields. Swapping sentAt
      // and dueAt, both integers, would still compile.
      return contract::ReminderProbe{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                                     st->column_int64(2).value_or(0), st->column_int64(3).value_or(0),
                                     st->column_int64(4).value_or(0) != 0};
    });
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::optional<std::string> draft_state(std::string_view draft_id) override {
    auto states = texts("SELECT state FROM draft WHERE id = ?", draft_id);
    if (states.empty()) return std::nullopt;
    return states.front();
  }
  // Returns the stored text without decoding it, so a payload spoiled by break_draft_payload can
  // still be inspected.
  std::optional<std::string> draft_payload(std::string_view draft_id) override {
    auto payloads = texts("SELECT payload FROM draft WHERE id = ?", draft_id);
    if (payloads.empty()) return std::nullopt;
    return payloads.front();
  }
  // Setup writes such as add_account and exec also commit, so compare two readings taken around
  // the operation instead of relying on the total.
  std::optional<std::int64_t> write_transactions() override { return commits_.load(); }

  // Binds the arguments to the question marks in order and runs on the writer connection inside a
  // transaction. Temporary objects created this way therefore stay visible to the store's later
  // writes.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = store().write([&](Connection& c) { return run_sql(c, sql, args...); });
    ASSERT_TRUE(r) << r.error().text();
  }

 private:
  // Collects the first column of each row for a query with exactly one parameter. A failed read is
  // reported and gives an empty list, so a test expecting no rows still fails.
  std::vector<std::string> texts(std::string_view sql, std::string_view arg) {
    auto r = store().read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, arg); !b) return std::unexpected(StoreError(b.error()));
      std::vector<std::string> out;
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        if (!*row) return out;
        out.push_back(st->column_text(0).value_or(""));
      }
    });
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }

  // Declared before the two stores because members are initialised in declaration order and both
  // take their share from it.
  testing::TempStore temp_;
  std::atomic<std::int64_t> commits_{0};
  StoreFolderSync sync_;
  StoreOutbox outbox_;
};

std::unique_ptr<Harness> make_store_harness() { return std::make_unique<StoreHarness>(); }

// GoogleTest needs distinct names within one instantiation. A constant works while each suite has
// a single factory; a second value would need a name of its own.
std::string on_file(const ::testing::TestParamInfo<contract::HarnessFactory>&) { return "OnFile"; }
INSTANTIATE_TEST_SUITE_P(Store, FolderSyncContract, ::testing::Values(contract::HarnessFactory(&make_store_harness)),
                         on_file);
INSTANTIATE_TEST_SUITE_P(Store, OutboxContract, ::testing::Values(contract::HarnessFactory(&make_store_harness)),
                         on_file);

mime::MessageHeader numbered(std::uint32_t uid) {
  mime::MessageHeader h;
  h.uid = uid;
  h.date = core::Instant{1'700'000'000 + uid, 0};
  h.message_id = "<n" + std::to_string(uid) + "@example.com>";
  return h;
}

class StoreSync : public ::testing::Test {
 protected:
  // The account comes first, since the folders are stored under it. A folder's id is then the
  // account and the name joined by a slash, as in "A/INBOX".
  void SetUp() override {
    h_.add_account("A", "me@example.com");
    ASSERT_TRUE(h_.sync().upsert_folder("A", std::vector<ListedFolder>{{"INBOX", FolderRole::inbox},
                                                                       {"Drafts", FolderRole::drafts}}));
  }
  StoreHarness h_;
};

// The database refuses one header (as a full disk would): the chunks before it stay, its own
// is rolled back whole, and the mark is not raised, so the worker fetches again. The last
// chunk, which also raises the mark, takes the mark down with it.
TEST_F(StoreSync, AChunkThatFailsIsRolledBackAndTheMarkStays) {
  // The counts fit 250 headers saved in chunks of 100: UID 150 falls in the second chunk, so 100
  // rows stay; UID 250 falls in the last, so 200 stay.
  struct Case {
    std::uint32_t refused_uid;
    std::size_t kept;
  };
  for (const Case c : {Case{150, 100}, Case{250, 200}}) {
    // A new database for each case, so the earlier trigger and rows cannot affect the counts.
    StoreHarness h;
    h.add_account("A", "me@example.com");
    ASSERT_TRUE(h.sync().upsert_folder("A", std::vector<ListedFolder>{{"INBOX", FolderRole::inbox}}));
    // A temporary trigger belongs to the connection that created it, hence exec on the writer. The
    // UID is put into the text because SQLite forbids parameters in triggers. ABORT undoes just
    // the failing statement, so the chunk's other rows disappear only if the store rolls its
    // transaction back.
    h.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.message WHEN NEW.uid = " +
           std::to_string(c.refused_uid) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    std::vector<mime::MessageHeader> batch;
    for (std::uint32_t uid = 1; uid <= 250; ++uid) batch.push_back(numbered(uid));
    // The first star opens the result, the second the optional folder inside it.
    auto r = h.sync().save_fetched_headers(**h.sync().folder("A/INBOX"), batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The mail database failed: disk full");
    EXPECT_EQ(h.message_ids("A/INBOX").size(), c.kept) << c.refused_uid;
    EXPECT_EQ((*h.sync().folder("A/INBOX"))->highestUID, 0u) << c.refused_uid;
  }
}

// The header save inside a caller's transaction (the first load's) stores what the sync's
// own save stores, rows and mark, whether it writes the full-text rows or leaves them to the
// body batch; and refuses what that save refuses, with the same words, storing nothing.
TEST_F(StoreSync, HeadersSavedInACallersTransactionMatchTheSyncsSave) {
  std::vector<mime::MessageHeader> batch;
  for (std::uint32_t uid : {7u, 3u, 9u, 1u}) batch.push_back(numbered(uid));
  // This is UID 7, now older than the rest: date order is 7, 1, 3, 9, while UID order is 1, 3, 7,
  // 9.
  batch[0].date = core::Instant{1'600'000'000, 0};  // out of UID order: stored by date
  ASSERT_TRUE(h_.sync().save_fetched_headers(**h_.sync().folder("A/INBOX"), batch));
  // These ids are later compared with those from other databases, so the test also requires that
  // the same headers get the same ids.
  const auto expected = h_.message_ids("A/INBOX");
  ASSERT_EQ(expected.size(), 4u);

  // The refusal's words, or "" once stored.
  const auto in_transaction = [&](StoreHarness& h, std::span<const mime::MessageHeader> headers, FullTextRows rows,
                                  const Folder& folder) -> std::string {
    std::string refusal;
    auto written = h.store().write([&](Connection& c) -> StoreResult<void> {
      auto inserted = folder_sync::save_headers_in(c, folder, headers, rows);
      if (!inserted) {
        refusal = inserted.error();
        // Returning an error from the callback makes the write fail and roll back; the wording was
        // copied out first, so it can be compared unchanged.
        return std::unexpected(StoreError::invalid(refusal));
      }
      if (rows == FullTextRows::write) return {};
      // In the other mode the save leaves the full-text rows out, so each new message is indexed
      // by its header here and finish completes the batch in the same transaction.
      BodyBatch bodies;
      for (const auto& m : *inserted)
        if (auto r = bodies.index_header_only(c, m.id); !r) return r;
      return bodies.finish(c);
    });
    // Failure and refusal must go together. If the database itself failed, written would be false
    // with an empty refusal, and this check would report it.
    EXPECT_EQ(!written, !refusal.empty());
    return refusal;
  };
  for (const auto rows : {FullTextRows::write, FullTextRows::left_to_body_save}) {
    SCOPED_TRACE(static_cast<int>(rows));
    StoreHarness h;
    h.add_account("A", "me@example.com");
    ASSERT_TRUE(h.sync().upsert_folder("A", std::vector<ListedFolder>{{"INBOX", FolderRole::inbox}}));
    // A copy taken before the save, reused below for the refusals.
    const Folder inbox = **h.sync().folder("A/INBOX");
    EXPECT_EQ(in_transaction(h, batch, rows, inbox), "");
    EXPECT_EQ(h.message_ids("A/INBOX"), expected);
    EXPECT_EQ((*h.sync().folder("A/INBOX"))->highestUID, 9u);
    // This is an FTS5 command and stores no row. With rank 1 it also compares the index with an
    // external content table, and a mismatch comes back as an error that exec reports.
    h.exec("INSERT INTO messageSearch(messageSearch, rank) VALUES ('integrity-check', 1)");
    // The docsize table has one row per indexed document, so four headers must give 4 in both
    // modes; a failed read gives -1 and cannot pass.
    auto indexed = h.store().read([](Connection& c) -> StoreResult<std::int64_t> {
      auto n = c.query_int64("SELECT COUNT(*) FROM messageSearch_docsize");
      if (!n) return std::unexpected(StoreError(n.error()));
      return *n;
    });
    EXPECT_EQ(indexed.value_or(-1), 4);

    // Refusals: a UID twice, a folder of another account.
    std::vector<mime::MessageHeader> twice{numbered(20), numbered(20)};
    // The sync's own refusal serves as the reference, so the test does not fix the wording itself.
    auto sync_refused = h.sync().save_fetched_headers(inbox, twice);
    ASSERT_FALSE(sync_refused);
    EXPECT_EQ(in_transaction(h, twice, rows, inbox), sync_refused.error());
    // Only the account differs; the id still names the real inbox. UID 21 is new and appears once,
    // so the refusal comes from the folder and not from the header.
    Folder elsewhere = inbox;
    elsewhere.accountID = "B";
    const std::vector<mime::MessageHeader> one{numbered(21)};
    sync_refused = h.sync().save_fetched_headers(elsewhere, one);
    ASSERT_FALSE(sync_refused);
    EXPECT_EQ(in_transaction(h, one, rows, elsewhere), sync_refused.error());
    EXPECT_EQ(h.message_ids("A/INBOX"), expected);
  }
}

// Two outbox runs claiming at the same moment: every draft goes to exactly one of them.
TEST_F(StoreSync, ConcurrentClaimersNeverShareADraft) {
  // Forty queued drafts, D100 to D139, due at 1000 and claimed at 2000, so the time rules none of
  // them out.
  for (int i = 0; i < 40; ++i) {
    core::Draft d = core::Draft::make("A");
    d.id = "D" + std::to_string(100 + i);
    d.state = core::DraftState::queued;
    d.sendAt = core::Instant{1000, 0};
    ASSERT_TRUE(h_.outbox().save_draft(d));
  }
  // Each thread appends to its own list, so no lock is needed; the lists are read after both
  // joins.
  std::vector<std::string> got[2];
  std::thread claimers[2];
  for (int t = 0; t < 2; ++t)
    claimers[t] = std::thread([&, t] {
      // Repeated rounds at the same moment also show that a draft already claimed is not handed
      // out again.
      for (int round = 0; round < 5; ++round) {
        auto claimed = h_.outbox().claim_due_drafts(core::Instant{2000, 0}, static_cast<std::uint32_t>(t + 1));
        // A failed claim is passed over here; drafts it leaves unclaimed show up in the totals
        // below.
        if (claimed)
          for (const auto& d : *claimed) got[t].push_back(d.id);
      }
    });
  for (auto& t : claimers) t.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // The set shows that no draft was missed, the sum that none came twice: one draft given to both
  // threads would leave 40 in the set but make the sum 41.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(got[0].size() + got[1].size(), 40u);
}

// A copy recorded without its folder (an older build wrote only account and UID) comes back
// unidentified, so no caller deletes "UID 12" in whatever folder it guesses.
TEST_F(StoreSync, ACopyRecordedWithoutItsFolderIsNotIdentified) {
  core::Draft d = core::Draft::make("A");
  d.serverDraftUid = 12;
  d.serverDraftAccountId = "A";
  ASSERT_TRUE(h_.outbox().save_draft(d));
  auto copy = h_.outbox().delete_draft(d.id);
  // Checks both levels: the deletion worked, and it reported a server copy even though the folder
  // is unknown.
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->uid, 12);
  EXPECT_FALSE((*copy)->identified());
}

}  // namespace
}  // namespace qm::store
