/*
 * Exercises how drafts are saved, loaded and listed, each test on a fresh in-memory store with two
 * accounts. Most tests build a Draft, save it, load it again and compare, with SQL counts to check
 * the rows themselves. Together they pin three promises of a save: attachment bytes already stored
 * stay as they are, a recorded server copy survives, and a guarded save leaves the row alone
 * unless its stored state is the expected one. The last two tests cover the outbox order and the
 * lookup of server copies by Message-ID prefix.
 */
#include "store/accounts/draft_store.hpp"

#include <gtest/gtest.h>

#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using core::Draft;
using core::DraftAttachment;
using core::DraftState;
using testing::count_rows;
using testing::insert_account;
using testing::run_sql;

// An empty text gives an empty vector, which is how the tests make an attachment that carries no
// bytes.
std::vector<std::byte> bytes(std::string_view text) {
  auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

// Leaves `size` unset, so the sizes checked after loading come from the store.
DraftAttachment attachment(std::string id, std::string_view data) {
  DraftAttachment a;
  a.id = std::move(id);
  // Built from `a.id`, because `id` has been moved from by now.
  a.filename = a.id + ".txt";
  a.mimeType = "text/plain";
  a.data = bytes(data);
  return a;
}

// "A2" exists so that a draft of "A1" can have its server copy in another account.
class DraftStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened);
    store_ = *opened;
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      if (auto r = insert_account(c, "A1"); !r) return r;
      return insert_account(c, "A2");
    }));
  }
  Draft load(const std::string& id) {
    // The outer result says whether the read worked, the inner optional whether the draft was
    // found.
    auto found = draft(*store_, id);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is reported
    // here and the test goes on with a blank draft.
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : Draft{};
  }
  std::int64_t count(std::string_view sql) {
    // A failed read gives -1, which no COUNT(*) can equal.
    return store_->read([&](Connection& c) { return count_rows(c, sql); }).value_or(-1);
  }
  std::shared_ptr<Store> store_;
};

TEST_F(DraftStore, AttachmentBytesAreWrittenOnceAndFollowTheList) {
  Draft d = Draft::make("A1");
  d.attachments = {attachment("keep", "first bytes"), attachment("drop", "x"), attachment("empty", "")};
  ASSERT_TRUE(save_draft(*store_, d));
  // Three attachments but two rows: the empty one gets no row of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draftAttachment"), 2);

  // Same id "keep" with other bytes, 12 of them instead of 11, and "drop" left out of the list.
  d.attachments = {attachment("keep", "other bytes!"), attachment("empty", "")};
  ASSERT_TRUE(save_draft(*store_, d));
  const Draft back = load(d.id);
  ASSERT_EQ(back.attachments.size(), 2u);
  EXPECT_EQ(back.attachments[0].data, bytes("first bytes"));  // stored bytes never rewritten
  EXPECT_EQ(back.attachments[0].size, 12u);                    // the size of what was carried
  EXPECT_TRUE(back.attachments[1].data.empty());
  // The row of "drop" went with its list entry, and "empty" still has none, so "keep" is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draftAttachment"), 1);
}

TEST_F(DraftStore, AFileAddedToADraftReadWithoutBytesKeepsEveryByte) {
  Draft d = Draft::make("A1");
  d.attachments = {attachment("first", "first bytes")};
  ASSERT_TRUE(save_draft(*store_, d));

  // Over a megabyte, not a whole number of them, no two neighbouring bytes alike.
  std::vector<std::byte> large((std::size_t{1} << 20) * 2 + 3);
  // The i / 251 term keeps the blocks distinct. Without it, bytes 1,048,576 apart would be equal,
  // since 7 * 1,048,576 is a multiple of 256; with it they differ by 81 or 82, so a repeated or
  // swapped megabyte shows up.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
  auto listed = draft_without_bytes(*store_, d.id);
  ASSERT_TRUE(listed && *listed);
  Draft edit = std::move(**listed);
  ASSERT_EQ(edit.attachments.size(), 1u);
  // The draft lists the file with its size but no bytes. Saving it in this form must not be taken
  // as emptying the file.
  EXPECT_TRUE(edit.attachments[0].data.empty());
  EXPECT_EQ(edit.attachments[0].size, 11u);
  DraftAttachment added = attachment("large", "");
  added.data = large;
  edit.attachments.push_back(std::move(added));
  auto wrote = save_draft_if_state(*store_, std::move(edit), DraftState::editing);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);

  const Draft back = load(d.id);
  ASSERT_EQ(back.attachments.size(), 2u);
  EXPECT_EQ(back.attachments[0].data, bytes("first bytes"));
  EXPECT_EQ(back.attachments[0].size, 11u);
  EXPECT_EQ(back.attachments[1].size, large.size());
  EXPECT_TRUE(back.attachments[1].data == large);
}

TEST_F(DraftStore, SaveStampsTheTimeAndKeepsARecordedServerCopy) {
  Draft d = Draft::make("A1");
  // An old time that the save has to replace with a later one.
  d.updatedAt = core::instant_from_ms(1000).value();
  ASSERT_TRUE(save_draft(*store_, d));
  Draft back = load(d.id);
  EXPECT_GT(back.updatedAt.to_ms(), 1000);
  // The column and the loaded draft must hold the same time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft WHERE updatedAt = " + std::to_string(back.updatedAt.to_ms())), 1);
  auto none = store_->read([&](Connection& c) { return draft_server_copy(c, d.id); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  d.serverDraftUid = 17;
  d.serverDraftAccountId = "A2";
  ASSERT_TRUE(save_draft(*store_, d));  // no copy recorded yet: the record's is stored
  // From here the draft no longer names a copy, yet the recorded one must survive while the new
  // subject is still written.
  d.serverDraftUid.reset();
  d.serverDraftAccountId.reset();
  d.subject = "Later";
  ASSERT_TRUE(save_draft(*store_, d));
  back = load(d.id);
  EXPECT_EQ(back.subject, "Later");
  EXPECT_EQ(back.serverDraftUid, 17);
  EXPECT_EQ(back.serverDraftAccountId, "A2");
  auto copy = store_->read([&](Connection& c) { return draft_server_copy(c, d.id); });
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ(**copy, (ServerDraftCopy{"A2", 17}));
}

TEST_F(DraftStore, GuardedSaveWritesOnlyInTheExpectedState) {
  Draft d = Draft::make("A1");
  d.state = DraftState::queued;
  d.sendAt = core::instant_from_ms(5000).value();
  ASSERT_TRUE(save_draft(*store_, d));
  // `count_rows` returns the integer that the query selects, here the timestamp, to show that a
  // refused save does not even touch it.
  const auto before = store_->read([&](Connection& c) {
    return count_rows(c, "SELECT updatedAt FROM draft");
  });
  Draft edit = d;
  edit.state = DraftState::editing;
  edit.subject = "Changed";
  // The expected state is compared with the stored one, not with that of `edit`: the row is
  // queued, so this is refused although `edit` itself says editing.
  auto wrote = save_draft_if_state(*store_, edit, DraftState::editing);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(load(d.id).subject, "");
  EXPECT_EQ(store_->read([&](Connection& c) { return count_rows(c, "SELECT updatedAt FROM draft"); }), before);

  wrote = save_draft_if_state(*store_, edit, DraftState::queued);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(load(d.id).subject, "Changed");

  // A guarded save never inserts: an id that is not stored gives false, not an error, and the row
  // count stays at 1.
  Draft unknown = Draft::make("A1");
  wrote = save_draft_if_state(*store_, unknown, DraftState::editing);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft"), 1);
}

TEST_F(DraftStore, OutboxListsOnlyDraftsOnTheirWayBySendTime) {
  struct Row {
    const char* subject;
    DraftState state;
    std::int64_t send_ms;
  };
  // Saved out of order. "editing" and "sent" have the earliest send time, so they would head the
  // list if their state let them in; the rest sort as 2000, 3000, 9000.
  const Row rows[] = {{"late", DraftState::queued, 9000}, {"editing", DraftState::editing, 1},
                      {"sent", DraftState::sent, 1},      {"failed", DraftState::failed, 2000},
                      {"sending", DraftState::sending, 3000}};
  for (const auto& r : rows) {
    Draft d = Draft::make("A1");
    d.subject = r.subject;
    d.state = r.state;
    d.sendAt = core::instant_from_ms(r.send_ms).value();
    ASSERT_TRUE(save_draft(*store_, d));
  }
  // Written past `save_draft` to get a payload that cannot be read. With sendAt 1 it would come
  // first; the outbox must skip it and still return the others.
  ASSERT_TRUE(store_->write([](Connection& c) {
    return run_sql(c,
                   "INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) "
                   "VALUES ('bad', 'A1', 'queued', 1, 1, '{\"id\":\"bad\"}')");
  }));
  auto outbox = outbox_drafts(*store_);
  ASSERT_TRUE(outbox);
  std::vector<std::string> subjects;
  for (const auto& d : *outbox) subjects.push_back(d.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"failed", "sending", "late"}));
  auto bad = draft(*store_, "bad");  // no "updatedAt": not readable
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST_F(DraftStore, ServerCopiesByMessageIdPrefixCountCharacters) {
  ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
    if (auto r = run_sql(c, "INSERT INTO folder (id, accountID, name, role, uidValidity) VALUES "
                            "('A1/D', 'A1', 'D', 'drafts', 41), ('A1/I', 'A1', 'I', 'inbox', 0)");
        !r)
      return r;
    struct M {
      const char* id;
      const char* folder;
      std::int64_t uid;
      const char* message_id;
    };
    // "m2" has a negative UID, "m3" lies in the inbox and "m4" differs in case, so "m1" and "m5"
    // remain. UID 7 is inserted before 2 to show that the result is ordered by UID.
    const M messages[] = {{"m1", "A1/D", 7, "<qm-äb.1@x>"}, {"m2", "A1/D", -1, "<qm-äb.2@x>"},
                          {"m3", "A1/I", 8, "<qm-äb.3@x>"}, {"m4", "A1/D", 3, "<QM-äb.4@x>"},
                          {"m5", "A1/D", 2, "<qm-äb.5@x>"}};
    for (const auto& m : messages) {
      if (auto r = testing::insert_message(c, {.id = m.id, .account = "A1", .folder = m.folder, .uid = m.uid}); !r)
        return r;
      if (auto r = run_sql(c, "UPDATE message SET messageID = ? WHERE id = ?", m.message_id, m.id); !r) return r;
    }
    return {};
  }));
  // The prefix is 6 characters but 7 bytes in UTF-8, because "ä" takes two. Comparing the first 6
  // bytes would find nothing.
  auto copies = store_->read([](Connection& c) { return server_draft_uids(c, 6, "<qm-äb"); });
  ASSERT_TRUE(copies) << copies.error().text();
  // Each copy carries its folder and the folder's UIDVALIDITY, which make the UID mean one message.
  EXPECT_EQ(*copies, (std::vector<ServerDraftCopy>{{"A1", 2, "A1/D", 41}, {"A1", 7, "A1/D", 41}}));
}

}  // namespace
}  // namespace qm::store
