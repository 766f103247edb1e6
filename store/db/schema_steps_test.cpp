#include <gtest/gtest.h>

#include <string>

#include "store/db/schema.hpp"
#include "store/db/store.hpp"
#include "store/db/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_account;
using testing::insert_folder;
using testing::insert_message;
using testing::MessageRow;
using testing::run_sql;
using testing::TempFolder;

StoreResult<std::string> rows_text(Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    if (!*row) return out;
    for (int i = 0; i < st->column_count(); ++i) {
      const auto* text = sqlite3_column_text(st->handle(), i);
      out += (i > 0 ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out += "\n";
  }
}

// Mail of every kind the address suggestions count: a sender of ordinary mail, a bulk
// sender, and the To and Cc of sent mail.
StoreResult<void> add_mail(Connection& c) {
  if (auto r = insert_account(c, "A1"); !r) return r;
  if (auto r = insert_folder(c, "A1/INBOX", "A1", "inbox"); !r) return r;
  if (auto r = insert_folder(c, "A1/Sent", "A1", "sent"); !r) return r;
  if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#1"}); !r) return r;
  if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#2", .uid = 2}); !r) return r;
  if (auto r = insert_message(c, MessageRow{.id = "A1/INBOX#3", .uid = 3}); !r) return r;
  if (auto r = run_sql(c, "UPDATE message SET isBulk = 1, fromAddress = 'news@shop.com' WHERE id = 'A1/INBOX#3'"); !r)
    return r;
  if (auto r = insert_message(c, MessageRow{.id = "A1/Sent#1", .folder = "A1/Sent"}); !r) return r;
  if (auto r = run_sql(c, "UPDATE message SET isBodyLoaded = 1 WHERE id IN ('A1/INBOX#2', 'A1/Sent#1')"); !r) return r;
  return run_sql(c,
                 "UPDATE message SET date = 5, \"to\" = '[{\"name\":\"Bob\",\"address\":\"Bob@Example.com\"}]', "
                 "cc = '[{\"address\":\"cy@example.com\"},{\"address\":\"no address\"}]' WHERE id = 'A1/Sent#1'");
}

// What a file holds that the steps decide: its schema objects, the suggestion sums, the
// detection backlog and the full-text index's settings.
std::string layout_and_sums(Store& store) {
  auto text = store.read([](Connection& c) -> StoreResult<std::string> {
    auto objects = rows_text(c, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
    if (!objects) return objects;
    auto sums = rows_text(c, "SELECT address, name, addressKey, weight, mentions, lastDate FROM contactName ORDER BY 1, 2");
    if (!sums) return sums;
    auto backlog = rows_text(c, "SELECT message.id, detectionBacklog.date FROM detectionBacklog JOIN message ON "
                                "message.seq = detectionBacklog.messageSeq ORDER BY 1");
    if (!backlog) return backlog;
    auto version = rows_text(c, "PRAGMA user_version");
    if (!version) return version;
    auto search_settings = rows_text(c, "SELECT k, v FROM messageSearch_config ORDER BY k");
    if (!search_settings) return search_settings;
    return *objects + *sums + *backlog + *version + *search_settings;
  });
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

// A file as an older program left it, with the same mail in it, opens and ends exactly like
// a new file that received the mail: every step applied once, the sums rebuilt from the
// stored mail, the version the current one.
TEST(SchemaSteps, OlderFilesGainEveryLaterStepAndEndLikeANewOne) {
  TempFolder fresh_folder;
  auto fresh = Store::open(fresh_folder.path());
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE((*fresh)->write(add_mail));
  const std::string expected = layout_and_sums(**fresh);
  ASSERT_NE(expected.find("Bob@Example.com|Bob|bob@example.com|3|1|5"), std::string::npos) << expected;
  ASSERT_NE(expected.find("hashsize|16777216"), std::string::npos) << expected;
  ASSERT_NE(expected.find("A1/INBOX#2|0\n"), std::string::npos) << expected;
  ASSERT_EQ(expected.find("A1/Sent#1|"), std::string::npos) << expected;

  struct Case {
    const char* name;
    std::int64_t version;
    bool suggestions_already_made;  // a file from the build that made them without a step
  };
  const Case cases[] = {
      {"plain version 1", 1, false},
      {"version 2", 2, false},
      {"version 3", 3, false},
      {"version 4", 4, false},
      {"version 5", 5, false},
      {"version 6", 6, false},
      {"version 7", 7, false},
      {"version 8", 8, false},
      {"version 9", 9, false},
      {"version 10", 10, false},
      {"version 11", 11, false},
      {"version 12", 12, false},
      {"version 13", 13, false},
      {"version 14", 14, false},
      {"version 1 that already has the suggestion tables", 1, true},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    {
      auto writer = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(configure_connection(**writer));
      ASSERT_TRUE(create_schema_up_to(**writer, c.version)) << c.name;
      if (c.suggestions_already_made) {
        ASSERT_TRUE((*writer)->execute(schema_steps().front().sql));
      }
      ASSERT_TRUE((*writer)->execute("BEGIN"));
      ASSERT_TRUE(add_mail(**writer)) << c.name;
      ASSERT_TRUE((*writer)->execute("COMMIT"));
      EXPECT_EQ((*writer)->query_int64("PRAGMA user_version"), c.version) << c.name;
    }
    auto opened = Store::open(folder.path());
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
    EXPECT_EQ(layout_and_sums(**opened), expected) << c.name;
  }
}

// Attachment sizes were stored encoded: a file from before takes the decoded size from the
// bytes it keeps (inline pictures); a row without bytes keeps its size, which the next save of
// its message's body replaces.
TEST(SchemaSteps, StoredAttachmentBytesGiveTheirDecodedSize) {
  TempFolder folder;
  {
    auto writer = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(configure_connection(**writer));
    ASSERT_TRUE(create_schema_up_to(**writer, 4));
    ASSERT_TRUE((*writer)->execute("BEGIN"));
    ASSERT_TRUE(add_mail(**writer));
    ASSERT_TRUE(run_sql(**writer,
                        "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data) VALUES "
                        "('A1/INBOX#1@0', 'A1/INBOX#1', 'logo.png', 'image/png', 268, 1, randomblob(193)), "
                        "('A1/INBOX#1@1', 'A1/INBOX#1', 'r.pdf', 'application/pdf', 268, 0, NULL), "
                        "('A1/INBOX#2@0', 'A1/INBOX#2', 'e.png', 'image/png', 4, 1, x'')"));
    ASSERT_TRUE((*writer)->execute("COMMIT"));
  }
  auto opened = Store::open(folder.path());
  ASSERT_TRUE(opened) << opened.error().text();
  auto sizes = (*opened)->read([](Connection& c) { return rows_text(c, "SELECT id, size FROM attachment ORDER BY id"); });
  ASSERT_TRUE(sizes) << sizes.error().text();
  EXPECT_EQ(*sizes, "A1/INBOX#1@0|193\nA1/INBOX#1@1|268\nA1/INBOX#2@0|0\n");
}

// Files from readers that stored any DMARC pass as the flag: on open, a set flag stays only
// where the row proves it (a passing signature by the shown From's own organisation); every
// other one is cleared, so no forged "Verified sender" survives. Results are rewritten in the
// insert's form, and only when their flag goes.
TEST(SchemaSteps, StoredSenderSealsAreJudgedAgain) {
  struct Case {
    const char* name;
    const char* from;
    std::optional<std::string> stored;
    std::optional<std::string> after;  // the same as stored when absent
  };
  const std::string forged = R"({"spf":true,"dkim":true,"dmarc":true,"mailedBy":"evil.example","signedBy":"evil.example"})";
  const std::string forged_cleared =
      R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":"evil.example","signedBy":"evil.example"})";
  const std::string bank = R"({"spf":true,"dkim":true,"dmarc":true,"mailedBy":"bank.example","signedBy":"bank.example"})";
  const Case cases[] = {
      // DMARC passed for the forger's own domain; the row shows the bank's address.
      {"a pass for another domain", "boss@bank.example", forged, forged_cleared},
      // Two From fields (the reader showed the last) or a NUL inside one: the signer is the
      // forger's, not the shown address's.
      {"a From added after a signed one", "boss@bank.example", forged, forged_cleared},
      {"a NUL hiding the real address", "boss@bank.example", forged, forged_cleared},
      {"signed by the shown domain", "news@bank.example", bank, std::nullopt},
      {"signed by the shown organisation",
       "news@bank.example",
       R"({"spf":true,"dkim":true,"dmarc":true,"mailedBy":null,"signedBy":"mail.bank.example"})",
       std::nullopt},
      {"upper case, a final dot", "News@BANK.example.", bank, std::nullopt},
      {"no signer named",
       "news@bank.example",
       R"({"spf":true,"dkim":true,"dmarc":true,"mailedBy":"bank.example","signedBy":null})",
       R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":"bank.example","signedBy":null})"},
      {"the signature failed",
       "news@bank.example",
       R"({"spf":true,"dkim":false,"dmarc":true,"mailedBy":null,"signedBy":"bank.example"})",
       R"({"spf":true,"dkim":false,"dmarc":false,"mailedBy":null,"signedBy":"bank.example"})"},
      {"no shown address", "", bank,
       R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":"bank.example","signedBy":"bank.example"})"},
      // A clear flag is never set, whoever signed.
      {"a clear flag", "news@bank.example",
       R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":null,"signedBy":"bank.example"})", std::nullopt},
      {"no results", "news@bank.example", std::nullopt, std::nullopt},
      // Not a result the store reads: left as it is.
      {"unreadable", "boss@bank.example", R"({"dkim":true,"dmarc":true})", std::nullopt},
      {"not JSON", "boss@bank.example", "dmarc=pass", std::nullopt},
  };
  TempFolder folder;
  {
    auto writer = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(configure_connection(**writer));
    ASSERT_TRUE(create_schema_up_to(**writer, 10));
    ASSERT_TRUE((*writer)->execute("BEGIN"));
    ASSERT_TRUE(insert_account(**writer, "A1"));
    ASSERT_TRUE(insert_folder(**writer, "A1/INBOX", "A1", "inbox"));
    std::int64_t uid = 0;
    for (const Case& c : cases) {
      const std::string id = "A1/INBOX#" + std::to_string(++uid);
      ASSERT_TRUE(insert_message(**writer, MessageRow{.id = id, .uid = uid})) << c.name;
      ASSERT_TRUE(run_sql(**writer, "UPDATE message SET fromAddress = ?, authentication = ? WHERE id = ?", c.from,
                          c.stored, id))
          << c.name;
    }
    ASSERT_TRUE((*writer)->execute("COMMIT"));
  }
  auto opened = Store::open(folder.path());
  ASSERT_TRUE(opened) << opened.error().text();
  auto rows = (*opened)->read([](Connection& c) {
    return rows_text(c, "SELECT ifnull(authentication, 'NULL') FROM message ORDER BY uid");
  });
  ASSERT_TRUE(rows) << rows.error().text();
  std::string expected;
  for (const Case& c : cases) expected += c.after.value_or(c.stored.value_or("NULL")) + "\n";
  EXPECT_EQ(*rows, expected);
}

// A step that fails is rolled back whole; the file keeps the version before it and the next
// open tries again.
TEST(SchemaSteps, AFailingStepLeavesTheVersionBeforeIt) {
  TempFolder folder;
  const auto path = (folder.path() / "mail.sqlite").string();
  {
    auto writer = Connection::open(path, Store::writer_flags);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(configure_connection(**writer));
    ASSERT_TRUE(create_schema_up_to(**writer, 2));
    // Schema step 3 drops this trigger; without it that step fails.
    ASSERT_TRUE((*writer)->execute("DROP TRIGGER categoryExclusion_kept"));
  }
  auto opened = Store::open(folder.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "The mail database failed: no such trigger: categoryExclusion_kept");
  auto writer = Connection::open(path, Store::writer_flags);
  ASSERT_TRUE(writer);
  EXPECT_EQ((*writer)->query_int64("PRAGMA user_version"), 2);
  EXPECT_EQ((*writer)->query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'contactName'"), 1);
}

}  // namespace
}  // namespace qm::store
