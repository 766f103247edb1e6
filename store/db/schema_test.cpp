/*
 * Pins down the schema of a newly created mail database by asking SQLite's own catalogue and
 * comparing the answers with literal text, then tries out its constraints, cascades, triggers and
 * full-text index. Most tests use a fixture that opens a new store in its own temporary folder;
 * reads come back as plain text rows, and writes go through the store's write call. Catalogue
 * lists are sorted by creation order, so the order in which the schema steps run is part of what
 * is checked. A few tests open the file with a bare connection, either to build a special starting
 * state or to look at what was left behind.
 */
#include "store/db/schema.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "store/db/mail_template.hpp"
#include "store/db/store.hpp"
#include "store/db/test_support.hpp"

namespace qm::store {
namespace {

using testing::count_rows;
using testing::insert_account;
using testing::insert_folder;
using testing::insert_message;
using testing::MessageRow;
using testing::run_sql;
using testing::TempFolder;

// Rows of a query as text, one line per row, columns separated by "|".
StoreResult<std::string> rows_text(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  std::string out;
  for (;;) {
    // A step has three outcomes: an error, true for a row to read, and false at the end of the
    // result, which is the only way out with the collected text.
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    if (!*row) return out;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i > 0) out += "|";
      // SQLite converts a value of any storage class to text here, so integers come out as digits.
      // SQL NULL gives a null pointer and is written as the word NULL, which keeps it apart from
      // an empty string. The text is read up to its first zero byte, which is why the tests below
      // select blobs through hex().
      const auto* text = sqlite3_column_text(st->handle(), i);
      out += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out += "\n";
  }
}

// Runs one query inside a store read and returns its rows as text, so that it can stand directly
// inside an expectation. A failure is recorded with the SQL and the error text, and an empty
// string is returned. It has to use EXPECT, because GoogleTest's fatal ASSERT macros only work in
// functions that return void.
std::string query(Store& store, std::string_view sql) {
  auto text = store.read([&](Connection& c) { return rows_text(c, sql); });
  EXPECT_TRUE(text) << sql << ": " << (text ? "" : text.error().text());
  return text.value_or("");
}

// GoogleTest builds a new fixture object for each test, so no test sees rows that another one
// wrote, and the tests can run in any order.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store_
    // without checking it for null.
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }
  // Runs `op` as one store write and reports its error text when it fails. The ASSERT returns only
  // from this helper, so the calling test goes on after a failed write and later expectations may
  // fail as a consequence; the first reported failure is the one to look at.
  template <class F>
  void write(F&& op) {
    auto r = store_->write(std::forward<F>(op));
    ASSERT_TRUE(r) << r.error().text();
  }
  // One account "A1" with an inbox and a trash folder.
  void add_account() {
    // The folders refer to the account by foreign key, so the account row has to go in first. The
    // first error ends the sequence and is passed on to the write helper.
    write([](Connection& c) -> StoreResult<void> {
      if (auto r = insert_account(c, "A1"); !r) return r;
      if (auto r = insert_folder(c, "A1/INBOX", "A1", "inbox"); !r) return r;
      return insert_folder(c, "A1/Trash", "A1", "trash");
    });
  }
  // Returns the ids of the messages that match, joined by commas, in a single row. The full-text
  // rowid is the message's `seq`, hence the join. An aggregate without GROUP BY gives one row even
  // when nothing matched, so no hit reads "NULL\n" and not an empty string. The term is pasted
  // between single quotes, so it must not contain one itself.
  std::string search(std::string_view term) {
    return query(*store_,
                 "SELECT group_concat(message.id, ',') FROM messageSearch JOIN message ON message.seq = "
                 "messageSearch.rowid WHERE messageSearch MATCH '" +
                     std::string(term) + "'");
  }

  // Members are destroyed in reverse order of declaration, so the fixture lets go of the store
  // before the folder its files are in. Keep temp_ above store_.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

// Each table's columns as "name TYPE [nn] [=default] [pkN]", from the database itself.
std::string describe_columns(Store& store, const std::string& table) {
  const std::string rows = query(
      store, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "') ORDER BY cid");
  std::istringstream in(rows);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // Splits one row into its five fields. For example "messageRowID|TEXT|1|NULL|2" becomes
    // "messageRowID TEXT nn pk2". This relies on no column default containing the separator.
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
    // Guarantees that f[0] to f[4] exist even if a line yields fewer parts, since getline produces
    // no part for an empty end of line.
    f.resize(5);
    if (!out.empty()) out += ", ";
    out += f[0] + " " + f[1];
    if (f[2] == "1") out += " nn";
    // `dflt_value` is the default as SQL source text, so an empty string default appears as =''
    // with its quotes, and a column without a default arrives as the word NULL from rows_text.
    if (f[3] != "NULL") out += " =" + f[3];
    if (f[4] != "0") out += " pk" + f[4];
  }
  return out;
}

// Compares the columns of every listed table first, then the list of tables itself, so both a
// changed column and an added, missing or reordered table fail here.
TEST_F(SchemaTest, TablesHaveExactlyTheirColumns) {
  struct Table {
    const char* name;
    const char* columns;
  };
  // The entries stand in creation order, because their names are later compared with the catalogue
  // sorted by rowid. Within an entry the columns stand in database order; SQLite's ALTER TABLE ADD
  // COLUMN puts a new column last, so that is where one added by a schema step belongs in the
  // text.
  const Table tables[] = {
      {"account",
       "id TEXT nn pk1, name TEXT nn, address TEXT nn, colorIndex INTEGER nn, configuration TEXT nn, "
       "createdAt INTEGER nn, color TEXT"},
      {"folder",
       "id TEXT nn pk1, accountID TEXT nn, name TEXT nn, role TEXT nn, uidValidity INTEGER nn =0, "
       "highestUID INTEGER nn =0, lastSyncedAt INTEGER, historyComplete BOOLEAN nn =0, backfillBelowUID INTEGER, "
       "olderOnServer BOOLEAN nn =1, displayName TEXT"},
      {"message",
       "seq INTEGER pk1, id TEXT nn, accountID TEXT nn, folderID TEXT nn, uid INTEGER nn, messageID TEXT, "
       "inReplyTo TEXT, referenceIDs TEXT nn ='', threadID TEXT nn, subject TEXT nn, fromName TEXT nn, "
       "fromAddress TEXT nn, to TEXT nn, cc TEXT nn, date INTEGER nn, isSeen BOOLEAN nn, isFlagged BOOLEAN nn, "
       "isAnswered BOOLEAN nn, hasPendingFlags BOOLEAN nn =0, snippet TEXT nn ='', hasAttachments BOOLEAN nn, "
       "bodyText TEXT, bodyHTML TEXT, isBodyLoaded BOOLEAN nn =0, size INTEGER, isBulk BOOLEAN nn =0, "
       "authentication TEXT, categoryID TEXT nn, senderText TEXT nn, recipientsText TEXT nn, "
       "attachmentNames TEXT nn ='', pendingAction TEXT, pendingSince INTEGER, movedToFolder TEXT, "
       "movedToUID INTEGER, replyTo TEXT, unsubscribe TEXT, listID TEXT, signInCode TEXT, magicLink TEXT, "
       "calendarICS TEXT, inviteResponse TEXT, userCategoryIDs TEXT nn ='', needsReply BOOLEAN nn =0, "
       "urgency INTEGER nn =0, isPhishing BOOLEAN nn =0, phishingReasons TEXT, isSpam BOOLEAN nn =0, "
       "isColdOutreach BOOLEAN nn =0, hasDeadline BOOLEAN nn =0, isMeeting BOOLEAN nn =0, decisionSource TEXT, "
       "decidedAt INTEGER, attachmentText TEXT nn ='', bodyIncomplete BOOLEAN nn =0, phishingImpersonating TEXT, "
       "inviteReplyDraftID TEXT, inviteReplyStatus TEXT, checkedBy TEXT, expectsReply BOOLEAN, "
       "expectsReplySource TEXT, isAutoReply BOOLEAN nn =0, repliedAt INTEGER, hasVector BOOLEAN nn =0"},
      {"messageReference", "messageRowID TEXT nn pk2, referenceID TEXT nn pk1"},
      {"attachment",
       "id TEXT nn pk1, messageRowID TEXT nn, filename TEXT nn, mimeType TEXT nn, size INTEGER nn, contentID TEXT, "
       "isInline BOOLEAN nn, data BLOB, section TEXT, localPath TEXT, ocrText TEXT, ocrDone BOOLEAN nn =0"},
      {"threadState",
       "threadID TEXT nn pk1, snoozedUntil INTEGER, resurfacedAt INTEGER, muted BOOLEAN nn =0, pinnedAt INTEGER"},
      {"blockedSender", "address TEXT nn pk1, createdAt INTEGER nn"},
      {"identity", "id TEXT nn pk1, accountID TEXT nn, payload TEXT nn"},
      {"draft",
       "id TEXT nn pk1, accountID TEXT nn, state TEXT nn, sendAt INTEGER, updatedAt INTEGER nn, payload TEXT nn, "
       "sentMessageID TEXT, sentAt INTEGER"},
      {"mailTemplate", "id TEXT nn pk1, payload TEXT nn"},
      {"replyReminder",
       "messageID TEXT nn pk1, accountID TEXT nn, subject TEXT nn, sentAt INTEGER nn, dueAt INTEGER nn, "
       "fired BOOLEAN nn =0, automatic BOOLEAN nn =0"},
      {"mailRule", "id TEXT nn pk1, sortOrder INTEGER nn, payload TEXT nn"},
      {"userCategory", "id TEXT nn pk1, payload TEXT nn"},
      {"subscriptionState", "key TEXT nn pk1, unsubscribedAt INTEGER nn, method TEXT nn"},
      {"correction",
       "id INTEGER pk1, messageRowID TEXT nn, address TEXT nn, field TEXT nn, value TEXT nn, createdAt INTEGER nn"},
      {"senderOverride", "address TEXT nn pk1, categoryID TEXT nn, updatedAt INTEGER nn"},
      {"threadInsights", "threadID TEXT nn pk1, basisMessageID TEXT nn, payload TEXT nn, createdAt INTEGER nn"},
      {"messageVector", "messageRowID TEXT nn pk1, vector BLOB nn"},
      {"threadAlias", "threadID TEXT nn pk1, canonicalID TEXT nn"},
      {"draftAttachment", "draftID TEXT nn pk1, id TEXT nn pk2, data BLOB nn"},
      {"serverSearchHit", "query TEXT nn pk1, messageRowID TEXT nn pk2, foundAt INTEGER nn"},
      {"detectedItem",
       "id TEXT nn pk1, kind TEXT nn, startsAt INTEGER, endsAt INTEGER, accountID TEXT nn, messageID TEXT nn, "
       "threadID TEXT nn, sourceDate INTEGER nn, origin TEXT nn, cancelled BOOLEAN nn =0, payload TEXT nn, "
       "updatedAt INTEGER nn, dismissedAt INTEGER"},
      {"detectedItemSource", "itemID TEXT nn pk1, accountID TEXT nn pk2, messageID TEXT nn pk3"},
      {"detection",
       "accountID TEXT nn pk1, messageID TEXT nn pk2, version INTEGER nn, needsModel BOOLEAN nn =0, "
       "detectedAt INTEGER nn"},
      {"addedToCalendar",
       "key TEXT nn pk1, destination TEXT nn, title TEXT nn, startsAt INTEGER nn, calendarItemID TEXT, "
       "addedAt INTEGER nn"},
      {"categoryExclusion", "threadID TEXT nn pk1, categoryID TEXT nn pk2, createdAt INTEGER nn"},
      {"contactMention", "messageRowID TEXT nn, address TEXT nn, name TEXT nn, weight INTEGER nn, date INTEGER nn"},
      {"contactName", "address TEXT nn pk1, name TEXT nn pk2, addressKey TEXT nn, weight INTEGER nn, "
                      "mentions INTEGER nn, lastDate INTEGER nn"},
      {"removedAccountSecret", "key TEXT nn pk1"},
      {"moveHandover",
       "messageRowID TEXT nn pk1, targetFolderID TEXT nn, handedAt INTEGER nn, copyUID INTEGER, copyUidValidity "
       "INTEGER"},
      {"detectionBacklog", "messageSeq INTEGER pk1, date INTEGER nn"},
      {"sentMailChange", "counter INTEGER nn"},
      {"assistantScreening", "messageSeq INTEGER pk1, rulesVersion INTEGER nn, hides BOOLEAN nn"},
      {"draftCopyRemoval",
       "accountID TEXT nn, folderID TEXT nn pk1, uidValidity INTEGER nn pk2, uid INTEGER nn pk3, draftID TEXT nn"},
  };
  std::string names;
  for (const auto& t : tables) {
    EXPECT_EQ(describe_columns(*store_, t.name), t.columns) << t.name;
    names += std::string(t.name) + "\n";
  }
  // Exactly these tables, in this order, and nothing else of our own.
  EXPECT_EQ(query(*store_,
                  "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql LIKE 'CREATE TABLE %' "
                  "AND name NOT LIKE 'sqlite%' AND name NOT LIKE 'messageSearch%' ORDER BY rowid"),
            names);
}

// Fixes foreign keys, unique constraints, indexes and triggers as exact text, so that adding or
// dropping one has to be entered here. In the index query " WHERE " is seven characters long, so
// starting at its position plus 7 gives the bare condition of a partial index. Indexes that SQLite
// makes for constraints have no SQL and are filtered out. An index on an expression has no column
// name, which is why message_fromAddress_lower shows NULL.
TEST_F(SchemaTest, KeysIndexesAndTriggersAreExactlyTheseOnes) {
  EXPECT_EQ(query(*store_,
                  "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_schema m, "
                  "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.rowid, f.\"from\""),
            "folder|accountID|account|id|CASCADE\n"
            "message|accountID|account|id|CASCADE\n"
            "message|folderID|folder|id|CASCADE\n"
            "messageReference|messageRowID|message|id|CASCADE\n"
            "attachment|messageRowID|message|id|CASCADE\n"
            "identity|accountID|account|id|CASCADE\n"
            "draft|accountID|account|id|CASCADE\n"
            "replyReminder|accountID|account|id|CASCADE\n"
            "messageVector|messageRowID|message|id|CASCADE\n"
            "draftAttachment|draftID|draft|id|CASCADE\n"
            "serverSearchHit|messageRowID|message|id|CASCADE\n"
            "detectedItemSource|itemID|detectedItem|id|CASCADE\n"
            "moveHandover|messageRowID|message|id|CASCADE\n"
            "draftCopyRemoval|accountID|account|id|CASCADE\n"
            "draftCopyRemoval|folderID|folder|id|CASCADE\n");
  // Origin 'u' selects the indexes behind UNIQUE constraints. `seq` needs none, because an INTEGER
  // PRIMARY KEY is the rowid itself. The second index lets a uid occur once per folder, while the
  // same uid may occur in different folders.
  EXPECT_EQ(query(*store_,
                  "SELECT l.name, group_concat(i.name, ',') FROM pragma_index_list('message') l, "
                  "pragma_index_info(l.name) i WHERE l.origin = 'u' GROUP BY l.name ORDER BY l.name"),
            "sqlite_autoindex_message_1|id\nsqlite_autoindex_message_2|folderID,uid\n");
  // Index name, table, columns and, for a partial index, its condition.
  EXPECT_EQ(query(*store_,
                  "SELECT m.name, m.tbl_name, (SELECT group_concat(name, ',') FROM pragma_index_info(m.name)), "
                  "CASE WHEN instr(m.sql, ' WHERE ') > 0 THEN substr(m.sql, instr(m.sql, ' WHERE ') + 7) "
                  "ELSE '' END FROM sqlite_schema m WHERE m.type = 'index' AND m.sql IS NOT NULL "
                  "ORDER BY m.rowid"),
            "index_folder_on_accountID|folder|accountID|\n"
            "message_thread|message|threadID|\n"
            "message_account_date|message|accountID,date|\n"
            "message_folder_date|message|folderID,date|\n"
            "message_messageID|message|messageID|\n"
            "message_pending|message|accountID,pendingAction|\n"
            "message_undecided|message|date|decidedAt IS NULL AND isBodyLoaded = 1\n"
            "message_bodyLoaded|message|date|isBodyLoaded = 1\n"
            "message_unseen|message|threadID|isSeen = 0\n"
            "message_expectsReply|message|threadID,date|expectsReply = 1\n"
            "message_needsVector|message|date|isBodyLoaded = 1 AND hasVector = 0\n"
            "message_date|message|date|\n"
            "messageReference_message|messageReference|messageRowID|\n"
            "index_attachment_on_messageRowID|attachment|messageRowID|\n"
            "index_identity_on_accountID|identity|accountID|\n"
            "index_draft_on_accountID|draft|accountID|\n"
            "draft_outbox|draft|state,sendAt|\n"
            "index_threadAlias_on_canonicalID|threadAlias|canonicalID|\n"
            "serverSearchHit_message|serverSearchHit|messageRowID|\n"
            "detectedItem_start|detectedItem|startsAt|\n"
            "detectedItemSource_message|detectedItemSource|accountID,messageID|\n"
            "addedToCalendar_start|addedToCalendar|startsAt|\n"
            "index_categoryExclusion_on_categoryID|categoryExclusion|categoryID|\n"
            "contactMention_message|contactMention|messageRowID|\n"
            "contactMention_person|contactMention|address,name,date|\n"
            "folder_role|folder|role|\n"
            "threadState_snoozed|threadState|snoozedUntil|snoozedUntil IS NOT NULL\n"
            "message_unseen_lists|message|isSeen,threadID,folderID,accountID,pendingAction,categoryID,userCategoryIDs,"
            "needsReply,isAnswered,date|isSeen = 0\n"
            "message_subscription|message|date|unsubscribe IS NOT NULL\n"
            "detectionBacklog_date|detectionBacklog|date|\n"
            "detection_version|detection|version|\n"
            "message_checked|message|accountID,date|checkedBy IS NOT NULL\n"
            "message_fromAddress_lower|message|NULL|\n"
            "message_flagged|message|isFlagged,threadID,folderID,pendingAction|isFlagged = 1\n"
            "draftCopyRemoval_account|draftCopyRemoval|accountID|\n");
  // Triggers are listed in creation order. One that a schema step drops and creates again gets a
  // new catalogue row and moves down the list, so __messageSearch_ad stands at the top while
  // __messageSearch_ai, made again, is near the end. A step that re-creates a trigger therefore
  // changes this list even if its name stays the same.
  EXPECT_EQ(query(*store_, "SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger' ORDER BY rowid"),
            "__messageSearch_ad|message\n"
            "categoryExclusion_merged|threadAlias\ncategoryExclusion_deleted|userCategory\n"
            "contactMention_message_ai|message\ncontactMention_message_au|message\ncontactMention_message_ad|message\n"
            "contactMention_folder_au|folder\ncontactName_ai|contactMention\ncontactName_ad|contactMention\n"
            "categoryExclusion_kept|message\n"  // these two made again by later steps
            "__messageSearch_au|message\n"
            "detectionBacklog_message_ai|message\ndetectionBacklog_message_au|message\n"
            "detectionBacklog_message_ad|message\ndetectionBacklog_folder_au|folder\n"
            "detectionBacklog_detection_ai|detection\ndetectionBacklog_detection_ad|detection\n"
            "detectionBacklog_detection_au|detection\n"
            "sentMailChange_message_ai|message\nsentMailChange_message_au|message\nsentMailChange_message_ad|message\n"
            "sentMailChange_folder_ad|folder\nsentMailChange_folder_au|folder\n"
            "sentMailChange_account_ai|account\nsentMailChange_account_au|account\nsentMailChange_account_ad|account\n"
            "sentMailChange_identity_ai|identity\nsentMailChange_identity_au|identity\n"
            "sentMailChange_identity_ad|identity\n"
            // The header batches' schema step made the full-text insert trigger again.
            "__messageSearch_ai|message\n"
            "assistantScreening_message_au|message\nassistantScreening_message_ad|message\n");
  EXPECT_EQ(query(*store_, "SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%'"), "messageSearch\n");
  EXPECT_EQ(query(*store_, "SELECT name FROM pragma_table_info('messageSearch')"),
            "subject\nsenderText\nrecipientsText\nbodyText\nattachmentNames\nattachmentText\n");
}

// The SQLite shell, reading the new file, shows the embedded script's statements exactly;
// SQLite's own additions (the full-text index's storage tables and its column comment, the
// AUTOINCREMENT counter table) are the only other lines.
TEST(Schema, TheShellShowsTheVersionOneScriptStatementForStatement) {
  TempFolder temp;
  const auto path = temp.path() / "mail.sqlite";
  {
    // The connection lives in its own block so that it is closed before the shell opens the same
    // file.
    auto c = Connection::open(path.string(), Store::writer_flags);
    ASSERT_TRUE(c);
    ASSERT_TRUE(configure_connection(**c));
    // Stops at the first version on purpose: later steps alter tables, and the shell would then
    // show statements that differ from the script.
    ASSERT_TRUE(create_schema_up_to(**c, first_schema_version));
  }
  // The quotes let the shell accept a path with spaces; a path that holds a single quote itself
  // would end them early.
  const std::string command = "sqlite3 '" + path.string() + "' .schema";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string shown;
  char buffer[4096];
  // The schema may be longer than the buffer, so pieces are appended until fread returns 0 at the
  // end of the output.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) shown.append(buffer, n);
  // pclose returns the command's exit status, which is not zero when the shell can't find the
  // program, hence the hint in the message.
  ASSERT_EQ(pclose(pipe), 0) << "is the sqlite3 package installed?";

  std::istringstream shown_lines(shown);
  std::string kept;
  for (std::string line; std::getline(shown_lines, line);) {
    if (line.starts_with("CREATE TABLE IF NOT EXISTS 'messageSearch_") ||
        line == "CREATE TABLE sqlite_sequence(name,seq);")
      continue;
    if (line.starts_with("/* messageSearch(")) {
      // At this point `kept` ends with the newline after the virtual table's closing bracket.
      // Overwriting that newline with ";" and adding a new one turns ")\n" into ");\n", the form
      // in which the script has it.
      kept.back() = ';';  // the shell put the statement's ";" after the comment
      kept += "\n";
      continue;
    }
    kept += line + "\n";
  }
  // Braces are needed here: with round brackets this line would declare a function instead of a
  // stream. Only lines that begin with "--" are dropped from the script, so an indented comment
  // would be compared, and line breaks and indentation of the statements have to match the shell's
  // output exactly.
  std::istringstream script_lines{std::string(schema_sql())};
  std::string script;
  for (std::string line; std::getline(script_lines, line);)
    if (!line.starts_with("--")) script += line + "\n";
  EXPECT_EQ(kept, script);
}

TEST_F(SchemaTest, NewFileHasTheCurrentVersionAndTheFiveStarterTemplates) {
  // Compared with the constant, not a number, so a new schema version needs no change here.
  EXPECT_EQ(query(*store_, "PRAGMA user_version"), std::to_string(schema_version) + "\n");
  EXPECT_EQ(query(*store_, "SELECT id FROM mailTemplate ORDER BY rowid"),
            "starter-got-it\nstarter-follow-up\nstarter-away\nstarter-introduction\nstarter-reminder\n");
  // The payload is compared byte for byte, which also fixes the order of the JSON keys and that an
  // unset `updatedAt` is written as null. The final newline is an ordinary literal because a raw
  // string would keep the backslash and the n as two characters.
  EXPECT_EQ(query(*store_, "SELECT payload FROM mailTemplate WHERE id = 'starter-reminder'"),
            R"({"id":"starter-reminder","name":"Gentle reminder","subject":"","bodyHtml":"<div>Just checking in on )"
            R"(my message below. Could you let me know by [day]?</div>","updatedAt":null})"
            "\n");
  // The text still ends with the newline that rows_text adds, so this passes only if deserializing
  // accepts white space after the JSON value.
  auto follow_up = MailTemplate::deserialize(
      query(*store_, "SELECT payload FROM mailTemplate WHERE id = 'starter-follow-up'").substr(0, std::string::npos));
  ASSERT_TRUE(follow_up);
  // Looks for the bullet character to show that text beyond ASCII survives being stored and read
  // back.
  EXPECT_NE(follow_up->bodyHtml.find("<div>\u2022 [What we agreed]</div>"), std::string::npos);
  EXPECT_EQ(follow_up->subject, "Follow-up: [meeting]");
}

TEST_F(SchemaTest, UpdatingAFlagLeavesTheSearchIndexAloneWhileASubjectIsReindexed) {
  add_account();
  write([](Connection& c) {
    return insert_message(c, MessageRow{.id = "A1/INBOX#1", .subject = "quarterly invoice", .body = "hello"});
  });
  EXPECT_EQ(search("invoice"), "A1/INBOX#1\n");
  // messageSearch_data is the table in which FTS5 keeps its index. Comparing each block as hex
  // shows whether anything was written at all, which a search could not: removing and adding the
  // same words again would give the same hits but different blocks.
  const std::string index_before = query(*store_, "SELECT id, hex(block) FROM messageSearch_data ORDER BY id");
  write([](Connection& c) {
    // None of these four columns is among the six that the full-text index holds, so the update
    // must not reach the index.
    return run_sql(c,
                   "UPDATE message SET isSeen = 1, isFlagged = 1, userCategoryIDs = 'C1', pendingAction = 'x' "
                   "WHERE id = 'A1/INBOX#1'");
  });
  EXPECT_EQ(query(*store_, "SELECT id, hex(block) FROM messageSearch_data ORDER BY id"), index_before);
  write(
      [](Connection& c) { return run_sql(c, "UPDATE message SET subject = 'annual report' WHERE id = 'A1/INBOX#1'"); });
  // The old word must be gone and the new one found. The body was not changed, but its word is
  // searched as well, since reindexing a row must not lose the other columns.
  EXPECT_EQ(search("invoice"), "NULL\n");
  EXPECT_EQ(search("report"), "A1/INBOX#1\n");
  EXPECT_EQ(search("hello"), "A1/INBOX#1\n");
  // Inserting a command into the column named after the table is how FTS5 takes orders. This one
  // fails if it finds the index inconsistent, and the write helper then reports the error.
  write(
      [](Connection& c) { return run_sql(c, "INSERT INTO messageSearch(messageSearch) VALUES ('integrity-check')"); });
}

TEST_F(SchemaTest, DeletingAnAccountTakesItsMailOutOfSearchAndCascadesToItsRows) {
  add_account();
  write([](Connection& c) -> StoreResult<void> {
    // The messages come before the rows below, because several of those refer to the first message
    // by foreign key. The second message lies in the other folder, so that both folders hold mail
    // when the account goes.
    if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#1", .subject = "kilimanjaro"}); !r) return r;
    if (auto r = insert_message(c, MessageRow{.id = "A1/Trash#2", .folder = "A1/Trash", .uid = 2}); !r) return r;
    // Adds rows to the tables that should follow the account, and one row each to detection,
    // correction and threadState, which have no foreign key and should not. The draft has to come
    // before its attachment, which refers to it.
    for (const char* sql : {
             "INSERT INTO messageReference VALUES ('A1/INBOX#1', '<r@x>')",
             "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) "
             "VALUES ('att', 'A1/INBOX#1', 'a.pdf', 'application/pdf', 1, 0)",
             "INSERT INTO messageVector VALUES ('A1/INBOX#1', x'00')",
             "INSERT INTO serverSearchHit VALUES ('q', 'A1/INBOX#1', 1)",
             "INSERT INTO identity VALUES ('I1', 'A1', '{}')",
             "INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) "
             "VALUES ('D1', 'A1', 'editing', NULL, 1, '{}')",
             "INSERT INTO draftAttachment VALUES ('D1', 'x', x'00')",
             "INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt) VALUES ('<m@x>', 'A1', 's', 1, "
             "2)",
             "INSERT INTO detection VALUES ('A1', '<m@x>', 1, 0, 1)",
             "INSERT INTO correction (messageRowID, address, field, value, createdAt) VALUES ('A1/INBOX#1', 'a', "
             "'category', 'x', 1)",
             "INSERT INTO threadState (threadID) VALUES ('T1')",
         })
      if (auto r = run_sql(c, sql); !r) return r;
    return {};
  });
  EXPECT_EQ(search("kilimanjaro"), "A1/INBOX#1\n");
  // One DELETE has to do everything. SQLite applies cascades only on connections where foreign
  // keys are switched on, so this also depends on the store's writer doing that. Some rows go in
  // two steps: the account takes the draft, and the draft takes its attachment.
  write([](Connection& c) { return run_sql(c, "DELETE FROM account WHERE id = 'A1'"); });
  EXPECT_EQ(search("kilimanjaro"), "NULL\n");
  // The first column adds up ten counts; none can be negative, so 0 means that all ten tables are
  // empty. The other columns are the three kinds of row that stay, one each, and the five starter
  // templates, giving "0|1|1|1|5".
  EXPECT_EQ(query(*store_,
                  "SELECT (SELECT COUNT(*) FROM folder) + (SELECT COUNT(*) FROM message) + "
                  "(SELECT COUNT(*) FROM messageReference) + (SELECT COUNT(*) FROM attachment) + "
                  "(SELECT COUNT(*) FROM messageVector) + (SELECT COUNT(*) FROM serverSearchHit) + "
                  "(SELECT COUNT(*) FROM identity) + (SELECT COUNT(*) FROM draft) + "
                  "(SELECT COUNT(*) FROM draftAttachment) + (SELECT COUNT(*) FROM replyReminder), "
                  "(SELECT COUNT(*) FROM detection), (SELECT COUNT(*) FROM correction), "
                  "(SELECT COUNT(*) FROM threadState), (SELECT COUNT(*) FROM mailTemplate)"),
            "0|1|1|1|5\n");
}

TEST_F(SchemaTest, ConstraintsRefuseDuplicatesAndDanglingFolders) {
  add_account();
  // This row relies on the defaults of MessageRow: they put it in the inbox with uid 1, the pair
  // that the first case below collides with.
  write([](Connection& c) { return insert_message(c, MessageRow{.id = "A1/INBOX#1"}); });
  struct Case {
    MessageRow row;
    const char* error;
  };
  // Each case breaks one rule only, so the message names a definite constraint: a new id with a
  // uid already taken in the folder, a taken id with a free uid, and a folder that doesn't exist.
  // The exact text also fixes the prefix that the store puts before SQLite's message.
  const Case cases[] = {
      {MessageRow{.id = "A1/INBOX#9", .uid = 1},
       "The mail database failed: UNIQUE constraint failed: message.folderID, message.uid"},
      {MessageRow{.id = "A1/INBOX#1", .uid = 2}, "The mail database failed: UNIQUE constraint failed: message.id"},
      {MessageRow{.id = "A1/None#1", .folder = "A1/None"}, "The mail database failed: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    // Calls the store directly, since the fixture's helper would count the expected error as a
    // failure. The ASSERT that follows must come before error() is read, which is only allowed
    // when there is no value.
    auto r = store_->write([&](Connection& conn) { return insert_message(conn, c.row); });
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Two rows get ids 1 and 2, then 2 is deleted. A plain INTEGER PRIMARY KEY would take the highest
// id plus one and hand out 2 again; AUTOINCREMENT remembers the highest id ever used, so the next
// row gets 3. The made-up message id is accepted because this table has no foreign key.
TEST_F(SchemaTest, CorrectionNumbersAreNeverReused) {
  write([](Connection& c) -> StoreResult<void> {
    for (int i = 0; i < 2; ++i)
      if (auto r = run_sql(c,
                           "INSERT INTO correction (messageRowID, address, field, value, createdAt) "
                           "VALUES ('m', 'a', 'category', 'x', 1)");
          !r)
        return r;
    if (auto r = run_sql(c, "DELETE FROM correction WHERE id = 2"); !r) return r;
    return run_sql(c,
                   "INSERT INTO correction (messageRowID, address, field, value, createdAt) "
                   "VALUES ('m', 'a', 'notCategory', 'x', 1)");
  });
  EXPECT_EQ(query(*store_, "SELECT id FROM correction ORDER BY id"), "1\n3\n");
}

TEST_F(SchemaTest, CategoryExclusionsHoldWhateverWritesTheLists) {
  add_account();
  write([](Connection& c) -> StoreResult<void> {
    // The exclusions below are for thread T only. The second message is in another thread and
    // serves as the control.
    if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#1", .thread = "T"}); !r) return r;
    if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#2", .uid = 2, .thread = "other"}); !r) return r;
    if (auto r = run_sql(c, "INSERT INTO categoryExclusion VALUES ('T', 'B', 1)"); !r) return r;
    return run_sql(c, "INSERT INTO categoryExclusion VALUES ('T', 'q\"x', 1)");
  });
  struct Case {
    const char* message;
    const char* written;
    const char* kept;
  };
  // Each case overwrites the whole list, so the cases don't depend on one another. Items are
  // compared whole and keep their order: with B excluded, "BB,B,AB" becomes "BB,AB". Removing the
  // only item leaves an empty string, without a stray comma.
  const Case cases[] = {
      {"A1/INBOX#1", "A,B,C", "A,C"},     {"A1/INBOX#1", "B", ""},      {"A1/INBOX#1", "A", "A"},
      {"A1/INBOX#1", "BB,B,AB", "BB,AB"}, {"A1/INBOX#2", "A,B", "A,B"},  // another thread may carry B
      // Ids holding a quote or a backslash are items like any other, excluded or kept.
      {"A1/INBOX#1", "A,q\"x,C\\y", "A,C\\y"}, {"A1/INBOX#1", "C\\y,B", "C\\y"},
      {"A1/INBOX#1", "q\"x", ""},
  };
  for (const auto& c : cases) {
    // A plain UPDATE is used on purpose: the filtering has to happen in the database, by trigger,
    // whichever code writes the column.
    write([&](Connection& conn) {
      return run_sql(conn, "UPDATE message SET userCategoryIDs = ? WHERE id = ?", c.written, c.message);
    });
    EXPECT_EQ(query(*store_, "SELECT userCategoryIDs FROM message WHERE id = '" + std::string(c.message) + "'"),
              std::string(c.kept) + "\n")
        << c.written;
  }
}

TEST_F(SchemaTest, CategoryExclusionsFollowMergedThreadsAndGoWithTheirCategory) {
  write([](Connection& c) -> StoreResult<void> {
    // The exclusions have to be there before the aliases, because inserting an alias is what moves
    // them. Merging T into U meets an existing U|B, which keeps its time 2, while T|C becomes U|C
    // with its own time 1. Category C gets a row of its own so that it can be deleted below.
    for (const char* sql :
         {"INSERT INTO categoryExclusion VALUES ('T', 'B', 1)", "INSERT INTO categoryExclusion VALUES ('T', 'C', 1)",
          "INSERT INTO categoryExclusion VALUES ('U', 'B', 2)", "INSERT INTO categoryExclusion VALUES ('V', 'C', 3)",
          "INSERT INTO userCategory VALUES ('C', '{}')", "INSERT INTO threadAlias VALUES ('T', 'U')",
          "INSERT INTO threadAlias VALUES ('V', 'V')"})
      if (auto r = run_sql(c, sql); !r) return r;
    return {};
  });
  // T's exclusions moved to U; U keeps its own B once; a thread merged into itself keeps its own.
  EXPECT_EQ(
      query(*store_, "SELECT threadID, categoryID, createdAt FROM categoryExclusion ORDER BY threadID, categoryID"),
      "U|B|2\nU|C|1\nV|C|3\n");
  // Deleting C takes away U|C and V|C, whichever thread they belong to. U|B stays, and B has no
  // userCategory row, so an exclusion doesn't need its category to exist.
  write([](Connection& c) { return run_sql(c, "DELETE FROM userCategory WHERE id = 'C'"); });
  EXPECT_EQ(query(*store_, "SELECT threadID, categoryID FROM categoryExclusion ORDER BY threadID"), "U|B\n");
}

TEST(Schema, InMemoryStoreStartsWithTheStarterTemplates) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store) << store.error().text();
  // An in-memory SQLite database normally belongs to one connection. Finding the templates through
  // a read therefore shows that reads reach the same database in which the schema was created.
  EXPECT_EQ(query(**store, "SELECT COUNT(*) FROM mailTemplate"), "5\n");
  EXPECT_EQ(query(**store, "PRAGMA user_version"), std::to_string(schema_version) + "\n");
}

TEST(Schema, AFailingScriptLeavesNothingBehind) {
  // A file whose mailTemplate table already exists makes the script fail half way.
  TempFolder temp;
  {
    // Makes the file before the store sees it, with only the table that will collide. The block
    // closes this connection before the store opens the file.
    auto c = Connection::open((temp.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("CREATE TABLE mailTemplate (x)"));
  }
  auto opened = Store::open(temp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "The mail database failed: table mailTemplate already exists");
  auto c = Connection::open((temp.path() / "mail.sqlite").string(), Store::writer_flags);
  ASSERT_TRUE(c);
  // A version of 0 is what SQLite gives a file that never had one set, and the single catalogue
  // row is the table made by hand above. Any table that the script created before the failure must
  // therefore have been rolled back with it.
  EXPECT_EQ((*c)->query_int64("PRAGMA user_version"), 0);
  EXPECT_EQ((*c)->query_int64("SELECT COUNT(*) FROM sqlite_schema"), 1);
}

}  // namespace
}  // namespace qm::store
