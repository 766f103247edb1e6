// The scan's query for unexamined mail reads the backlog the triggers keep. Whatever happens
// to the mail, the folders and the detection rows, it must give exactly what a walk over every
// loaded message gives: the statement it replaced is kept here as the reference.
#include <gtest/gtest.h>

#include <random>

#include "store/db/row_values.hpp"
#include "store/db/schema.hpp"
#include "store/db/statement_steps.hpp"
#include "store/insights/detections.hpp"
#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TempFolder;

// The reference statement. INDEXED BY makes SQLite use this index or refuse the statement, so
// messages of equal date come out in the index's own order, and the query under test has to give
// that order too.
constexpr std::string_view walk_every_loaded_message =
    "SELECT message.id FROM message INDEXED BY message_bodyLoaded JOIN folder ON folder.id = message.folderID "
    "WHERE message.isBodyLoaded = 1 AND message.date >= ? AND message.pendingAction IS NULL AND folder.role IN "
    "('inbox', 'archive', 'other') AND NOT EXISTS (SELECT 1 FROM detection WHERE detection.accountID = "
    "message.accountID AND detection.messageID = coalesce(message.messageID, message.id) AND detection.version "
    ">= ?) ORDER BY message.date DESC LIMIT ?";

core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }

// The arguments of one call to messages_needing_detection, in its order. `since` is in
// milliseconds, and a negative `limit` means none.
struct Ask {
  std::int64_t since;
  std::int64_t version;
  std::int64_t limit;
  std::set<std::string> skip;
  std::size_t max_count;
};

// Turns a result into one string such as "A1/INBOX#5/inbox A1/Other#9/other ", keeping the order.
// Comparing two of them therefore checks which messages came, in what order and with which role;
// "?" marks a role that was not read.
std::string listed(const std::vector<DetectionMessage>& list) {
  std::string out;
  for (const auto& [m, role] : list) out += m.id + "/" + (role ? std::string(folder_role_name(*role)) : "?") + " ";
  return out;
}

// The result the walk gives for `ask`: its rows less the skipped ones, loaded as the query does.
StoreResult<std::string> by_walk(Store& store, const Ask& ask) {
  return store.read([&](Connection& c) -> StoreResult<std::string> {
    auto st = steps::cached(c, walk_every_loaded_message, ask.since, ask.version, ask.limit);
    if (!st) return std::unexpected(std::move(st.error()));
    auto ids = collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
    if (!ids) return std::unexpected(std::move(ids.error()));
    // Skipped ids go after the SQL limit has been applied, so they still use up places in it. The
    // query under test must count them the same way.
    std::erase_if(*ids, [&](const std::string& id) { return ask.skip.contains(id); });
    // Both sides load through this function, so a difference in the test comes from the ids chosen
    // or their order, not from the loading.
    auto loaded = load_detection_messages(c, *ids, ask.max_count);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return listed(*loaded);
  });
}

// Two accounts; mail in every kind of folder with dates that often tie, copies sharing a
// Message-ID, messages without one (keyed by row id, one row id equal to another's
// Message-ID), unloaded bodies, pending actions, and detection rows of versions 1 to 3.
StoreResult<void> seed(Connection& c) {
  for (const char* sql :
       {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
        "('A1', 'Me', 'me@example.com', 0, '{}', 0), ('A2', 'Two', 'two@example.org', 1, '{}', 0)",
        "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
        "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Archive', 'A1', 'Archive', 'archive'), "
        "('A1/Trash', 'A1', 'Trash', 'trash'), ('A1/Junk', 'A1', 'Junk', 'junk'), "
        "('A1/Other', 'A1', 'Other', 'other'), ('A1/Drafts', 'A1', 'Drafts', 'drafts'), "
        "('A2/INBOX', 'A2', 'INBOX', 'inbox'), ('A2/Archive', 'A2', 'Archive', 'archive')"}) {
    if (auto r = run_sql(c, sql); !r) return r;
  }
  // A1/INBOX stands in the list twice and so is drawn about twice as often as the others. Sent,
  // trash, junk and drafts are there to be left out by the role condition.
  const char* folders[] = {"A1/INBOX", "A1/Archive", "A1/Other", "A1/Sent",  "A1/INBOX",
                           "A1/Trash", "A1/Junk",    "A2/INBOX", "A2/Archive", "A1/Drafts"};
  // The fixed seed gives the same mail on every run, since the standard defines the numbers
  // mt19937 produces. Adding, removing or reordering a draw below changes all the mail after it.
  std::mt19937 random(7);
  for (int i = 1; i <= 120; ++i) {
    const std::string folder = folders[random() % std::size(folders)];
    // Dates run from 100 to 139, so 120 messages share 40 values and ties are certain. The asks
    // with `since` 139 and 140 rely on this upper end.
    auto m = sample_message(folder + "#" + std::to_string(i), "T", 100 + static_cast<std::int64_t>(random() % 40),
                            folder, i);
    // The account id is the first two characters of the folder id: "A2/INBOX" gives "A2".
    m.accountID = folder.substr(0, 2);
    const auto kind = random() % 10;
    if (kind == 0) m.messageID = std::nullopt;
    else if (kind == 1) m.messageID = "shared-" + std::to_string(random() % 5);  // copies
    else if (kind == 2) m.messageID = "A1/INBOX#" + std::to_string(random() % 120);  // another's row id
    else m.messageID = "m" + std::to_string(i);
    m.isBodyLoaded = random() % 6 != 0;
    if (random() % 9 == 0) m.pendingAction = "archive";
    if (auto r = insert_message_record(c, m); !r) return r;
  }
  // The version follows from seq: 12 gives 1, 4 gives 2 and 5 gives 3. OR IGNORE is needed because
  // copies with one Message-ID in an account share a detection key.
  return run_sql(c,
                 "INSERT OR IGNORE INTO detection (accountID, messageID, version, needsModel, detectedAt) "
                 "SELECT accountID, coalesce(messageID, id), 1 + (seq % 3), 0, seq FROM message WHERE seq % 4 = 0 "
                 "OR seq % 5 = 0");
}

// Seeds a file at schema 7 and then opens it through Store, so the backlog of the seeded mail
// comes from the upgrade and later changes to it from the triggers.
class DetectionBacklog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mail is stored by a version-7 program; this one opens the file afterwards.
    {
      // The enclosing scope closes this connection before Store::open takes over the same folder.
      auto writer = Connection::open((folder_.path() / "mail.sqlite").string(), Store::writer_flags);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(configure_connection(**writer));
      ASSERT_TRUE(create_schema_up_to(**writer, 7));
      ASSERT_TRUE((*writer)->execute("BEGIN"));
      auto seeded = seed(**writer);
      ASSERT_TRUE(seeded) << seeded.error().text();
      ASSERT_TRUE((*writer)->execute("COMMIT"));
    }
    auto opened = Store::open(folder_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }

  // Runs `sql` in a write of its own. A failed ASSERT leaves only this helper, so the calling test
  // carries on with the failure recorded.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Every ask of the scan, the housekeeping scan's own and others, answered alike.
  void expect_same_as_walk(std::string_view after) {
    // Version 1 leaves only unexamined mail, since no stored version is lower; version 3 also
    // takes in rows of versions 1 and 2. Limit -1 asks for everything and 0 for nothing. 139 is
    // the newest seeded date, and 140 matches nothing until dates are moved later. The third ask
    // combines skipped ids with a small maximum.
    const Ask asks[] = {
        {0, 2, 50, {}, 50},
        {0, 2, 8, {}, 50},
        {0, 2, 20, {"A1/INBOX#5", "A1/Archive#9", "A2/INBOX#12"}, 5},
        {120, 2, 50, {}, 50},
        {0, 1, 50, {}, 50},
        {0, 3, 15, {}, 50},
        {0, 3, -1, {}, 500},
        {139, 2, 50, {}, 50},
        {140, 2, 50, {}, 50},
        {0, 2, 0, {}, 50},
    };
    for (const Ask& ask : asks) {
      auto expected = by_walk(*store_, ask);
      ASSERT_TRUE(expected) << expected.error().text();
      auto got = messages_needing_detection(*store_, at(ask.since), ask.version, ask.limit, ask.skip, ask.max_count);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(listed(*got), *expected) << after << ": since " << ask.since << ", version " << ask.version
                                         << ", limit " << ask.limit;
    }
  }

  TempFolder folder_;
  std::shared_ptr<Store> store_;
};

TEST_F(DetectionBacklog, GivesTheRowsOfAWalkOverEveryLoadedMessageWhateverChanges) {
  ASSERT_EQ(store_->read([](Connection& c) { return testing::count_rows(c, "PRAGMA user_version"); }), 8);
  expect_same_as_walk("opened");

  struct Change {
    const char* name;
    std::vector<const char*> sql;
  };
  // The steps build on each other and their order matters: "the roles back" reverses the step
  // before it, and later steps work on mail already moved, renamed or deleted.
  const Change changes[] = {
      {"examined as the pass writes it",
       {"INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, detectedAt) SELECT accountID, "
        "coalesce(messageID, id), 2, 0, 1 FROM message WHERE seq % 7 = 1"}},
      {"old examinations forgotten", {"DELETE FROM detection WHERE version = 1 OR detectedAt % 3 = 0"}},
      {"a folder made junk and another inbox",
       {"UPDATE folder SET role = 'junk' WHERE id = 'A1/Archive'",
        "UPDATE folder SET role = 'inbox' WHERE id = 'A1/Trash'"}},
      {"the roles back", {"UPDATE folder SET role = 'archive' WHERE id = 'A1/Archive'",
                          "UPDATE folder SET role = 'trash' WHERE id = 'A1/Trash'"}},
      {"actions done and new ones pending",
       {"UPDATE message SET pendingAction = NULL WHERE pendingAction IS NOT NULL",
        "UPDATE message SET pendingAction = 'delete' WHERE seq % 10 = 3"}},
      {"bodies loaded and one dropped",
       {"UPDATE message SET isBodyLoaded = 1 WHERE seq % 2 = 0", "UPDATE message SET isBodyLoaded = 0 WHERE seq = 11"}},
      {"moved between folders",
       {"UPDATE message SET folderID = 'A1/Trash' WHERE seq % 8 = 2 AND accountID = 'A1'",
        "UPDATE message SET folderID = 'A1/INBOX' WHERE folderID IN ('A1/Sent', 'A1/Junk') AND seq % 2 = 1"}},
      {"Message-IDs changed, gained and lost",
       {"UPDATE message SET messageID = 'm' || (seq + 1) WHERE seq % 9 = 4",
        "UPDATE message SET messageID = NULL WHERE seq % 13 = 6",
        "UPDATE message SET messageID = 'shared-1' WHERE seq % 17 = 0"}},
      {"dates changed", {"UPDATE message SET date = date + 7 WHERE seq % 6 = 5"}},
      {"a detection key changed", {"UPDATE detection SET messageID = 'shared-2' WHERE messageID = 'shared-1'",
                                   "UPDATE detection SET accountID = 'A2' WHERE messageID LIKE 'm1%'"}},
      {"messages deleted", {"DELETE FROM message WHERE seq % 11 = 0"}},
      {"a row id changed", {"UPDATE message SET id = 'A1/INBOX#renamed' WHERE seq = 30"}},
      {"a folder deleted", {"DELETE FROM folder WHERE id = 'A1/Other'"}},
      {"an account removed", {"DELETE FROM account WHERE id = 'A2'"}},
      {"everything examined", {"INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, "
                               "detectedAt) SELECT accountID, coalesce(messageID, id), 2, 0, 1 FROM message"}},
  };
  for (const Change& change : changes) {
    // All statements of a step run before the comparison, so a failure names the step and not the
    // single statement.
    for (const char* sql : change.sql) exec(sql);
    expect_same_as_walk(change.name);
  }
  // New mail after all that, some of it examined at once.
  auto added = store_->write([](Connection& c) -> StoreResult<void> {
    // Numbers from 200 keep the new row ids clear of the seeded 1 to 120. Their dates are 130 to
    // 134, among those of the older mail.
    for (int i = 200; i < 220; ++i) {
      auto m = sample_message("A1/INBOX#" + std::to_string(i), "T", 130 + i % 5, "A1/INBOX", i);
      // Every fourth message has no Message-ID and is known by its row id: 204 is "A1/INBOX#204",
      // while 201 is "new-201".
      m.messageID = i % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("new-" + std::to_string(i));
      // Numbers divisible by 3 keep an unloaded body and so belong in no answer.
      m.isBodyLoaded = i % 3 != 0;
      if (auto r = insert_message_record(c, m); !r) return r;
    }
    // One row is keyed by a Message-ID and the other by a row id, the two forms a detection key
    // can take.
    return run_sql(c, "INSERT INTO detection (accountID, messageID, version, needsModel, detectedAt) VALUES "
                      "('A1', 'new-201', 2, 0, 1), ('A1', 'A1/INBOX#204', 1, 0, 1)");
  });
  ASSERT_TRUE(added) << added.error().text();
  expect_same_as_walk("new mail");
}

// With everything examined, nothing of the backlog is left to walk: the scan's query after
// every back-end event reads no message.
TEST_F(DetectionBacklog, EmptiesAsTheMailIsExamined) {
  // A failed read counts as -1, which passes neither the check for more than 0 nor the one for
  // exactly 0.
  auto rows = [&](std::string_view sql) {
    return store_->read([&](Connection& c) { return testing::count_rows(c, sql); }).value_or(-1);
  };
  // Shows that there was a backlog to begin with; without this, the 0 below would prove nothing.
  EXPECT_GT(rows("SELECT COUNT(*) FROM detectionBacklog"), 0);
  // Writes a detection under the key of every message, loaded or not, replacing the older rows.
  exec("INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, detectedAt) SELECT accountID, "
       "coalesce(messageID, id), 2, 0, 1 FROM message");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM detectionBacklog"), 0);
  // Forgetting an examination has to bring its messages back, and one 'shared-' key can stand for
  // several copies.
  exec("DELETE FROM detection WHERE messageID = 'm1' OR messageID LIKE 'shared-%'");
  // The expected number is counted from the messages themselves: only loaded ones without a
  // pending action in an inbox, archive or other folder may return to the backlog.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM detectionBacklog"),
            rows("SELECT COUNT(*) FROM message JOIN folder ON folder.id = message.folderID WHERE isBodyLoaded = 1 "
                 "AND pendingAction IS NULL AND role IN ('inbox', 'archive', 'other') AND (messageID = 'm1' OR "
                 "messageID LIKE 'shared-%')"));
}

}  // namespace
}  // namespace qm::store
