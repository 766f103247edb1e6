/*
 * Runs the header-storing code against a database on file and checks the rows it leaves behind.
 * The fixture seeds two accounts with three folders; a test then stores headers built by
 * HeaderBuilder, sometimes edits rows with plain SQL, and reads the outcome back as one
 * concatenated string or number. The tests build on each other's ground: single inserts,
 * attachments before and after the body, threading and merging, local copies giving way to server
 * copies, and batches that must match single inserts. The category rules are checked at the end,
 * first without a store and then with an override row.
 */
#include "store/mail/fetched_headers.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "store/mail/attachment_files.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::HeaderBuilder;

// Message ids in the expectations read folder, '#', UID ("A1/INBOX#7") and thread ids read
// account, ':', then a message id ("A1:<a@x>"). Folder ids must therefore begin with their account
// id and a slash, which store() relies on.
class StoringHeaders : public testing::StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Ann', 'ann@example.com', 0, '{}', 0), ('A2', 'Bo', 'bo@example.com', 1, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent'), ('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  }

  // Answers nothing both for a UID already stored and for a failed write; only the failure is also
  // recorded by the EXPECT_TRUE, so a test using EXPECT_FALSE(store(...)) still fails on a
  // database error.
  std::optional<InsertedMessage> store(const mime::MessageHeader& h, std::int64_t uid,
                                       std::string_view folder = "A1/INBOX") {
    // "A1/INBOX" gives "A1"; a folder without a slash would be taken whole as the account.
    const std::string account(folder.substr(0, folder.find('/')));
    auto r = store_->write([&](Connection& c) { return insert_fetched_messages(c, account, folder, uid, h); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  // An empty string stands for "no new message", which equals none of the thread ids the tests
  // expect.
  std::string thread_of(const mime::MessageHeader& h, std::int64_t uid) {
    auto inserted = store(h, uid);
    return inserted ? inserted->threadID : "";
  }

  // Runs the query in a read and wraps the connection's error in a StoreError, the error type a
  // read callback returns. A failure is reported together with its SQL and then answered as "".
  std::string text(std::string_view sql) {
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto v = c.query_text(sql);
      if (!v) return std::unexpected(StoreError(v.error()));
      return *v;
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? *r : "";
  }

  // Same path as text(), with -1 on failure, a value none of the expectations ask for.
  std::int64_t number(std::string_view sql) {
    auto r = store_->read([&](Connection& c) -> StoreResult<std::int64_t> {
      auto v = c.query_int64(sql);
      if (!v) return std::unexpected(StoreError(v.error()));
      return *v;
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? *r : -1;
  }
};

TEST_F(StoringHeaders, StoresTheRowAndAnswersTheNewMessage) {
  HeaderBuilder h("<a@x>");
  h.header().to = {core::Contact{"Bo", "bo@example.com"}, core::Contact{"Cy", "cy@example.com"}};
  h.header().unsubscribe = core::UnsubscribeInfo{std::nullopt, "mailto:u@x", true};
  h.header().attachment_names = {"a.pdf", "b.png"};
  // The nanosecond part tests the cut to milliseconds: 987'654'321 ns must end as 987 in the date
  // column, where rounding would give 988.
  h.header().date = *core::instant_from_seconds(1'700'000'000, 987'654'321);
  auto inserted = store(h.flags(true, false, false), 7);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, (InsertedMessage{"A1/INBOX#7", "A1:<a@x>", h.header().date, 7, true}));
  EXPECT_EQ(number("SELECT date FROM message"), 1'700'000'000'987);
  // In SQL, joining with NULL gives NULL, so this also shows that missing references are stored as
  // an empty string and an empty cc as "[]", neither as NULL.
  EXPECT_EQ(text("SELECT referenceIDs || '|' || recipientsText || '|' || cc || '|' || attachmentNames FROM message"),
            "|Bo bo@example.com Cy cy@example.com|[]|a.pdf\nb.png");
  EXPECT_EQ(text("SELECT unsubscribe FROM message"), R"({"https":null,"mailto":"mailto:u@x","oneClick":true})");
  EXPECT_EQ(text("SELECT senderText || '|' || categoryID FROM message"), "Ann ann@example.com|updates");
}

// A message stored before its body lists its attachments with the sizes foreseen from its
// structure (they showed 0 until the body came); the body's save puts the exact rows in their
// place, and a message stored with its body has only those.
TEST_F(StoringHeaders, AttachmentsListedBeforeTheBodyCarryTheirForeseenSize) {
  HeaderBuilder h("<a@x>");
  h.attachments({"report.pdf", "notes.txt"});
  h.header().attachments = {{"report.pdf", "application/pdf", "2", 18'000'000}, {"notes.txt", "text/plain", "3", 120}};
  ASSERT_TRUE(store(h, 7));
  // The inner ORDER BY rowid hands the rows to group_concat in insertion order. The parentheses
  // are needed because || binds tighter than IS NULL. The closing "0 1" of each row means not
  // inline and without data.
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || filename || ' ' || mimeType || ' ' || size || ' ' || section || ' ' "
                 "|| isInline || ' ' || (data IS NULL), '|') FROM (SELECT * FROM attachment ORDER BY rowid)"),
            "A1/INBOX#7@listed0 report.pdf application/pdf 18000000 2 0 1|"
            "A1/INBOX#7@listed1 notes.txt text/plain 120 3 0 1");
  // What opening or saving it reads: no bytes yet, the section to fetch them by.
  auto listed = attachment(*store_, "A1/INBOX#7@listed0");
  // The outer test covers the query itself, the inner one whether the row was found.
  ASSERT_TRUE(listed && *listed);
  EXPECT_FALSE((*listed)->data);
  EXPECT_EQ((*listed)->section, "2");

  // Saved from its listing before the body came.
  ASSERT_TRUE(set_attachment_local_path(*store_, "A1/INBOX#7@listed0", "/home/u/Downloads/report.pdf"));

  // The body's save gives the exact sizes under the listed ids (the parts at the same sections),
  // so a listing read a moment before still names the same files, and the saved copy stays known.
  testing::BodyBuilder body;
  // Both sizes differ slightly from the foreseen ones (17'999'999 against 18'000'000, 118 against
  // 120), so the next check can tell a rewritten row from an untouched one.
  body.text("See the report.").attachment("report.pdf", "application/pdf", 17'999'999).attachment("notes.txt", "text/plain", 118);
  ASSERT_TRUE(save_message_body(*store_, "A1/INBOX#7", body));
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || size || ' ' || section || ' ' || ifnull(localPath, '-'), '|') "
                 "FROM (SELECT * FROM attachment ORDER BY rowid)"),
            "A1/INBOX#7@listed0 17999999 2 /home/u/Downloads/report.pdf|A1/INBOX#7@listed1 118 3 -");
  // A body whose parts lie elsewhere than the listing said gives them their own ids.
  exec("UPDATE attachment SET section = '9', id = id || 'x'");
  // The rows now say section 9, while the body's parts lie at 2 and 3. Nothing matches, so the
  // rows are replaced under ids numbered by position, @0 and @1, instead of inheriting the altered
  // ones.
  ASSERT_TRUE(save_message_body(*store_, "A1/INBOX#7", body));
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || size, '|') FROM (SELECT * FROM attachment ORDER BY rowid)"),
            "A1/INBOX#7@0 17999999|A1/INBOX#7@1 118");

  // Stored with its body at once: the body's rows only.
  exec("DELETE FROM message");
  // Deleting a message takes its attachment rows along, so the rows checked below can only come
  // from the batch.
  EXPECT_EQ(number("SELECT COUNT(*) FROM attachment"), 0);
  // A batch reads the UID from the header itself, whereas store() passes it as an argument. It
  // must agree with the "A1/INBOX#8" named in the body entry.
  h.header().uid = 8;
  auto derived = derive_message_body(h.header().subject, h.header().date, body);
  ASSERT_TRUE(derived);
  // The entry holds addresses of body and derived, so both have to live until the write returns.
  // The header still lists its two attachments, which is why the result must show no @listed ids.
  const BodyToSave bodies[] = {{"A1/INBOX#8", &body.body(), &*derived}};
  const mime::MessageHeader* headers[] = {&h.header()};
  auto r = store_->write([&](Connection& c) -> StoreResult<void> {
    // The insert fills the batch and finish() completes it within the same write, so message rows
    // and body rows share one transaction.
    BodyBatch batch;
    auto inserted = insert_fetched_batch(c, "A1", "A1/INBOX", headers, FullTextRows::left_to_body_save, bodies, &batch);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return batch.finish(c);
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(text("SELECT group_concat(id || ' ' || size, '|') FROM (SELECT * FROM attachment ORDER BY rowid)"),
            "A1/INBOX#8@0 17999999|A1/INBOX#8@1 118");
}

TEST_F(StoringHeaders, KnownUidRefreshesFlagsUnlessAChangeIsPending) {
  for (int pending : {0, 1}) {
    SCOPED_TRACE(pending);
    // Without this, UID 3 would already be stored in the second round and the first store would
    // answer nothing.
    exec("DELETE FROM message");
    ASSERT_TRUE(store(HeaderBuilder("<a@x>").flags(false, false, false), 3));
    exec("UPDATE message SET hasPendingFlags = " + std::to_string(pending));
    // A refresh creates no message, so nothing is answered. The flags change from 0 to 1 each,
    // giving a sum of 3, unless hasPendingFlags is set, when the sum stays 0.
    EXPECT_FALSE(store(HeaderBuilder("<a@x>").flags(true, true, true), 3));
    EXPECT_EQ(number("SELECT isSeen + isFlagged + isAnswered FROM message"), pending ? 0 : 3);
    EXPECT_EQ(number("SELECT COUNT(*) FROM message"), 1);
  }
}

TEST_F(StoringHeaders, MessageWithoutIdsStartsAThreadUnderAnUpperCaseUuid) {
  auto thread = thread_of(HeaderBuilder(), 1);
  // Three characters for "A1:" and 36 for the UUID text, hyphens included.
  ASSERT_EQ(thread.size(), 3u + 36u);
  EXPECT_EQ(thread.substr(0, 3), "A1:");
  EXPECT_EQ(thread, core::to_upper(thread));
  // Two messages without ids must not fall into one thread, so each gets its own UUID.
  EXPECT_NE(thread_of(HeaderBuilder(), 2), thread);
}

TEST_F(StoringHeaders, ReplyAndParentFindEachOtherInEitherOrder) {
  EXPECT_EQ(thread_of(HeaderBuilder("<p@x>"), 1), "A1:<p@x>");
  EXPECT_EQ(thread_of(HeaderBuilder("<r@x>").reply_to("<p@x>"), 2), "A1:<p@x>");

  // Reply first: the parent joins the reply's thread through the reply's reference rows.
  EXPECT_EQ(thread_of(HeaderBuilder("<r2@x>").reply_to("<p2@x>"), 3), "A1:<r2@x>");
  // The parent keeps the thread id the reply founded, <r2@x>, even though its own message id is
  // the one being replied to.
  EXPECT_EQ(thread_of(HeaderBuilder("<p2@x>"), 4), "A1:<r2@x>");
  // Another account's mail never joins.
  auto other = store(HeaderBuilder("<r3@x>").reply_to("<p@x>"), 1, "A2/INBOX");
  // The UID repeats one used in A1/INBOX; it collides with nothing because row ids include the
  // folder.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->threadID, "A2:<r3@x>");
}

TEST_F(StoringHeaders, SiblingsJoinOnlyWithTheSameSubject) {
  struct Case {
    std::string subject;
    bool joins;
  } cases[] = {{"Re: Plans", true}, {"Fwd: plans", true}, {"Other plans", false}};
  // <gone@x> is never stored, so the messages have only a shared reference in common and the
  // subject decides. "Re:", "Fwd:" and letter case are ignored: "Fwd: plans" equals "Plans", while
  // "Other plans" does not.
  ASSERT_TRUE(store(HeaderBuilder("<s1@x>").reply_to("<gone@x>").subject("Plans"), 1));
  // Starts at 10 to stay clear of UID 1, and also makes each message id unique (<s10@x>, <s11@x>,
  // <s12@x>).
  std::int64_t uid = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto thread = thread_of(HeaderBuilder("<s" + std::to_string(uid) + "@x>").reply_to("<gone@x>").subject(c.subject),
                            uid);
    EXPECT_EQ(thread == "A1:<s1@x>", c.joins) << thread;
    ++uid;
  }
}

TEST_F(StoringHeaders, LinkingTwoThreadsMergesTheYoungerIntoTheOlder) {
  ASSERT_TRUE(store(HeaderBuilder("<old@x>").date_ms(1000), 1));
  ASSERT_TRUE(store(HeaderBuilder("<young@x>").date_ms(5000), 2));
  // An alias that already points at the younger thread. After the merge it must point straight at
  // the older one, so that no alias leads to another alias.
  exec("INSERT INTO threadAlias VALUES ('A1:<earlier@x>', 'A1:<young@x>')");
  // Both threads carry state, so the merge has to combine two rows into one. The result, 200 and
  // 1, holds the larger value of each pair.
  exec("INSERT INTO threadState (threadID, snoozedUntil, muted) VALUES ('A1:<old@x>', 100, 0), "
       "('A1:<young@x>', 200, 1)");
  exec("INSERT INTO threadInsights VALUES ('A1:<old@x>', 'm', '{}', 0), ('A1:<young@x>', 'm', '{}', 0)");
  exec("INSERT INTO draft (id, accountID, state, updatedAt, payload) VALUES "
       "('D1', 'A1', 'editing', 0, '{\"replyThreadId\":\"A1:<young@x>\"}')");

  // Referencing both messages is what ties the threads together. The thread with the oldest
  // message survives (1000 before 5000); the linker's own date of 9000 has no say.
  auto linker = store(HeaderBuilder("<link@x>").references({"<old@x>", "<young@x>"}).date_ms(9000), 3);
  ASSERT_TRUE(linker);
  EXPECT_EQ(linker->threadID, "A1:<old@x>");
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE threadID = 'A1:<old@x>'"), 3);
  EXPECT_EQ(text("SELECT group_concat(threadID || '>' || canonicalID, ' ') FROM "
                 "(SELECT * FROM threadAlias ORDER BY threadID)"),
            "A1:<earlier@x>>A1:<old@x> A1:<young@x>>A1:<old@x>");
  // A draft stores its thread inside the JSON payload, so the merge has to rewrite it there as
  // well, or the reply would name a thread that no longer has messages.
  EXPECT_EQ(text("SELECT json_extract(payload, '$.replyThreadId') FROM draft"), "A1:<old@x>");
  EXPECT_EQ(text("SELECT threadID || ' ' || snoozedUntil || ' ' || muted FROM threadState"), "A1:<old@x> 200 1");
  // Insights of the surviving thread go too, not just those of the one merged away, since its set
  // of messages has changed.
  EXPECT_EQ(number("SELECT COUNT(*) FROM threadInsights"), 0);
}

TEST_F(StoringHeaders, EqualOldestDatesKeepTheSmallerThreadId) {
  ASSERT_TRUE(store(HeaderBuilder("<b@x>").date_ms(1000), 1));
  ASSERT_TRUE(store(HeaderBuilder("<a@x>").date_ms(1000), 2));
  // <b@x> is stored first and referenced first, yet <a@x> wins: on equal dates only the order of
  // the thread ids counts, not that of arrival or reference.
  EXPECT_EQ(thread_of(HeaderBuilder("<c@x>").references({"<b@x>", "<a@x>"}), 3), "A1:<a@x>");
  // Merging threads without state must not create a state row.
  EXPECT_EQ(number("SELECT COUNT(*) FROM threadState"), 0);
}

TEST_F(StoringHeaders, NewThreadNeverReusesAnAliasId) {
  exec("INSERT INTO threadAlias VALUES ('A1:<n@x>', 'A1:<elsewhere@x>')");
  // The new thread does take the id that was an alias, and the alias row is removed. Left in
  // place, it would send the id of a living thread to <elsewhere@x>.
  EXPECT_EQ(thread_of(HeaderBuilder("<n@x>"), 1), "A1:<n@x>");
  EXPECT_EQ(number("SELECT COUNT(*) FROM threadAlias"), 0);
}

TEST_F(StoringHeaders, ServerCopyReplacesTheLocalCopyAndKeepsItsPendingChanges) {
  ASSERT_TRUE(store(HeaderBuilder("<sent@x>"), -1, "A1/Sent"));
  // The same message id as a local copy in the other account, which has to survive the
  // replacement.
  ASSERT_TRUE(store(HeaderBuilder("<sent@x>"), -1, "A2/INBOX"));
  exec("UPDATE message SET pendingAction = 'trash', pendingSince = 42, hasPendingFlags = 1, isFlagged = 1, "
       "expectsReply = 1, expectsReplySource = 'user' WHERE id = 'A1/Sent#-1'");

  ASSERT_TRUE(store(HeaderBuilder("<sent@x>"), 5, "A1/Sent"));
  // Local copies carry negative UIDs. UID 5 takes the place of -1 in A1/Sent only.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM message ORDER BY id)"), "A1/Sent#5 A2/INBOX#-1");
  // Reads as 'trash', 42, then 1 for each of hasPendingFlags, isFlagged and expectsReply, then
  // 'user': changes made to the local copy move to the row that replaces it.
  EXPECT_EQ(text("SELECT pendingAction || pendingSince || hasPendingFlags || isFlagged || expectsReply || "
                 "expectsReplySource FROM message WHERE id = 'A1/Sent#5'"),
            "trash42111user");
}

// Two local copies of one sent message (saved twice before a sync): the server's copy
// replaces both, and a header without local copies deletes nothing of the account's.
TEST_F(StoringHeaders, ServerCopyReplacesEveryLocalCopy) {
  ASSERT_TRUE(store(HeaderBuilder("<twice@x>"), -1, "A1/Sent"));
  ASSERT_TRUE(store(HeaderBuilder("<twice@x>"), -2, "A1/Sent"));
  ASSERT_TRUE(store(HeaderBuilder("<other@x>"), -3, "A1/Sent"));
  ASSERT_TRUE(store(HeaderBuilder("<fresh@x>"), 6, "A1/Sent"));
  ASSERT_TRUE(store(HeaderBuilder("<twice@x>"), 7, "A1/Sent"));
  // UID 6 had no local copy and removed none, UID 7 removed both -1 and -2, and -3 stays because
  // its message id differs.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM message ORDER BY id)"),
            "A1/Sent#-3 A1/Sent#6 A1/Sent#7");
}

TEST_F(StoringHeaders, UidOutsideTheUnsignedRangeAnswersZero) {
  auto local = store(HeaderBuilder("<l@x>"), -3, "A1/Sent");
  ASSERT_TRUE(local);
  // The answered uid is unsigned and cannot hold -3, so it becomes 0; the row id keeps the real
  // number.
  EXPECT_EQ(local->uid, 0u);
  EXPECT_EQ(local->id, "A1/Sent#-3");
}

// A header batch writes the full-text rows of its new messages itself, after all of its
// message rows: the index must answer exactly what it answers when the same headers are stored
// one at a time, with a server copy replacing a local copy indexed before it, a UID given twice
// in one batch and a UID already stored (a refresh, no new row) among them.
TEST_F(StoringHeaders, BatchIndexesExactlyWhatOneAtATimeIndexes) {
  // The UID is set on the header because the batch takes it from there; the loop over single
  // stores passes the same value along.
  const auto header = [](std::string_view id, std::uint32_t uid, std::string_view subject) {
    mime::MessageHeader h = HeaderBuilder(id).subject(subject).from("Cy Quill", "cy@example.com");
    h.uid = uid;
    return h;
  };
  // UID 9 comes twice, 5 replaces the local copy -1, 3 is stored beforehand, and 7 and 8 are plain
  // new messages.
  const std::vector<mime::MessageHeader> headers{
      header("<n1@x>", 9, "alpha invoice"),    header("<sent@x>", 5, "server quarterly"),
      header("<n1@x>", 9, "alpha invoice"),    header("<old@x>", 3, "renamed beta"),
      header("<n2@x>", 7, "gamma invoice"),    header("<n4@x>", 8, "delta"),
  };
  // Lists hits with their bm25 rank, not just their ids. The rank depends on the row count and
  // lengths of the whole index, so a stale or doubled index row shows even where the hits agree.
  // Rounding to nine places hides floating-point noise, and ifnull turns "no hits" into an empty
  // string.
  const auto snapshot = [&] {
    std::string out = text("SELECT group_concat(id || ':' || subject, ' ') FROM (SELECT * FROM message ORDER BY id)");
    for (const char* word : {"invoice", "quarterly", "local", "beta", "renamed", "quill", "delta"})
      out += std::string("\n") + word + ": " +
             text(std::string("SELECT ifnull(group_concat(id || '=' || r, ' '), '') FROM (SELECT message.id AS id, "
                              "round(bm25(messageSearch), 9) AS r FROM messageSearch JOIN message ON message.seq = "
                              "messageSearch.rowid WHERE messageSearch MATCH '") +
                  word + "' ORDER BY r, id)");
    return out;
  };
  std::string one_at_a_time;
  // The single stores must come first: their snapshot is what the batch round is compared with.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    exec("DELETE FROM message");
    ASSERT_TRUE(store(HeaderBuilder("<sent@x>").subject("local quarterly"), -1, "A1/Sent"));
    ASSERT_TRUE(store(HeaderBuilder("<old@x>").subject("existing beta"), 3, "A1/Sent"));
    if (batch) {
      std::vector<const mime::MessageHeader*> pointers;
      for (const auto& h : headers) pointers.push_back(&h);
      auto r = store_->write([&](Connection& c) { return insert_fetched_batch(c, "A1", "A1/Sent", pointers); });
      ASSERT_TRUE(r) << r.error().text();
      std::string ids;
      for (const auto& m : *r) ids += m.id + " ";
      // Only new messages are answered, in the order given: the second UID 9 and the refreshed UID
      // 3 are absent.
      EXPECT_EQ(ids, "A1/Sent#9 A1/Sent#5 A1/Sent#7 A1/Sent#8 ");
      EXPECT_EQ(number("SELECT COUNT(*) FROM messageSearchBatch"), 0);
      EXPECT_EQ(snapshot(), one_at_a_time);
    } else {
      for (const auto& h : headers) store(h, h.uid, "A1/Sent");
      one_at_a_time = snapshot();
      // Guards the comparison against being empty on both sides: "invoice" must have hits, and
      // "local", a word only the replaced copy had, must have none.
      EXPECT_NE(one_at_a_time.find("invoice: A1/Sent#"), std::string::npos) << one_at_a_time;
      EXPECT_NE(one_at_a_time.find("local: \n"), std::string::npos) << one_at_a_time;
    }
    // This FTS5 command adds no row. It checks the index and fails the statement when the index is
    // inconsistent.
    exec("INSERT INTO messageSearch(messageSearch) VALUES ('integrity-check')");
  }
  // Outside a batch, the insert trigger indexes a new row again.
  ASSERT_TRUE(store(HeaderBuilder("<after@x>").subject("epsilon"), 20, "A1/Sent"));
  EXPECT_EQ(text("SELECT message.id FROM messageSearch JOIN message ON message.seq = messageSearch.rowid "
                 "WHERE messageSearch MATCH 'epsilon'"),
            "A1/Sent#20");
}

// A header without a UID has no place in a batch: the whole batch is refused before anything
// of it is written.
TEST_F(StoringHeaders, BatchWithAHeaderWithoutUidIsRefused) {
  // The header with a UID comes first in the batch, so a count of 0 shows that it was kept out
  // along with the faulty one.
  mime::MessageHeader with_uid = HeaderBuilder("<u1@x>"), without = HeaderBuilder("<u0@x>");
  with_uid.uid = 4;
  const std::vector<const mime::MessageHeader*> pointers{&with_uid, &without};
  auto r = store_->write([&](Connection& c) { return insert_fetched_batch(c, "A1", "A1/INBOX", pointers); });
  ASSERT_FALSE(r);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM messageSearchBatch"), 0);
}

// The rows work in pairs. A bulk sender yields promotions or updates by subject; "Invoice 42" is
// an update, but a question about an invoice stays primary; "sale" alone is not promotional,
// "sale" with "discount" is. Domains match in any letter case and with subdomains, but only at a
// dot, so notlinkedin.com stays primary.
TEST(DefaultCategory, FollowsTheSenderSubjectAndBulkMarks) {
  struct Case {
    std::string address, subject;
    bool bulk, unsubscribe;
    std::string expected;
  } cases[] = {
      {"no-reply@shop.example", "40% off today", true, false, "promotions"},
      {"no-reply@shop.example", "Your receipt", true, false, "updates"},
      {"ann@example.com", "Invoice: could you check?", false, false, "primary"},
      {"ann@example.com", "Invoice 42", false, false, "updates"},
      {"info@example.com", "Big sale", false, false, "updates"},
      {"info@example.com", "Big sale, great discount", false, false, "promotions"},
      {"ann@example.com", "Sale with discount", false, false, "promotions"},
      {"ann@example.com", "Hello", false, true, "updates"},
      {"ann@mail.linkedin.com", "Invitation", false, false, "updates"},
      {"ann@LinkedIn.com", "Invitation", false, false, "updates"},
      {"ann@notlinkedin.com", "Invitation", false, false, "primary"},
      {"no-at-sign", "Lunch", false, false, "primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.subject);
    EXPECT_EQ(default_category(c.address, c.subject, c.bulk, c.unsubscribe), c.expected);
  }
}

TEST_F(StoringHeaders, SenderOverrideWinsAndIsLookedUpLowerCased) {
  // The key is stored in lower case and the sender arrives as "ÄRGER", so the lookup must fold
  // non-ASCII letters too, which SQLite's built-in lower() does not do by default.
  exec("INSERT INTO senderOverride VALUES ('ärger@example.com', 'promotions', 0)");
  auto h = HeaderBuilder("<o@x>").from("Ä", "ÄRGER@example.com").subject("Could you look at the invoice?");
  ASSERT_TRUE(store(h, 1));
  EXPECT_EQ(text("SELECT categoryID FROM message"), "promotions");
}

}  // namespace
}  // namespace qm::store
