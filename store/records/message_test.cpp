/*
 * Checks how a row of the message table becomes a `Message` and how a `Message` is written back.
 * Most tests store values with raw SQL, read them through `collect_message_rows`, and compare the
 * result with a record built by hand. The same full row serves as the starting point for the tests
 * of unusual and unreadable values, which change a few columns at a time. The SQL row and the
 * hand-built record describe the same message, so a change to one needs the same change in the
 * other.
 */
#include "store/records/message.hpp"

#include <gtest/gtest.h>

#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TempFolder;

// Dereferences the conversion without a check, so it is only for milliseconds inside the supported
// range.
core::Instant at_ms(std::int64_t ms) { return *core::instant_from_ms(ms); }

// Every column with its own value, written by hand so that the reader's column-to-field
// mapping is checked against something it does not share.
constexpr std::string_view every_column_sql = R"sql(
INSERT INTO message (seq, id, accountID, folderID, uid, messageID, inReplyTo, referenceIDs, threadID, subject,
  fromName, fromAddress, "to", cc, date, isSeen, isFlagged, isAnswered, hasPendingFlags, snippet, hasAttachments,
  bodyText, bodyHTML, isBodyLoaded, size, isBulk, authentication, categoryID, senderText, recipientsText,
  attachmentNames, pendingAction, pendingSince, movedToFolder, movedToUID, replyTo, unsubscribe, listID, signInCode,
  magicLink, calendarICS, inviteResponse, userCategoryIDs, needsReply, urgency, isPhishing, phishingReasons, isSpam,
  isColdOutreach, hasDeadline, isMeeting, decisionSource, decidedAt, attachmentText, bodyIncomplete,
  phishingImpersonating, inviteReplyDraftID, inviteReplyStatus, checkedBy, expectsReply, expectsReplySource,
  isAutoReply, repliedAt, hasVector)
VALUES (7, 'A1/INBOX#42', 'A1', 'A1/INBOX', 42, '<m42@example.com>', '<m41@example.com>',
  '<m40@example.com> <m41@example.com>', 'T1', 'Lunch?', 'Ann Example', 'ann@example.com',
  '[{"name":"Bo","address":"bo@example.com"}]', '[{"name":"","address":"cy@example.com"}]', 1700000000123,
  1, 0, 1, 0, 'Shall we…', 1, 'plain body', '<p>html body</p>', 1, 2048, 0,
  '{"spf":true,"dkim":false,"dmarc":true,"mailedBy":"example.com","signedBy":null}', 'updates',
  'Ann Example ann@example.com', 'Bo bo@example.com', 'menu.pdf' || char(10) || 'map.png', 'move', 1700000001000,
  'A1/Archive', 77, '{"name":"Ann","address":"reply@example.com"}',
  '{"https":"https://example.com/u","mailto":null,"oneClick":true}', 'list.example.com',
  '{"code":"123456","expiresAt":1700000600000}', 'https://example.com/magic', 'BEGIN:VCALENDAR', 'accepted',
  'c1,c2', 1, 3, 0, '["lookalike domain"]', 0, 1, 0, 1, 'rule', 1700000002000, 'menu text', 1, 'Bank', 'D9',
  'sent', 'checker', 0, 'model', 1, 1700000003000, 1)
)sql";

// The record that `every_column_sql` must read as. Flags stored as 0, such as `isFlagged` and
// `isSpam`, are not set here and rely on the defaults of `Message` being false.
Message every_column_message() {
  Message m;
  m.seq = 7;
  m.id = "A1/INBOX#42";
  m.accountID = "A1";
  m.folderID = "A1/INBOX";
  m.uid = 42;
  m.messageID = "<m42@example.com>";
  m.inReplyTo = "<m41@example.com>";
  m.referenceIDs = "<m40@example.com> <m41@example.com>";
  m.threadID = "T1";
  m.subject = "Lunch?";
  m.fromName = "Ann Example";
  m.fromAddress = "ann@example.com";
  m.to = {core::Contact{"Bo", "bo@example.com"}};
  m.cc = {core::Contact{"", "cy@example.com"}};
  // The 123 ms past the whole second would be lost if the reader kept only seconds, and the
  // comparison would then fail.
  m.date = at_ms(1700000000123);
  m.isSeen = true;
  m.isAnswered = true;
  m.snippet = "Shall we…";
  m.hasAttachments = true;
  m.bodyText = "plain body";
  m.bodyHTML = "<p>html body</p>";
  m.isBodyLoaded = true;
  m.size = 2048;
  // The values stand in the order spf, dkim, dmarc, mailedBy, signedBy. The three flags are not
  // all equal, and JSON null for the signer becomes no value.
  m.authentication = core::AuthenticationResult{true, false, true, "example.com", std::nullopt};
  m.categoryID = "updates";
  m.senderText = "Ann Example ann@example.com";
  m.recipientsText = "Bo bo@example.com";
  // One text with a newline between the names, matching the `char(10)` in the SQL row.
  m.attachmentNames = "menu.pdf\nmap.png";
  m.pendingAction = "move";
  m.pendingSince = at_ms(1700000001000);
  m.movedToFolder = "A1/Archive";
  m.movedToUID = 77;
  m.replyTo = core::Contact{"Ann", "reply@example.com"};
  m.unsubscribe = core::UnsubscribeInfo{"https://example.com/u", std::nullopt, true};
  m.listID = "list.example.com";
  // This column is kept as a parsed JSON tree and not as a struct, so the expected value is made
  // by parsing the same text.
  m.signInCode = *core::json::parse(R"({"code":"123456","expiresAt":1700000600000})");
  m.magicLink = "https://example.com/magic";
  m.calendarICS = "BEGIN:VCALENDAR";
  m.inviteResponse = "accepted";
  m.userCategoryIDs = "c1,c2";
  m.needsReply = true;
  m.urgency = 3;
  m.phishingReasons = std::vector<std::string>{"lookalike domain"};
  m.isColdOutreach = true;
  m.isMeeting = true;
  m.decisionSource = "rule";
  m.decidedAt = at_ms(1700000002000);
  m.attachmentText = "menu text";
  m.bodyIncomplete = true;
  m.phishingImpersonating = "Bank";
  m.inviteReplyDraftID = "D9";
  m.inviteReplyStatus = "sent";
  m.checkedBy = "checker";
  // Set explicitly, because this field has three states: a stored 0 must read as false, and not as
  // no value.
  m.expectsReply = false;
  m.expectsReplySource = "model";
  m.isAutoReply = true;
  m.repliedAt = at_ms(1700000003000);
  m.hasVector = true;
  return m;
}

// Each test gets a fresh store with account A1 and its inbox but no messages, so a test can insert
// the one row that `read_one` expects.
class MessageRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    // The account goes in first because the folder names it. The lambda returns at the first
    // error, so a failed account insert is the one reported.
    ASSERT_TRUE(write([](Connection& c) -> StoreResult<void> {
      if (auto r = testing::insert_account(c, "A1"); !r) return r;
      return testing::insert_folder(c, "A1/INBOX", "A1", "inbox");
    }));
  }

  // Uses EXPECT because ASSERT does not compile in a function that returns a value. A failure is
  // recorded here and the result handed on, so a caller that cannot go on without the write wraps
  // it in its own ASSERT_TRUE.
  template <class F>
  StoreResult<void> write(F&& f) {
    auto r = store_->write(std::forward<F>(f));
    EXPECT_TRUE(r) << r.error().text();
    return r;
  }

  // Ignores the result because `write` has already recorded any failure; the test then carries on.
  void exec(std::string_view sql) {
    write([&](Connection& c) { return run_sql(c, sql); });
  }

  // The rows of `sql` read with collect_message_rows.
  StoreResult<std::vector<Message>> query(std::string_view sql) {
    // Errors from preparing the statement and errors from reading rows come out the same way, as a
    // `StoreError`, so tests can check either through the one result.
    return store_->read([&](Connection& c) -> StoreResult<std::vector<Message>> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      return collect_message_rows(*st);
    });
  }

  // Selects without a WHERE clause, so it suits only a table with exactly one row. The choice of
  // `full` decides whether the bodies are read or come back as NULL.
  StoreResult<Message> read_one(bool full) {
    auto rows = query("SELECT " + message_select_columns(full) + " FROM message");
    if (!rows) return std::unexpected(rows.error());
    EXPECT_EQ(rows->size(), 1u);
    // EXPECT does not stop the function, so the empty case needs its own exit: calling `front` on
    // an empty vector is undefined.
    if (rows->empty()) return std::unexpected(StoreError::invalid("no row"));
    return rows->front();
  }

  // Declared before `store_` so that it is destroyed after it; the files stay in place until the
  // store has been let go.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

TEST(MessageColumnList, NamesEveryColumnQuotedAndTheLightFormDropsOnlyTheBodies) {
  // Held as references, not copies, because the end of the test compares their addresses.
  const std::string& full = message_select_columns(true);
  const std::string& light = message_select_columns(false);
  EXPECT_TRUE(full.starts_with(R"(message."seq", message."id", message."accountID", )")) << full;
  EXPECT_TRUE(full.ends_with(R"(message."repliedAt", message."hasVector")")) << full;
  // `to` is a keyword in SQL and would not parse as a bare column name, which is why the names are
  // quoted.
  EXPECT_NE(full.find(R"(message."fromAddress", message."to", message."cc", message."date")"), std::string::npos);
  EXPECT_NE(full.find(R"(message."hasAttachments", message."bodyText", message."bodyHTML", message."isBodyLoaded")"),
            std::string::npos);
  EXPECT_NE(light.find(R"(message."hasAttachments", NULL AS bodyText, NULL AS bodyHTML, message."isBodyLoaded")"),
            std::string::npos);
  std::string expected_light = full;
  // 18 is the length of the text replaced: 8 characters for `message.` and 10 for the quoted name.
  // `bodyHTML` has as many letters as `bodyText`, so the same number serves both. Each body
  // becomes a NULL under its old name, so the reader still finds a column for it.
  expected_light.replace(expected_light.find(R"(message."bodyText")"), 18, "NULL AS bodyText");
  expected_light.replace(expected_light.find(R"(message."bodyHTML")"), 18, "NULL AS bodyHTML");
  EXPECT_EQ(light, expected_light);
  // Built once: the same text object every time.
  EXPECT_EQ(&message_select_columns(true), &full);
  EXPECT_EQ(&message_select_columns(false), &light);
}

TEST_F(MessageRows, FullFormReadsEveryColumnIntoItsField) {
  exec(every_column_sql);
  auto m = read_one(true);
  ASSERT_TRUE(m) << m.error().text();
  // Compares whole records, so a column read into the wrong field shows up wherever the two values
  // differ. Flags share the values 0 and 1, so swaps among them need the next test.
  EXPECT_EQ(*m, every_column_message());
}

// Sets one flag column at a time and expects exactly its own field to be true. Two flags swapped
// in the reader would go unseen in the full row when both hold 1, but not here.
TEST_F(MessageRows, EachBooleanColumnFillsItsOwnField) {
  // Pairs each column name with a pointer to the member it should fill, so one loop can check
  // every combination. A new boolean column needs an entry here to be covered.
  const std::pair<std::string_view, bool Message::*> booleans[] = {
      {"isSeen", &Message::isSeen},
      {"isFlagged", &Message::isFlagged},
      {"isAnswered", &Message::isAnswered},
      {"hasPendingFlags", &Message::hasPendingFlags},
      {"hasAttachments", &Message::hasAttachments},
      {"isBodyLoaded", &Message::isBodyLoaded},
      {"isBulk", &Message::isBulk},
      {"needsReply", &Message::needsReply},
      {"isPhishing", &Message::isPhishing},
      {"isSpam", &Message::isSpam},
      {"isColdOutreach", &Message::isColdOutreach},
      {"hasDeadline", &Message::hasDeadline},
      {"isMeeting", &Message::isMeeting},
      {"bodyIncomplete", &Message::bodyIncomplete},
      {"isAutoReply", &Message::isAutoReply},
      {"hasVector", &Message::hasVector},
  };
  ASSERT_TRUE(write([](Connection& c) { return insert_message_record(c, sample_message("M1", "T1", 0)); }));
  for (const auto& [name, member] : booleans) {
    std::string sql = "UPDATE message SET ";
    // The chosen column gets -7 and not 1, which also shows that any non-zero number, even a
    // negative one, reads as true. The others are set to 0 to undo the pass before.
    for (const auto& [other, unused] : booleans)
      sql += std::string(other) + " = " + (other == name ? "-7" : "0") + ", ";
    // Drops the comma and space left after the last assignment, which would be a syntax error
    // before the end of the statement.
    sql.resize(sql.size() - 2);
    exec(sql);
    auto m = read_one(true);
    ASSERT_TRUE(m) << m.error().text();
    for (const auto& [other, other_member] : booleans)
      EXPECT_EQ((*m).*other_member, other == name) << name << " " << other;
  }
}

TEST_F(MessageRows, LightFormLeavesOutBothBodiesAndKeepsEverythingElse) {
  exec(every_column_sql);
  auto light = read_one(false);
  ASSERT_TRUE(light) << light.error().text();
  // `isBodyLoaded` stays true although both bodies are empty in the record. With the light form,
  // an absent body therefore does not mean the store has none.
  EXPECT_TRUE(light->isBodyLoaded);
  EXPECT_FALSE(light->bodyText);
  EXPECT_FALSE(light->bodyHTML);
  Message expected = every_column_message();
  expected.bodyText.reset();
  expected.bodyHTML.reset();
  EXPECT_EQ(*light, expected);
}

TEST_F(MessageRows, ColumnsAreFoundByNameWhereverTheyStand) {
  exec(every_column_sql);
  // The join below matches on `folderID`, which is A1/INBOX, so this second folder must not add a
  // row or change the message.
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Archive', 'A1', 'Archive', 'archive')");
  const Message expected = every_column_message();
  std::string reversed;
  const auto& names = message_column_names();
  // Walks the column names backwards and puts a comma before each one except the first, so that no
  // column stands at its usual index.
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    reversed += (reversed.empty() ? "" : ", ") + std::string("message.\"") + std::string(*it) + "\"";
  struct Case {
    std::string name;
    std::string sql;
  };
  // Every query must give the same record although the columns stand in other places or extra ones
  // are mixed in. In the upper-case case `SEQ` and the `seq` from the star both hold 7, so the
  // record is the same whichever one is used.
  const Case cases[] = {
      {"with the folder's role after the list",
       "SELECT " + message_select_columns(true) +
           ", folder.role AS folderRole FROM message JOIN folder ON folder.id = message.folderID"},
      {"every column of the table", "SELECT * FROM message"},
      {"columns in reverse order", "SELECT " + reversed + " FROM message"},
      {"an upper-case name", "SELECT seq AS SEQ, * FROM message"},
      {"a later column of the same name is ignored",
       "SELECT " + message_select_columns(true) + ", 'other' AS subject, 'x' AS fromAddress FROM message"},
  };
  for (const auto& c : cases) {
    auto rows = query(c.sql);
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().text();
    ASSERT_EQ(rows->size(), 1u) << c.name;
    EXPECT_EQ(rows->front(), expected) << c.name;
  }
  // The first column of a name wins, even ahead of the list.
  auto first_wins = query("SELECT 'other' AS subject, " + message_select_columns(true) + " FROM message");
  ASSERT_TRUE(first_wins) << first_wins.error().text();
  EXPECT_EQ(first_wins->front().subject, "other");
  // The extra column shifts all the others by one; `seq` still reading 7 shows that they are found
  // by name.
  EXPECT_EQ(first_wins->front().seq, 7);
}

// `seq` and `id` are there, so the first column found lacking is `accountID`, and the error names
// that one. The whole query fails; the gap is not filled with a default.
TEST_F(MessageRows, AQueryWithoutAColumnFailsNamingIt) {
  exec(every_column_sql);
  auto rows = query("SELECT seq, id, uid FROM message");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_EQ(rows.error().text(), "The mail database failed: Invalid column name: accountID");
}

// Values stored as another program might leave them: what each reads as.
TEST_F(MessageRows, StoredValuesThatRead) {
  struct Case {
    std::string_view update;
    // Each case brings its own check, since the fields of interest differ. The lambdas capture
    // nothing, so they convert to this pointer.
    void (*check)(const Message&);
  };
  const Case cases[] = {
      {R"(UPDATE message SET "to" = '[]', cc = ' [ ] ')",
       [](const Message& m) {
         // Spaces inside and around the brackets are allowed: `' [ ] '` is an empty list just like
         // `'[]'`.
         EXPECT_TRUE(m.to.empty());
         EXPECT_TRUE(m.cc.empty());
       }},
      {"UPDATE message SET authentication = NULL, replyTo = NULL, unsubscribe = NULL, phishingReasons = NULL",
       [](const Message& m) {
         EXPECT_FALSE(m.authentication);
         EXPECT_FALSE(m.replyTo);
         EXPECT_FALSE(m.unsubscribe);
         EXPECT_FALSE(m.phishingReasons);
       }},
      {R"(UPDATE message SET authentication = '{"arc":{"x":[1]},"dmarc":true,"dkim":true,"spf":false}')",
       [](const Message& m) {
         // Keys may come in any order, the unknown `arc` with its nested value is skipped, and the
         // absent `mailedBy` and `signedBy` read as no value. The three flags are required, as the
         // failing cases below show.
         EXPECT_EQ(m.authentication, (core::AuthenticationResult{false, true, true, std::nullopt, std::nullopt}));
       }},
      {"UPDATE message SET signInCode = 'null'",
       [](const Message& m) {
         // The JSON text `null` is a value, a tree of kind null, while SQL NULL in the next case
         // gives no value at all. The ASSERT must come first because the next line dereferences
         // it.
         ASSERT_TRUE(m.signInCode);
         EXPECT_EQ(m.signInCode->kind, core::json::Kind::null);
       }},
      {"UPDATE message SET signInCode = NULL", [](const Message& m) { EXPECT_FALSE(m.signInCode); }},
      {"UPDATE message SET expectsReply = NULL", [](const Message& m) { EXPECT_EQ(m.expectsReply, std::nullopt); }},
      {"UPDATE message SET expectsReply = 0", [](const Message& m) { EXPECT_EQ(m.expectsReply, false); }},
      {"UPDATE message SET expectsReply = 5", [](const Message& m) { EXPECT_EQ(m.expectsReply, true); }},
      {"UPDATE message SET date = -1",
       [](const Message& m) {
         // One millisecond before the epoch is 0 seconds and -1,000,000 nanoseconds: the fraction
         // carries the sign, and the seconds are not rounded down to -1.
         EXPECT_EQ(m.date, (core::Instant{0, -1'000'000}));
       }},
      {"UPDATE message SET date = 253402207200000, pendingSince = -377705023201000",
       [](const Message& m) {
         // Both ends of the date range are included. The next test goes one millisecond past each
         // end and expects a failure.
         EXPECT_EQ(m.date.to_ms(), core::Instant::max_ms);
         EXPECT_EQ(m.pendingSince->to_ms(), core::Instant::min_ms);
       }},
      {"UPDATE message SET uid = -5, urgency = 9223372036854775807",
       [](const Message& m) {
         // Plain integers are taken over without a range check: a negative uid and the largest
         // 64-bit number both read unchanged.
         EXPECT_EQ(m.uid, -5);
         EXPECT_EQ(m.urgency, INT64_MAX);
       }},
      {"UPDATE message SET subject = '', phishingReasons = '[]'",
       [](const Message& m) {
         EXPECT_EQ(m.subject, "");
         // The stored `[]` gives a list that is present but empty, distinct from the absent list
         // that NULL gives in the case above.
         EXPECT_EQ(m.phishingReasons, std::vector<std::string>{});
       }},
  };
  for (const auto& c : cases) {
    // Each case starts again from the full row, so no update from an earlier case is still in
    // place.
    exec("DELETE FROM message");
    exec(every_column_sql);
    exec(c.update);
    auto m = read_one(true);
    ASSERT_TRUE(m) << c.update << ": " << m.error().text();
    c.check(*m);
  }
}

// One unreadable column fails the read with an exact kind and text. Broken JSON gives Json, a
// wrong storage type or bad UTF-8 gives Sqlite, and a date out of range gives Invalid.
TEST_F(MessageRows, StoredValuesThatFailTheRow) {
  using K = StoreError::Kind;
  struct Case {
    std::string_view update;
    K kind;
    std::string_view text;
  };
  // SQLite keeps a value such as 1.5 or '12kB' in an integer column as it is, so the type check
  // falls to the reader. The index in those messages counts from 0 in the full column list, with
  // `subject` at 9, so a column added earlier shifts it. JSON errors count characters from 1: in
  // `[{"name":"A"}]` the absent address is noticed at the closing brace, column 13.
  const Case cases[] = {
      {R"(UPDATE message SET "to" = '')", K::Json,
       "A value in the mail database couldn't be read: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 0"},
      {R"(UPDATE message SET cc = 'null')", K::Json,
       "A value in the mail database couldn't be read: invalid type: null, expected a sequence at line 1 column 4"},
      {R"(UPDATE message SET "to" = '[{"name":"A"}]')", K::Json,
       "A value in the mail database couldn't be read: missing field `address` at line 1 column 13"},
      {R"(UPDATE message SET "to" = '[] []')", K::Json,
       "A value in the mail database couldn't be read: trailing characters at line 1 column 4"},
      {"UPDATE message SET authentication = '{}'", K::Json,
       "A value in the mail database couldn't be read: missing field `spf` at line 1 column 2"},
      {R"(UPDATE message SET authentication = '{"spf":true,"dkim":true,"dmarc":true,"spf":true}')", K::Json,
       "A value in the mail database couldn't be read: duplicate field `spf` at line 1 column 42"},
      {R"(UPDATE message SET unsubscribe = '{"https":"h","mailto":"m"}')", K::Json,
       "A value in the mail database couldn't be read: missing field `oneClick` at line 1 column 26"},
      {"UPDATE message SET replyTo = 'null'", K::Json,
       "A value in the mail database couldn't be read: invalid type: null, expected struct Contact at line 1 column 4"},
      {"UPDATE message SET phishingReasons = '[1]'", K::Json,
       "A value in the mail database couldn't be read: invalid type: integer `1`, expected a string at line 1 column "
       "2"},
      {R"(UPDATE message SET signInCode = '{"code":"1"} x')", K::Json,
       "A value in the mail database couldn't be read: trailing characters at line 1 column 14"},
      {"UPDATE message SET subject = x'41'", K::Sqlite,
       "The mail database failed: Invalid column type Blob at index: 9, name: subject"},
      {"UPDATE message SET subject = CAST(x'C328' AS TEXT)", K::Sqlite,
       "The mail database failed: Invalid UTF-8 text at index: 9, name: subject"},
      {"UPDATE message SET bodyHTML = CAST(x'FF' AS TEXT)", K::Sqlite,
       "The mail database failed: Invalid UTF-8 text at index: 22, name: bodyHTML"},
      {"UPDATE message SET uid = 1.5", K::Sqlite,
       "The mail database failed: Invalid column type Real at index: 4, name: uid"},
      {"UPDATE message SET size = '12kB'", K::Sqlite,
       "The mail database failed: Invalid column type Text at index: 24, name: size"},
      {"UPDATE message SET isSeen = 'yes'", K::Sqlite,
       "The mail database failed: Invalid column type Text at index: 15, name: isSeen"},
      {"UPDATE message SET isSeen = 0.5", K::Sqlite,
       "The mail database failed: Invalid column type Real at index: 15, name: isSeen"},
      {"UPDATE message SET expectsReply = 'maybe'", K::Sqlite,
       "The mail database failed: Invalid column type Text at index: 59, name: expectsReply"},
      {"UPDATE message SET messageID = x'00'", K::Sqlite,
       "The mail database failed: Invalid column type Blob at index: 5, name: messageID"},
      {"UPDATE message SET date = 1.5", K::Sqlite,
       "The mail database failed: Invalid column type Real at index: 14, name: date"},
      {"UPDATE message SET date = 253402207200001", K::Invalid,
       "A value in the mail database couldn't be read: date 253402207200001: parameter 'Unix timestamp milliseconds' "
       "with value 253402207200001 is not in the required range of "
       "-377705023201000..=253402207200000"},
      {"UPDATE message SET date = -377705023201001", K::Invalid,
       "A value in the mail database couldn't be read: date -377705023201001: parameter 'Unix timestamp milliseconds' "
       "with value -377705023201001 is not in the required range of "
       "-377705023201000..=253402207200000"},
      {"UPDATE message SET repliedAt = 9223372036854775807", K::Invalid,
       "A value in the mail database couldn't be read: date 9223372036854775807: parameter 'Unix timestamp "
       "milliseconds' with value 9223372036854775807 is not in the required range of "
       "-377705023201000..=253402207200000"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM message");
    exec(every_column_sql);
    exec(c.update);
    auto m = read_one(true);
    // Must come before the two checks below, since `error()` may be used only on a result that
    // holds no value.
    ASSERT_FALSE(m) << c.update;
    EXPECT_EQ(m.error().kind(), c.kind) << c.update;
    EXPECT_EQ(m.error().text(), c.text) << c.update;
  }

  // NULL where the record needs a value can only come from a query (the table forbids it).
  exec("DELETE FROM message");
  exec(every_column_sql);
  // The NULL stands first because the first column of a name wins; it is also why the error
  // reports index 0 and not 9.
  auto null_subject = query("SELECT NULL AS subject, " + message_select_columns(true) + " FROM message");
  ASSERT_FALSE(null_subject);
  EXPECT_EQ(null_subject.error().text(),
            "The mail database failed: Invalid column type Null at index: 0, name: subject");
}

TEST_F(MessageRows, CollectingStopsAtTheFirstUnreadableRow) {
  ASSERT_TRUE(write([](Connection& c) -> StoreResult<void> {
    // The dates are 1000, 2000 and 3000, so with ORDER BY date M2 lies between two readable rows.
    for (int i = 1; i <= 3; ++i)
      if (auto r = insert_message_record(c, sample_message("M" + std::to_string(i), "T1", i * 1000, "A1/INBOX", i)); !r)
        return r;
    return {};
  }));
  const std::string sql = "SELECT " + message_select_columns(false) + " FROM message ORDER BY date";
  auto all = query(sql);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(0).id, "M1");
  EXPECT_EQ(all->at(2).id, "M3");

  // An opening bracket alone is unfinished JSON. M1 comes before it and reads well, yet the result
  // is an error and not a shorter list.
  exec(R"(UPDATE message SET cc = '[' WHERE id = 'M2')");
  auto broken = query(sql);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Json);

  // M2 is still broken, but with LIMIT 0 no row is read, so the query succeeds with an empty list.
  auto none = query(sql + " LIMIT 0");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// Reads each JSON column into its type and writes it out again, expecting the very same bytes.
// This fixes the key order, the explicit nulls and the absence of added spaces.
TEST_F(MessageRows, JsonColumnsWriteBackByteForByte) {
  struct Case {
    std::string_view column;
    std::string_view text;
  };
  const Case cases[] = {
      {"\"to\"", R"([{"name":"Zoë \"Z\" \\o/","address":"zoe@example.com"},{"name":"","address":"a@b.c"}])"},
      {"cc", "[{\"name\":\"tab\\tline\\nctl\\u0001\",\"address\":\"c@d.e\"}]"},
      {"authentication", R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":"bounce.example.com","signedBy":null})"},
      {"replyTo", R"({"name":"Ann","address":"ann@example.com"})"},
      {"unsubscribe", R"({"https":null,"mailto":"mailto:leave@example.com","oneClick":false})"},
      {"signInCode", R"({"code":"12 34","expiresAt":null})"},
      {"phishingReasons", R"(["sender name looks like a bank","link text ≠ target"])"},
  };
  ASSERT_TRUE(write([](Connection& c) { return insert_message_record(c, sample_message("M1", "T1", 0)); }));
  // Each pass changes a different column of the same row, so a single read afterwards returns all
  // of them.
  for (const auto& c : cases)
    write([&](Connection& conn) {
      // The text is bound as a parameter, so its quotes need no escaping in SQL. A column name
      // cannot be bound and is joined into the statement, which is why the entry for `to` brings
      // its own quotes.
      return run_sql(conn, "UPDATE message SET " + std::string(c.column) + " = ?", c.text);
    });
  auto m = read_one(true);
  ASSERT_TRUE(m) << m.error().text();
  namespace json = core::json;
  // The sign-in code is held as a JSON tree, so it goes through a `Writer`, where the other
  // columns use `write_json`.
  json::Writer code;
  json::write_tree(code, *m->signInCode);
  const std::string written[] = {json::write_json(m->to),
                                 json::write_json(m->cc),
                                 json::write_json(*m->authentication),
                                 json::write_json(*m->replyTo),
                                 json::write_json(*m->unsubscribe),
                                 code.text(),
                                 json::write_json(*m->phishingReasons)};
  // Pairs the two arrays by index, so an entry added to one must be added at the same place in the
  // other.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(written[i], cases[i].text) << cases[i].column;
}

// Writes the record through `insert_message_record` and reads it back. A column mix-up made the
// same way in writer and reader would cancel out here; the full-form test, which stores its row
// with handwritten SQL, covers the reader alone.
TEST_F(MessageRows, AWrittenRecordReadsBackEqual) {
  Message m = every_column_message();
  // The new id, `seq` and uid must come back as given, so this also shows that the insert stores
  // the record's own `seq` of 9.
  m.id = "A1/INBOX#43";
  m.seq = 9;
  m.uid = 43;
  ASSERT_TRUE(write([&](Connection& c) { return insert_message_record(c, m); }));
  auto back = read_one(true);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace qm::store
