/*
 * Runs the row readers against a real database in a temporary folder. Each test hands a reader
 * either literal SELECT rows or rows it has stored first, through the fixture's list, which
 * prepares the SQL and lets collect_rows apply the reader. Whole records are then compared, so a
 * swapped or dropped field shows, and failures are checked by their exact text, so a changed
 * wording in the store's errors breaks these tests too. Tests that store mail rely on the account
 * and folders written by SetUp.
 */
#include "store/records/row_records.hpp"

#include <gtest/gtest.h>

#include "store/records/attachment.hpp"
#include "store/db/row_values.hpp"
#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TempFolder;

// std::byte has no implicit conversion from int, hence the cast for each value. It keeps only the
// low eight bits, so pass values from 0 to 255.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own temp_ and
// store_ and sees none of the rows another test wrote.
class RowRecords : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a test never runs with store_
  // still null because the open failed.
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    // The account goes in first because both folder rows name 'A1' as their accountID.
    exec(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
        "VALUES ('A1', 'Ann', 'ann@example.com', 0, '{}', 0)");
    exec(
        "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
        "('A1/Drafts', 'A1', 'Drafts', 'drafts')");
  }

  // ASSERT_TRUE returns from this helper only. After a failed statement the calling test is marked
  // as failed but carries on with its next line, so later failures in the same test may just be
  // consequences of this one.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void insert(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Every row of `sql` read with `read`.
  template <class Read>
  auto list(std::string_view sql, Read read) {
    return store_->read([&](Connection& c) {
      using Result = decltype(collect_rows(std::declval<Statement&>(), read));
      auto st = c.prepare(sql);
      // The lambda's return type is deduced, so both returns must have one type. Result names what
      // collect_rows returns for this reader, and the prepare error is wrapped in it.
      if (!st) return Result(std::unexpected(StoreError(st.error())));
      return collect_rows(*st, read);
    });
  }

  // Declared before store_ so that it is destroyed after it: the fixture lets go of the database
  // before the folder object goes away.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

// NULL and '' are different here: a NULL name becomes the address, while an empty name stays
// empty. The third column stands for the ranking score and must not disturb the reader.
TEST_F(RowRecords, ContactSuggestionsTakeTheAddressAsAMissingName) {
  auto rows = list(
      "SELECT * FROM (VALUES (NULL, 'a@example.com', 3), ('', 'b@example.com', 2), "
      "('Cy', 'c@example.com', 1))",
      read_contact_suggestion_row);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<core::Contact>{
                       {"a@example.com", "a@example.com"}, {"", "b@example.com"}, {"Cy", "c@example.com"}}));
  // One column only: the name at position 0 reads, then the address at position 1 is missing, so
  // the error carries index 1.
  auto short_row = list("SELECT 'x'", read_contact_suggestion_row);
  ASSERT_FALSE(short_row);
  EXPECT_EQ(short_row.error().text(), "The mail database failed: Invalid column index: 1");
}

TEST_F(RowRecords, SubscriptionRowsAreFoundByNameAndForgiveTheirOffers) {
  // The order differs on purpose from the fields of SubscriptionRow, so a reader going by position
  // would mix up the texts. These four take positions 0 to 3, which puts total at 4, last at 5 and
  // unsubscribe at 6 in the error texts below.
  const std::string columns =
      "SELECT 'bo@example.com' AS fromAddress, 'A1' AS accountID, 'list.example.com' AS subscriptionKey, "
      "'Bo' AS fromName, ";
  struct Case {
    std::string tail;  // total, last, unsubscribe, unsubscribedAt
    SubscriptionRow expected;
  };
  // Dereferences the conversion unchecked, so it is only for milliseconds that instant_from_ms
  // accepts.
  const auto at = [](std::int64_t ms) { return *core::instant_from_ms(ms); };
  // Holds the four texts that the shared column prefix supplies; each case changes only the other
  // four fields of a copy.
  const SubscriptionRow base{"list.example.com", "A1", "Bo", "bo@example.com", 0, core::Instant{}, {}, {}};
  auto with = [&](std::int64_t total, core::Instant last, std::optional<core::UnsubscribeInfo> info,
                  std::optional<core::Instant> unsubscribed) {
    SubscriptionRow row = base;
    row.total = total;
    row.last = last;
    row.unsubscribe = std::move(info);
    row.unsubscribedAt = unsubscribed;
    return row;
  };
  // The first case fills everything. In the second, a total of -3 becomes 0, a NULL date becomes
  // the epoch and the broken JSON '{' gives no offer. In the third the JSON is well formed but
  // names no way to unsubscribe, which also gives no offer. None of these ends the listing.
  const Case cases[] = {
      {"12 AS total, 1700000000000 AS last, '{\"https\":\"https://l.example/u\",\"mailto\":null,\"oneClick\":true}' "
       "AS unsubscribe, 1700000009000 AS unsubscribedAt",
       with(12, at(1700000000000), core::UnsubscribeInfo{"https://l.example/u", std::nullopt, true},
            at(1700000009000))},
      {"-3 AS total, NULL AS last, '{' AS unsubscribe, NULL AS unsubscribedAt", with(0, core::Instant{}, {}, {})},
      {"1 AS total, 5 AS last, '{\"https\":null}' AS unsubscribe, NULL AS unsubscribedAt", with(1, at(5), {}, {})},
  };
  for (const auto& c : cases) {
    auto rows = list(columns + c.tail, read_subscription_row);
    ASSERT_TRUE(rows) << c.tail << ": " << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), c.expected) << c.tail;
  }
  struct Failing {
    std::string tail;
    std::string text;
  };
  // What is not forgiven: a date one millisecond past the upper bound (253402207200001 against
  // 253402207200000), an offer stored as an integer instead of text, a fractional total, which is
  // not rounded, and a column left out of the query.
  const Failing failing[] = {
      {"1 AS total, 253402207200001 AS last, NULL AS unsubscribe, NULL AS unsubscribedAt",
       "A value in the mail database couldn't be read: date 253402207200001: parameter 'Unix timestamp milliseconds' "
       "with value 253402207200001 is not in the required range of -377705023201000..=253402207200000"},
      {"1 AS total, NULL AS last, 5 AS unsubscribe, NULL AS unsubscribedAt",
       "The mail database failed: Invalid column type Integer at index: 6, name: unsubscribe"},
      {"1.5 AS total, NULL AS last, NULL AS unsubscribe, NULL AS unsubscribedAt",
       "The mail database failed: Invalid column type Real at index: 4, name: total"},
      {"1 AS total, NULL AS last, NULL AS unsubscribe",
       "The mail database failed: Invalid column name: unsubscribedAt"},
  };
  for (const auto& c : failing) {
    auto rows = list(columns + c.tail, read_subscription_row);
    ASSERT_FALSE(rows) << c.tail;
    EXPECT_EQ(rows.error().text(), c.text);
  }
}

// 4294967296 is 2 to the power 32, one more than a 32-bit UID can hold. The same stored value goes
// through three readers: one fails, one gives 0 and one keeps it whole.
TEST_F(RowRecords, AnOutOfRangeUidFailsAUidListingButReadsAsZeroForAFlagChange) {
  Message big = sample_message("A1/INBOX#big", "T1", 0, "A1/INBOX", 4294967296);
  big.hasPendingFlags = true;
  big.isFlagged = true;
  insert(big);
  Message small = sample_message("A1/INBOX#7", "T1", 0, "A1/INBOX", 7);
  small.hasPendingFlags = true;
  small.isSeen = true;
  insert(small);

  // Descending order brings the oversized UID up first, and its failure fails the whole listing:
  // the valid 7 behind it is not returned.
  auto highest =
      list("SELECT uid FROM message WHERE folderID = 'A1/INBOX' AND uid > 0 ORDER BY uid DESC LIMIT 10", read_uid_row);
  ASSERT_FALSE(highest);
  EXPECT_EQ(highest.error().text(), "The mail database failed: Integral value out of range at index 0: 4294967296");
  // Both ends of the allowed range, 0 and 4294967295, are added to the stored 7 to show that the
  // limits themselves are accepted.
  auto in_range = list(
      "SELECT uid FROM message WHERE uid < 4294967296 UNION ALL SELECT 4294967295 UNION ALL "
      "SELECT 0 ORDER BY 1",
      read_uid_row);
  ASSERT_TRUE(in_range) << in_range.error().text();
  EXPECT_EQ(*in_range, (std::vector<std::uint32_t>{0, 7, 4294967295u}));

  // Filter and order work on the stored UID, not on the value read. The big message therefore
  // passes "uid > 0" and sorts after 7, although its record then shows UID 0.
  auto flags = list(
      "SELECT message.id, message.folderID, folder.name, message.uid, message.isSeen, message.isFlagged "
      "FROM message JOIN folder ON folder.id = message.folderID "
      "WHERE message.hasPendingFlags = 1 AND message.uid > 0 ORDER BY message.folderID, message.uid",
      read_pending_flag_change_row);
  ASSERT_TRUE(flags) << flags.error().text();
  EXPECT_EQ(*flags, (std::vector<PendingFlagChange>{{"A1/INBOX#7", "A1/INBOX", "INBOX", 7, true, false},
                                                    {"A1/INBOX#big", "A1/INBOX", "INBOX", 0, false, true}}));

  // AccountUid holds 64 bits, so 4294967296 comes back unchanged.
  auto server = list("SELECT accountID, uid FROM message ORDER BY accountID, uid", read_account_uid_row);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(*server, (std::vector<AccountUid>{{"A1", 7}, {"A1", 4294967296}}));
}

TEST_F(RowRecords, PositionalRecordsReadTheirColumnsInOrder) {
  auto actions = list("SELECT * FROM (VALUES ('M1', 'A1', 'move'), ('M2', 'A1', NULL))", read_pending_action_row);
  ASSERT_TRUE(actions) << actions.error().text();
  EXPECT_EQ(*actions, (std::vector<PendingActionRow>{{"M1", "A1", "move"}, {"M2", "A1", std::nullopt}}));

  // The first row has NULL in all three optional places: the category falls back to "primary", the
  // user categories to an empty text, and only the decision source stays absent.
  auto senders = list("SELECT * FROM (VALUES ('M1', NULL, NULL, NULL), ('M2', 'updates', 'c1,c2', 'user'))",
                      read_sender_message_row);
  ASSERT_TRUE(senders) << senders.error().text();
  EXPECT_EQ(*senders,
            (std::vector<SenderMessageRow>{{"M1", "primary", "", std::nullopt}, {"M2", "updates", "c1,c2", "user"}}));

  // Only two of the four should be listed: '<c@x>' has already fired and '<d@x>' is due at 900,
  // after the limit of 500. '<b@x>' is stored first but due later, so the order must come from
  // dueAt. Its automatic value of 7 checks that a number other than 1 also reads as true.
  exec(
      "INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt, fired, automatic) VALUES "
      "('<b@x>', 'A1', 'Later', 20, 200, 0, 7), ('<a@x>', 'A1', 'Hello', 10, 100, 0, 0), "
      "('<c@x>', 'A1', 'Fired', 10, 100, 1, 0), ('<d@x>', 'A1', 'Future', 10, 900, 0, 0)");
  auto reminders = list(
      "SELECT messageID, accountID, subject, sentAt, automatic FROM replyReminder "
      "WHERE fired = 0 AND dueAt <= 500 ORDER BY dueAt, messageID",
      read_due_reply_reminder_row);
  ASSERT_TRUE(reminders) << reminders.error().text();
  EXPECT_EQ(*reminders,
            (std::vector<DueReplyReminder>{{"<a@x>", "A1", "Hello", 10, false}, {"<b@x>", "A1", "Later", 20, true}}));

  // 'T3' has neither time and is dropped by the query; the other two each leave one time NULL,
  // which must stay absent and not turn into 0.
  exec(
      "INSERT INTO threadState (threadID, pinnedAt, resurfacedAt) VALUES ('T1', 5, NULL), ('T2', NULL, 6), "
      "('T3', NULL, NULL)");
  auto pinned = list(
      "SELECT threadID, pinnedAt, resurfacedAt FROM threadState "
      "WHERE pinnedAt IS NOT NULL OR resurfacedAt IS NOT NULL ORDER BY threadID",
      read_pinned_thread_row);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(*pinned, (std::vector<PinnedThreadRow>{{"T1", 5, std::nullopt}, {"T2", std::nullopt, 6}}));

  // An empty text is a value like any other and is kept; only NULL fails, as the cases further
  // down show.
  auto pairs = list("SELECT * FROM (VALUES ('D1', '{}'), ('D2', ''))", read_text_pair_row);
  ASSERT_TRUE(pairs) << pairs.error().text();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"D1", "{}"}, {"D2", ""}}));
  auto triples = list("SELECT 'M1', 'ann@example.com', 'c1,c2'", read_text_triple_row);
  ASSERT_TRUE(triples) << triples.error().text();
  EXPECT_EQ(triples->front(), std::make_tuple(std::string("M1"), std::string("ann@example.com"), std::string("c1,c2")));

  // A value of another storage class, or a missing column, fails the listing.
  struct Failing {
    std::string_view sql;
    std::string_view text;
  };
  // The pair reader converts nothing: NULL does not become an empty text and the integer 2 does
  // not become "2". A missing column is reported by index alone, since it has no name to give.
  const Failing failing[] = {
      {"SELECT 'D1', NULL", "The mail database failed: Invalid column type Null at index: 1, name: NULL"},
      {"SELECT 'D1', 2", "The mail database failed: Invalid column type Integer at index: 1, name: 2"},
      {"SELECT 'D1'", "The mail database failed: Invalid column index: 1"},
  };
  for (const auto& c : failing) {
    auto rows = list(c.sql, read_text_pair_row);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_EQ(rows.error().text(), c.text);
  }
}

TEST_F(RowRecords, SalvagedRowsKeepEachValueInItsStorageClass) {
  // The SELECT below does not name its columns a to e, so these names can reach the result only
  // through the span passed to the reader.
  const std::vector<std::string> names{"a", "b", "c", "d", "e"};
  auto rows = store_->read([&](Connection& c) -> StoreResult<std::vector<SalvagedRow>> {
    // One value for each SQLite storage class, in the order null, integer, real, text, blob. The
    // text has a letter outside ASCII to show that valid UTF-8 of more than one byte passes.
    auto st = c.prepare("SELECT NULL, 7, 2.5, 'tëxt', x'00010203'");
    if (!st) return std::unexpected(StoreError(st.error()));
    // The lambda supplies the second argument, because collect_rows calls its reader with the
    // statement alone.
    return collect_rows(*st, [&](const Statement& row) { return read_salvaged_row(row, names); });
  });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const SalvagedRow expected{{{"a", std::monostate{}},
                              {"b", std::int64_t{7}},
                              {"c", 2.5},
                              {"d", std::string("tëxt")},
                              {"e", bytes({0, 1, 2, 3})}}};
  EXPECT_EQ(rows->front(), expected);

  auto bad = store_->read([&](Connection& c) -> StoreResult<SalvagedRow> {
    // The byte FE never occurs in valid UTF-8, and the cast relabels the blob as text without
    // checking it, so the fault surfaces only in the reader.
    auto st = c.prepare("SELECT 1, CAST(x'FE' AS TEXT)");
    if (!st || !st->step()) return std::unexpected(StoreError::invalid("prepare"));
    // The query has two columns, so only two of the five names are passed; the reader looks up one
    // column for every name.
    return read_salvaged_row(*st, std::span(names).first(2));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "The mail database failed: Invalid UTF-8 text at index: 1, name: CAST(x'FE' AS TEXT)");
}

TEST_F(RowRecords, AttachmentRowsReadEveryColumnByName) {
  insert(sample_message("A1/INBOX#1", "T1", 0, "A1/INBOX", 1));
  // 'X2' and 'X3' differ in their data: x'' must come back as a present but empty blob, NULL as no
  // blob at all. The isInline value of 2 must read as true. The ocrText column is stored too but
  // has no place in the expected records.
  exec(
      "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, isInline, data, section, "
      "localPath, ocrText) VALUES "
      "('X1', 'A1/INBOX#1', 'a.pdf', 'application/pdf', 1234, '<c1@x>', 0, x'25504446', '2', '/tmp/a.pdf', 'ocr'), "
      "('X2', 'A1/INBOX#1', 'logo.png', 'image/png', 0, NULL, 2, x'', NULL, NULL, NULL), "
      "('X3', 'A1/INBOX#1', 'b.txt', 'text/plain', 5, NULL, 0, NULL, NULL, NULL, NULL)");
  auto rows =
      list("SELECT * FROM attachment ORDER BY rowid", [](const Statement& st) { return read_attachment_row(st); });
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(
      *rows,
      (std::vector<Attachment>{
          {"X1", "A1/INBOX#1", "a.pdf", "application/pdf", 1234, "<c1@x>", false, bytes({0x25, 0x50, 0x44, 0x46}), "2",
           "/tmp/a.pdf"},
          {"X2", "A1/INBOX#1", "logo.png", "image/png", 0, std::nullopt, true, std::vector<std::byte>{}, std::nullopt,
           std::nullopt},
          {"X3", "A1/INBOX#1", "b.txt", "text/plain", 5, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
      }));
  struct Failing {
    std::string_view update;
    std::string_view text;
  };
  // SQLite stores these values in spite of the declared column types, so the reader has to reject
  // them. The indexes 4, 7 and 2 are the positions of size, data and filename in SELECT *.
  const Failing failing[] = {
      {"UPDATE attachment SET size = '5 KB' WHERE id = 'X3'",
       "The mail database failed: Invalid column type Text at index: 4, name: size"},
      {"UPDATE attachment SET data = 'text' WHERE id = 'X3'",
       "The mail database failed: Invalid column type Text at index: 7, name: data"},
      {"UPDATE attachment SET filename = CAST(x'FF' AS TEXT) WHERE id = 'X3'",
       "The mail database failed: Invalid UTF-8 text at index: 2, name: filename"},
  };
  for (const auto& c : failing) {
    exec(c.update);
    auto broken = list("SELECT * FROM attachment", [](const Statement& st) { return read_attachment_row(st); });
    ASSERT_FALSE(broken) << c.update;
    EXPECT_EQ(broken.error().text(), c.text);
    // Puts back all three columns whichever one was broken, so the next case fails for its own
    // reason and not for the previous one's.
    exec("UPDATE attachment SET size = 5, data = NULL, filename = 'b.txt' WHERE id = 'X3'");
  }
  // The first three columns are present, so the error names mimeType, the first one the reader
  // misses.
  auto short_query = list("SELECT id, messageRowID, filename FROM attachment",
                          [](const Statement& st) { return read_attachment_row(st); });
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().text(), "The mail database failed: Invalid column name: mimeType");
}

}  // namespace
}  // namespace qm::store
