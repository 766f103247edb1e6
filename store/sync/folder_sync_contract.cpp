// The FolderSyncStore contract: what every implementation must do, seen through the interface
// and the harness only (store/sync/folder_sync_contract.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/sync/folder_sync_contract.hpp"

namespace qm::store::contract {
namespace {

// Checks any FolderSyncStore for folder state, header saving, flags, deletions, bodies, queued
// actions, new-mail handling and search hits. Each test gets a fresh harness: h() seeds what the
// interface can't and reads rows back, while s() is the store being checked. Most tests start with
// inbox_of, save generated headers, and then compare what the store answers with what the harness
// finds. Message ids are the folder id, "#" and the UID, so UID 3 of A/INBOX is expected as
// "A/INBOX#3". Counts of write transactions are compared only when the harness reports them.
core::Instant at_s(std::int64_t seconds, std::int32_t nanos = 0) { return core::Instant{seconds, nanos}; }

mime::MessageHeader header(std::uint32_t uid, std::int64_t seconds, std::string from = "ann@example.com") {
  mime::MessageHeader h;
  h.uid = uid;
  h.date = at_s(seconds);
  h.message_id = "<m" + std::to_string(uid) + "." + std::to_string(seconds) + "@example.com>";
  h.subject = "Subject " + std::to_string(uid);
  h.from = {"Ann", std::move(from)};
  return h;
}

// Both ends are included, and the date rises by a second with each UID, so ascending UID order is
// also oldest-first order: headers(1, 3) is dated 1'700'000'001 to 1'700'000'003. A first above
// last gives an empty list.
std::vector<mime::MessageHeader> headers(std::uint32_t first, std::uint32_t last) {
  std::vector<mime::MessageHeader> out;
  for (std::uint32_t uid = first; uid <= last; ++uid) out.push_back(header(uid, 1'700'000'000 + uid));
  return out;
}

// An account "A" with the folders A/INBOX (inbox), A/Sent (sent) and A/Drafts (drafts).
Folder inbox_of(Harness& h, FolderSyncStore& s) {
  // The account has to exist before its folders are listed, because upsert_folder refuses an
  // account that isn't stored.
  h.add_account("A", "me@example.com");
  const std::vector<ListedFolder> listed{
      {"INBOX", FolderRole::inbox}, {"Sent", FolderRole::sent}, {"Drafts", FolderRole::drafts}};
  auto folders = s.upsert_folder("A", listed);
  // EXPECT is used here because the ASSERT macros return without a value, which doesn't compile in
  // a function that returns a Folder. On failure the test goes on with the empty Folder from the
  // last line.
  EXPECT_TRUE(folders) << folders.error();
  auto inbox = s.folder("A/INBOX");
  // Two layers are checked: the outer one says whether the read worked, the inner one whether the
  // folder exists.
  EXPECT_TRUE(inbox && *inbox);
  return inbox && *inbox ? **inbox : Folder{};
}

// Answers 0 for a failed read and for a missing folder as well as for a mark of 0, so a test that
// expects 0 can't tell these apart through this helper.
std::uint32_t highest(FolderSyncStore& s, std::string_view folder_id) {
  auto f = s.folder(folder_id);
  return f && *f ? (*f)->highestUID : 0;
}

TEST_P(FolderSyncContract, FoldersAreListedUnderAccountAndServerNameAndOnlyTheirRoleFollowsTheServer) {
  const Folder inbox = inbox_of(h(), s());
  EXPECT_EQ(inbox.id, "A/INBOX");
  EXPECT_EQ(inbox.accountID, "A");
  // Raises the mark to 3, which gives the second listing below some UID state that it could
  // wrongly reset.
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 3)));

  // Listed again with another role: the role changes, the UID state stays.
  auto again = s().upsert_folder("A", std::vector<ListedFolder>{{"INBOX", FolderRole::archive}});
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 3u);  // folders not listed are left alone; ordered by name
  EXPECT_EQ((*again)[0].id, "A/Drafts");
  EXPECT_EQ((*again)[1].id, "A/INBOX");
  EXPECT_EQ((*again)[1].role, FolderRole::archive);
  EXPECT_EQ((*again)[1].highestUID, 3u);

  // An empty listing is a success that removes nothing and still answers with all three stored
  // folders.
  auto none_listed = s().upsert_folder("A", {});
  ASSERT_TRUE(none_listed);
  EXPECT_EQ(none_listed->size(), 3u);

  // An account that isn't stored gets no folders and a clear refusal.
  auto stranger = s().upsert_folder("B", std::vector<ListedFolder>{{"INBOX", FolderRole::inbox}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "The account B is not in the mail database.");
  // The refusal must leave no trace: the folders of an unknown account read as an empty list, not
  // as an error.
  auto b_folders = s().folders("B");
  ASSERT_TRUE(b_folders);
  EXPECT_TRUE(b_folders->empty());
}

// The shown name follows the listing that gives one; a listing without one (a folder made by a
// move, stored before its next listing) keeps what is stored.
TEST_P(FolderSyncContract, TheShownNameFollowsTheListingThatGivesOne) {
  h().add_account("A", "me@example.com");
  // The "(no folder)" text keeps a missing folder or a failed read apart from std::nullopt, which
  // here means that the folder is stored without a shown name.
  auto shown = [&] {
    auto f = s().folder("A/INBOX.Caf&AOk-");
    return f && *f ? (*f)->displayName : std::optional<std::string>("(no folder)");
  };
  ASSERT_TRUE(s().upsert_folder("A", std::vector<ListedFolder>{{"INBOX.Caf&AOk-", FolderRole::other}}));
  EXPECT_EQ(shown(), std::nullopt);
  ASSERT_TRUE(s().upsert_folder("A", std::vector<ListedFolder>{{"INBOX.Caf&AOk-", FolderRole::other, "Caf\xc3\xa9"}}));
  EXPECT_EQ(shown(), "Caf\xc3\xa9");
  // The role changes in this listing, so the store has something to write to the row, and the name
  // must survive that write.
  ASSERT_TRUE(s().upsert_folder("A", std::vector<ListedFolder>{{"INBOX.Caf&AOk-", FolderRole::archive}}));
  EXPECT_EQ(shown(), "Caf\xc3\xa9");
  ASSERT_TRUE(s().upsert_folder("A", std::vector<ListedFolder>{{"INBOX.Caf&AOk-", FolderRole::archive, "Caf\xc3\xa9 2"}}));
  EXPECT_EQ(shown(), "Caf\xc3\xa9 2");
}

TEST_P(FolderSyncContract, HeadersAreStoredOldestFirstInChunksOfAHundredAndHighestUidRises) {
  const Folder inbox = inbox_of(h(), s());
  // 250 headers don't divide evenly by 100, so the last chunk is a short one. Reversing them means
  // the store has to sort by date itself before UID 1 can come first in the returned ids.
  auto batch = headers(1, 250);
  std::reverse(batch.begin(), batch.end());  // newest first, as a server may answer
  const auto before = h().write_transactions();
  auto ids = s().save_fetched_headers(inbox, batch);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 250u);
  EXPECT_EQ(ids->front(), "A/INBOX#1");
  EXPECT_EQ(ids->back(), "A/INBOX#250");
  if (before) {
    EXPECT_EQ(*h().write_transactions() - *before, 3);  // 100, 100, 50 (the last raising the mark)
  }
  EXPECT_EQ(highest(s(), "A/INBOX"), 250u);

  // All already stored: nothing new, the same chunks, the mark unchanged.
  const auto second = h().write_transactions();
  // Chunks are counted over the headers handed in, not over the new ones, so 250 known headers
  // still cost three transactions. The returned ids name new messages only, hence the empty list.
  auto none = s().save_fetched_headers(inbox, batch);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  if (second) {
    EXPECT_EQ(*h().write_transactions() - *second, 3);
  }
  EXPECT_EQ(highest(s(), "A/INBOX"), 250u);

  // An empty list touches nothing.
  const auto third = h().write_transactions();
  ASSERT_TRUE(s().save_fetched_headers(inbox, {}));
  if (third) {
    EXPECT_EQ(*h().write_transactions(), *third);
  }
}

TEST_P(FolderSyncContract, EqualSecondsAreOrderedByNanosecondsAndEqualDatesKeepTheirGivenOrder) {
  const Folder inbox = inbox_of(h(), s());
  // Dates have to be compared down to the nanosecond and sorted stably. Rounded to milliseconds,
  // a, b and c would tie at 100'000 and keep their given order, which would give 5, 30, 10, 20
  // instead of 5, 10, 20, 30.
  auto a = header(30, 100), b = header(10, 100), c = header(20, 100), d = header(5, 100);
  a.date = at_s(100, 500);  // latest
  b.date = at_s(100, 0);
  c.date = at_s(100, 0);
  d.date = at_s(99, 999'999'999);  // earliest
  auto ids = s().save_fetched_headers(inbox, std::vector{a, b, c, d});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"A/INBOX#5", "A/INBOX#10", "A/INBOX#20", "A/INBOX#30"}));
}

TEST_P(FolderSyncContract, HighestUidIsNeverLowered) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, std::vector{header(900, 1)}));
  // The highest UID in this batch is 850, below the stored 900, so a store that simply wrote the
  // batch's highest UID would lower the mark. Both headers are dated later than UID 900, which
  // shows that the mark goes by UID and not by date.
  ASSERT_TRUE(s().save_fetched_headers(inbox, std::vector{header(850, 2), header(12, 3)}));
  EXPECT_EQ(highest(s(), "A/INBOX"), 900u);
}

// A search hit far above the folder's mark is stored, but the mark stays: otherwise the next
// sync would start above the hit and never fetch the mail in between.
TEST_P(FolderSyncContract, HeadersFetchedForSearchHitsLeaveHighestUidAlone) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 100)));
  auto ids = s().save_searched_headers(inbox, std::vector{header(5000, 9), header(40, 1)});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::string>{"A/INBOX#5000"});  // 40 was stored already
  EXPECT_EQ(highest(s(), "A/INBOX"), 100u);
  // UID 101 stands for the gap between the mark and the hit: it must still count as unknown, while
  // the hit itself is known.
  auto known = s().known_uids("A/INBOX", std::vector<std::uint32_t>{101, 5000});
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (UidSet{5000}));
}

// A batch the store can't take whole is refused before anything is written.
TEST_P(FolderSyncContract, BadHeaderBatchesAreRefusedWithNothingWritten) {
  const Folder inbox = inbox_of(h(), s());
  // These two messages are the baseline: after every refused batch the folder must hold exactly
  // them and the mark must still be 2.
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 2)));
  Folder unknown = inbox;
  unknown.id = "A/Nowhere";
  unknown.name = "Nowhere";
  Folder other_account = inbox;
  other_account.accountID = "B";
  // B is a stored account, so the refusal has to come from the folder belonging to A and not from
  // the account being unknown.
  h().add_account("B", "b@example.com");
  // 141 headers plus a second UID 140 with the latest date. In date order the first chunk would be
  // UIDs 10 to 109 with no duplicate in it, so a store that checked chunk by chunk would commit
  // 100 messages before noticing. The whole batch must be checked first.
  auto duplicate = headers(10, 150);
  duplicate.push_back(header(140, 1'800'000'000));
  struct Case {
    const char* name;
    Folder folder;
    std::vector<mime::MessageHeader> batch;
    std::string error;
  };
  const Case cases[] = {
      {"same UID twice", inbox, duplicate, "The mail server sent the UID 140 twice in one batch of message headers."},
      {"UID 0", inbox, std::vector{header(20, 5), header(0, 6)}, "The mail server sent a message header without a UID."},
      {"unknown folder", unknown, headers(10, 12), "The folder A/Nowhere is not in the mail database."},
      {"folder of another account", other_account, headers(10, 12),
       "The folder A/INBOX belongs to the account A, not to B."},
  };
  for (const auto& c : cases) {
    // Fetched and searched headers go through the same checks and must give the same error texts.
    for (bool search : {false, true}) {
      auto r = search ? s().save_searched_headers(c.folder, c.batch) : s().save_fetched_headers(c.folder, c.batch);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(h().message_ids("A/INBOX"), (std::vector<std::string>{"A/INBOX#1", "A/INBOX#2"})) << c.name;
      EXPECT_TRUE(h().message_ids("A/Nowhere").empty()) << c.name;
      EXPECT_EQ(highest(s(), "A/INBOX"), 2u) << c.name;
    }
  }
}

TEST_P(FolderSyncContract, AStoredHeaderRefreshesServerFlagsUnlessALocalChangeIsPending) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 2)));
  // Seen is set and flagged is not, while the server will report both as set. Only isFlagged can
  // then show whether the local change was overwritten, so that is the flag checked below.
  h().change_flags_locally("A/INBOX#2", true, false);
  auto seen = headers(1, 2);
  for (auto& hd : seen) hd.is_seen = hd.is_flagged = true;
  ASSERT_TRUE(s().save_fetched_headers(inbox, seen));
  EXPECT_TRUE(h().message("A/INBOX#1")->isFlagged);
  EXPECT_FALSE(h().message("A/INBOX#2")->isFlagged);  // the user's change waits for the server
}

TEST_P(FolderSyncContract, BackfillMarksMoveAsTheWorkerLearnsAboutOlderMail) {
  const Folder inbox = inbox_of(h(), s());
  // Reads the folder again on each call, so every check sees the stored state and not the copy
  // taken at the start.
  auto folder = [&] { return **s().folder("A/INBOX"); };
  // The mark becomes the lowest UID given, 401. These are 200 headers with the number 200, so
  // nothing older is left on the server; the same headers with 5000 below mean that there is more.
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", headers(401, 600), 200));
  EXPECT_EQ(folder().backfillBelowUID, 401u);
  EXPECT_FALSE(folder().olderOnServer);
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", headers(401, 600), 5000));
  EXPECT_TRUE(folder().olderOnServer);

  // 450 to 460 are 11 headers with the number 11, a full answer, but their lowest UID lies above
  // the mark of 401, so the mark stays.
  ASSERT_TRUE(s().lower_backfill_mark("A/INBOX", headers(450, 460), 11));
  EXPECT_EQ(folder().backfillBelowUID, 401u);  // only moves down
  ASSERT_TRUE(s().lower_backfill_mark("A/INBOX", headers(300, 310), 11));
  EXPECT_EQ(folder().backfillBelowUID, 300u);
  EXPECT_FALSE(folder().historyComplete);
  // 120 headers came back where the number is 500. The short answer means the server has nothing
  // older, so olderOnServer is cleared and historyComplete is set in the same call that lowers the
  // mark to 180.
  ASSERT_TRUE(s().lower_backfill_mark("A/INBOX", headers(180, 299), 500));  // came back short
  EXPECT_EQ(folder().backfillBelowUID, 180u);
  EXPECT_FALSE(folder().olderOnServer);
  EXPECT_TRUE(folder().historyComplete);

  // Without headers there is no lowest UID, so the mark is cleared and not left at its old value
  // of 180.
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", {}, 0));
  EXPECT_EQ(folder().backfillBelowUID, std::nullopt);
  ASSERT_TRUE(s().set_last_synced("A/INBOX", at_s(1'700'000'000, 123'456'789)));
  // to_ms cuts the nanoseconds down to whole milliseconds: 123'456'789 ns count as 123 ms.
  EXPECT_EQ(folder().lastSyncedAt->to_ms(), 1'700'000'000'123);
}

TEST_P(FolderSyncContract, UidQueriesAnswerFromTheStoredServerUids) {
  const Folder inbox = inbox_of(h(), s());
  auto none = s().flag_refresh_range("A/INBOX");
  ASSERT_TRUE(none);
  // A folder without messages is no error: the call succeeds and holds no range.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(s().save_fetched_headers(inbox, std::vector{header(5, 1), header(400, 2), header(900, 3)}));
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", std::vector{header(400, 2)}, 3));
  // The range runs from the backfill mark to the highest stored UID. UID 5 lies below the mark of
  // 400 and is left out, though uid_bounds includes it.
  EXPECT_EQ(**s().flag_refresh_range("A/INBOX"), (UidRange{400, 900}));
  EXPECT_EQ(**s().uid_bounds("A/INBOX"), (UidRange{5, 900}));
  EXPECT_EQ(**s().newest_uid_range("A/INBOX", 1000), (UidRange{5, 900}));
  // The limit counts stored messages, not the width of the UID range: the two newest are 900 and
  // 400. A limit above the number stored, as with 1000, gives the full range.
  EXPECT_EQ(**s().newest_uid_range("A/INBOX", 2), (UidRange{400, 900}));
  // Strictly below the mark: UID 400, the mark itself, is not part of the answer.
  EXPECT_EQ(*s().uids_below_backfill_mark("A/INBOX"), std::vector<std::uint32_t>{5});
  EXPECT_EQ(*s().message_count("A/INBOX"), 3u);
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", std::vector{header(5, 1)}, 3));
  EXPECT_EQ(**s().flag_refresh_range("A/INBOX"), (UidRange{5, 900}));
  auto known = s().known_uids("A/INBOX", {});
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->empty());
}

TEST_P(FolderSyncContract, ServerFlagsAreAppliedInChunksAndNeverOverALocalChange) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 3)));
  // These flags are the opposite of what the server map will say for UID 2, so an overwrite would
  // show in both isSeen and isFlagged.
  h().change_flags_locally("A/INBOX#2", false, true);
  ServerFlagMap flags;
  // Chunks are counted by the entries of the map: 1,200 entries make three transactions although
  // only three of them have a stored message.
  for (std::uint32_t uid = 1; uid <= 1200; ++uid) flags[uid] = {true, false, true};  // 1,197 UIDs not stored
  const auto before = h().write_transactions();
  ASSERT_TRUE(s().apply_server_flags("A/INBOX", flags));
  if (before) {
    EXPECT_EQ(*h().write_transactions() - *before, 3);
  }  // 500, 500, 200
  EXPECT_TRUE(h().message("A/INBOX#1")->isSeen);
  EXPECT_TRUE(h().message("A/INBOX#1")->isAnswered);
  EXPECT_FALSE(h().message("A/INBOX#2")->isSeen);
  EXPECT_TRUE(h().message("A/INBOX#2")->isFlagged);
  const auto empty = h().write_transactions();
  ASSERT_TRUE(s().apply_server_flags("A/INBOX", {}));
  if (empty) {
    EXPECT_EQ(*h().write_transactions(), *empty);
  }
}

TEST_P(FolderSyncContract, VanishedMessagesGoExceptThoseWaitingForAnAction) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 10)));
  h().queue_action("A/INBOX#3", "trash", 1000);
  const UidSet on_server{1, 2, 9};
  // Both ends of the range count: 8 is deleted, while 2 stays because the server still has it.
  auto gone = s().delete_vanished_in_range("A/INBOX", on_server, UidRange{2, 8});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, 5);  // 4, 5, 6, 7, 8: 3 waits for its action; 1, 9, 10 lie outside
  // Only the listed UIDs are looked at: 1 is on the server and 3 waits for its action, which
  // leaves 10.
  auto among = s().delete_vanished_among("A/INBOX", on_server, std::vector<std::uint32_t>{1, 3, 10});
  ASSERT_TRUE(among);
  EXPECT_EQ(*among, 1);  // 10
  EXPECT_EQ(h().message_ids("A/INBOX"), (std::vector<std::string>{"A/INBOX#1", "A/INBOX#2", "A/INBOX#3",
                                                                  "A/INBOX#9"}));
}

TEST_P(FolderSyncContract, LocalDeletionsUpToAUidSparePendingActionsAndLocalCopies) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, std::vector{header(50, 1), header(100, 2), header(101, 3)}));
  h().queue_action("A/INBOX#50", "archive", 1000);
  // The bound is included, so 100 goes and 101 stays. UID 50 lies below it but is spared for its
  // queued action.
  ASSERT_TRUE(s().delete_local_up_to_uid("A/INBOX", 100));
  // Ids are ordered as text, so "A/INBOX#101" comes before "A/INBOX#50" because "1" sorts before
  // "5".
  EXPECT_EQ(h().message_ids("A/INBOX"), (std::vector<std::string>{"A/INBOX#101", "A/INBOX#50"}));

  // An id that isn't stored is passed over without an error and doesn't stop the others from being
  // deleted.
  ASSERT_TRUE(s().delete_messages_by_id(std::vector<std::string>{"A/INBOX#101", "A/INBOX#nothing"}));
  EXPECT_EQ(h().message_ids("A/INBOX"), std::vector<std::string>{"A/INBOX#50"});
  EXPECT_TRUE(s().delete_messages_by_id({}));
}

TEST_P(FolderSyncContract, ResetAndDeleteFolder) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 5)));
  h().queue_action("A/INBOX#2", "trash", 1000);
  ASSERT_TRUE(s().set_backfill_state("A/INBOX", headers(1, 5), 9));
  // UIDs mean nothing across a change of UIDVALIDITY, so the reset stores the new value, clears
  // both UID marks and drops every message. Unlike the deletions of vanished mail, it doesn't
  // spare a message with a queued action.
  ASSERT_TRUE(s().reset_folder("A/INBOX", 77));
  const Folder reset = **s().folder("A/INBOX");
  EXPECT_EQ(reset.uidValidity, 77u);
  EXPECT_EQ(reset.highestUID, 0u);
  EXPECT_EQ(reset.backfillBelowUID, std::nullopt);
  EXPECT_TRUE(reset.olderOnServer);
  EXPECT_FALSE(reset.historyComplete);
  EXPECT_TRUE(h().message_ids("A/INBOX").empty());  // pending actions included

  // Uses the folder as read after the reset, since the copy in inbox still carries the state from
  // before it.
  ASSERT_TRUE(s().save_fetched_headers(reset, headers(1, 2)));
  ASSERT_TRUE(s().delete_folder("A/INBOX"));
  // A deleted folder reads as a success without a value; the outer dereference relies on the read
  // itself having worked.
  EXPECT_FALSE(*s().folder("A/INBOX"));
  EXPECT_TRUE(h().message_ids("A/INBOX").empty());
  EXPECT_FALSE(*s().message_for_sync("A/INBOX#1"));
}

TEST_P(FolderSyncContract, BodiesAreSavedAndABodyThatCameBackEmptyIsMarkedIncomplete) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 3)));
  // The limit of 2 applies after sorting newest first, so UIDs 3 and 2 are returned and 1 is held
  // back.
  auto needing = s().messages_needing_bodies("A", std::vector{FolderRole::inbox}, std::nullopt, 2);
  ASSERT_TRUE(needing);
  ASSERT_EQ(needing->size(), 2u);
  EXPECT_EQ((*needing)[0].id, "A/INBOX#3");  // newest first
  // The roles choose the folders, so an empty list of roles matches nothing; it doesn't mean all
  // folders.
  EXPECT_TRUE(s().messages_needing_bodies("A", {}, std::nullopt, 10)->empty());

  mime::ParsedBody whole;
  whole.text = "Lunch on Friday?";
  whole.text_expected = true;
  ASSERT_TRUE(s().save_message_body("A/INBOX#3", whole));
  mime::ParsedBody cut;
  cut.text_expected = true;  // the text part was expected and nothing came
  ASSERT_TRUE(s().save_message_body("A/INBOX#2", cut));
  ASSERT_TRUE(s().save_message_body("A/INBOX#404", whole));  // gone: nothing stored, no error

  EXPECT_EQ(h().message("A/INBOX#3")->bodyText, "Lunch on Friday?");
  EXPECT_FALSE(h().message("A/INBOX#3")->bodyIncomplete);
  // An incomplete body still counts as loaded. That keeps the message out of
  // messages_needing_bodies, which below names only UID 1, and so it isn't asked for again and
  // again.
  EXPECT_TRUE(h().message("A/INBOX#2")->isBodyLoaded);
  EXPECT_TRUE(h().message("A/INBOX#2")->bodyIncomplete);
  auto sync_record = s().message_for_sync("A/INBOX#3");
  ASSERT_TRUE(sync_record && *sync_record);
  EXPECT_TRUE((*sync_record)->isBodyLoaded);
  EXPECT_EQ((*sync_record)->uid, 3);
  auto left = s().messages_needing_bodies("A", std::vector{FolderRole::inbox}, std::nullopt, 10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, "A/INBOX#1");
}

TEST_P(FolderSyncContract, LocalChangesAreReadAndSettledThroughTheInterface) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 3)));
  h().change_flags_locally("A/INBOX#1", true, true);
  auto flags = s().pending_flag_changes("A");
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 1u);
  // Each entry pairs the folder's server name, not its id, with the message record. That same
  // record is what clear_pending_flags takes to settle the change.
  EXPECT_EQ((*flags)[0].first, "INBOX");
  EXPECT_TRUE((*flags)[0].second.isSeen);
  ASSERT_TRUE(s().clear_pending_flags(std::vector{(*flags)[0].second}));
  EXPECT_FALSE(h().message("A/INBOX#1")->hasPendingFlags);

  h().queue_action("A/INBOX#2", "archive", 1'000'000);
  h().queue_action("A/INBOX#3", "trash", 9'000'000);
  // Only actions queued at or before the cutoff are candidates: 1'000'000 ms is before 2'000'000
  // and due, 9'000'000 is not.
  auto due = s().due_pending_actions("A", *core::instant_from_ms(2'000'000));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].id, "A/INBOX#2");
  // The time plays no part here: UID 3 counts as pending although its action isn't due yet.
  EXPECT_EQ(*s().uids_with_pending_actions("A/INBOX"), (UidSet{2, 3}));
  // The map gives the message's new UID, 77, in the target folder. The row stays under its old id
  // with the action "moved", and the result of 0 says that no restore came out of it.
  auto restores = s().record_moves(*due, "A/Archive", {{"A/INBOX#2", 77}});
  ASSERT_TRUE(restores);
  EXPECT_EQ(*restores, 0);
  EXPECT_EQ(h().message("A/INBOX#2")->pendingAction, "moved");
  // Reverting depends on how far the action got. The recorded move of UID 2 turns into a "restore"
  // still to be carried out, while the action of UID 3 was only queued and is simply cleared.
  ASSERT_TRUE(s().revert_pending_actions(std::vector<std::string>{"A/INBOX#2", "A/INBOX#3"}));
  EXPECT_EQ(h().message("A/INBOX#2")->pendingAction, "restore");
  EXPECT_EQ(h().message("A/INBOX#3")->pendingAction, std::nullopt);
}

TEST_P(FolderSyncContract, NewMailRunsThroughRulesBlocksAndMutesOnce) {
  const Folder inbox = inbox_of(h(), s());
  core::MailRule rule;
  rule.id = "R1";
  rule.name = "Receipts away";
  rule.isEnabled = true;
  rule.conditions = {{core::ConditionField::from, core::ConditionMatch::equals, "shop@example.com"}};
  rule.actions = {core::StoredAction::archive()};
  h().add_rule(rule);
  h().block_sender("spam@example.com");
  h().block_sender("shop@example.com");  // the rule's action wins over the block

  auto first = header(1, 100, "ann@example.com");
  auto ids = s().save_fetched_headers(inbox, std::vector{first});
  ASSERT_TRUE(ids);
  // The thread id is given by the store when it saves the message, so the first message has to be
  // saved before its conversation can be muted.
  const std::string muted_thread = h().message("A/INBOX#1")->threadID;
  h().mute_thread(muted_thread);

  auto reply = header(2, 200, "bob@example.com");  // in the muted conversation
  // in_reply_to holding the first message's Message-ID is what puts the reply into the muted
  // conversation.
  reply.in_reply_to = first.message_id;
  // The address differs from the blocked one in case only, so blocking must ignore case. The
  // message also shows the order of precedence: the block's "trash" wins over the mute's
  // "archive".
  auto blocked_reply = header(3, 300, "SPAM@Example.com");  // blocked and in the muted conversation
  blocked_reply.in_reply_to = first.message_id;
  const std::vector batch{reply, blocked_reply, header(4, 400, "shop@example.com"), header(5, 500, "cat@example.com")};
  auto new_ids = s().save_fetched_headers(inbox, batch);
  ASSERT_TRUE(new_ids);
  ASSERT_EQ(new_ids->size(), 4u);
  const core::Instant now = at_s(1'800'000'000);
  auto changed = s().apply_rules_to_new_messages(*new_ids, now);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(h().message("A/INBOX#2")->pendingAction, "archive");
  EXPECT_EQ(h().message("A/INBOX#3")->pendingAction, "trash");
  EXPECT_EQ(h().message("A/INBOX#4")->pendingAction, "archive");
  EXPECT_EQ(h().message("A/INBOX#5")->pendingAction, std::nullopt);
  // pendingSince is set an hour before now, 1'799'996'400'000 ms here, so that the action doesn't
  // have to wait as one queued at this moment would.
  EXPECT_EQ(h().message("A/INBOX#3")->pendingSince, now.to_ms() - 3'600'000);  // due at once

  // Nothing acts on new mail that matches nothing; an empty list answers false at once.
  auto quiet = s().apply_rules_to_new_messages(std::vector<std::string>{"A/INBOX#5"}, now);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
  const auto before = h().write_transactions();
  EXPECT_FALSE(*s().apply_rules_to_new_messages({}, now));
  if (before) {
    EXPECT_EQ(*h().write_transactions(), *before);
  }
}

TEST_P(FolderSyncContract, SearchHitsAreKeyedByTheCollapsedTextAndExpireAfterADay) {
  const Folder inbox = inbox_of(h(), s());
  ASSERT_TRUE(s().save_fetched_headers(inbox, headers(1, 3)));
  const core::Instant day1 = at_s(1'800'000'000);
  // Leading and trailing blanks go and each inner run of spaces and tabs becomes one space, so the
  // hits are found under "quarterly report". UID 9 isn't stored, and its hit is dropped without an
  // error.
  ASSERT_TRUE(s().save_server_search_hits("  quarterly \t report ", std::vector<std::string>{"A/INBOX#1", "A/INBOX#9"},
                                          day1));
  EXPECT_EQ(h().search_hits("quarterly report"), std::vector<std::string>{"A/INBOX#1"});
  const core::Instant later = at_s(1'800'000'000 + 86'400, 1'000'000);  // a day and a millisecond
  // Saving hits for one text also clears expired hits of other texts, so no separate cleanup call
  // is needed here.
  ASSERT_TRUE(s().save_server_search_hits("invoice", std::vector<std::string>{"A/INBOX#2"}, later));
  EXPECT_TRUE(h().search_hits("quarterly report").empty());
  EXPECT_EQ(h().search_hits("invoice"), std::vector<std::string>{"A/INBOX#2"});
}

}  // namespace
}  // namespace qm::store::contract
