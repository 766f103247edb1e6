// The OutboxStore contract: the life of a draft between its states, server copies, the sent
// copy and the answered mark, seen through the interface and the harness only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sync/folder_sync_contract.hpp"

namespace qm::store::contract {
namespace {

using core::Draft;
using core::DraftState;

constexpr std::int64_t base_s = 1'800'000'000;
core::Instant at_s(std::int64_t seconds) { return core::Instant{seconds, 0}; }

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

Draft queued(std::string id, std::optional<std::int64_t> send_at_s, std::uint32_t attempts = 0) {
  Draft d = Draft::make("A");
  d.id = std::move(id);
  d.subject = "Hello " + d.id;
  d.state = DraftState::queued;
  if (send_at_s) d.sendAt = at_s(*send_at_s);
  d.sendAttempts = attempts;
  return d;
}

void save(OutboxStore& o, const Draft& d) { ASSERT_TRUE(o.save_draft(d)); }

std::vector<std::string> ids(const SyncStoreResult<std::vector<Draft>>& drafts) {
  std::vector<std::string> out;
  if (drafts)
    for (const auto& d : *drafts) out.push_back(d.id);
  return out;
}

}  // namespace

// Accounts A (INBOX, Sent, Drafts with UIDVALIDITY 41) and B (Drafts only).
void OutboxContract::SetUp() {
  h_ = GetParam()();
  h().add_account("A", "me@example.com");
  h().add_account("B", "other@example.com");
  const std::vector<ListedFolder> a{
      {"INBOX", FolderRole::inbox}, {"Sent", FolderRole::sent}, {"Drafts", FolderRole::drafts}};
  ASSERT_TRUE(h().sync().upsert_folder("A", a));
  ASSERT_TRUE(h().sync().upsert_folder("B", std::vector<ListedFolder>{{"Drafts", FolderRole::drafts}}));
  ASSERT_TRUE(h().sync().reset_folder("A/Drafts", 41));
}

namespace {

TEST_P(OutboxContract, DueDraftsAreClaimedBySendTimeThenIdWithTheirAttachments) {
  Draft b = queued("B", base_s), a = queued("A", base_s), later = queued("C", base_s + 1), never = queued("D", {});
  a.attachments.push_back({"att-1", "plan.pdf", "application/pdf", 0, std::nullopt, bytes("%PDF-1.7")});
  for (const auto& d : {b, a, later, never}) save(o(), d);
  auto claimed = o().claim_due_drafts(at_s(base_s), 7);  // sendAt equal to now is due
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(ids(claimed), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*claimed)[0].state, DraftState::sending);
  EXPECT_EQ((*claimed)[0].claimedBy, 7u);
  EXPECT_EQ((*claimed)[0].claimedAt, at_s(base_s));
  ASSERT_EQ((*claimed)[0].attachments.size(), 1u);
  EXPECT_EQ((*claimed)[0].attachments[0].data, bytes("%PDF-1.7"));
  EXPECT_EQ(h().draft_state("A"), "sending");
  EXPECT_EQ(h().draft_state("C"), "queued");
  EXPECT_EQ(h().draft_state("D"), "queued");
  auto stored = o().load_draft("A");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->claimedBy, 7u);
  EXPECT_EQ((*stored)->sendAttempts, 0u);
}

// A second claim, by this run or another, finds nothing: each draft is sent once.
TEST_P(OutboxContract, ADraftIsClaimedOnlyOnce) {
  save(o(), queued("A", base_s));
  ASSERT_EQ(ids(o().claim_due_drafts(at_s(base_s + 5), 7)), std::vector<std::string>{"A"});
  EXPECT_TRUE(ids(o().claim_due_drafts(at_s(base_s + 6), 7)).empty());
  EXPECT_TRUE(ids(o().claim_due_drafts(at_s(base_s + 6), 8)).empty());
  auto stored = o().load_draft("A");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->claimedBy, 7u);
  EXPECT_EQ((*stored)->claimedAt, at_s(base_s + 5));
}

// The undo (a guarded save expecting "queued") and the claim race on the stored state: the
// first to commit wins and the other changes nothing.
TEST_P(OutboxContract, AnUndoBeforeTheClaimWinsAndOneAfterItChangesNothing) {
  Draft d = queued("A", base_s);
  save(o(), d);
  Draft undone = d;
  undone.state = DraftState::editing;
  undone.sendAt.reset();
  ASSERT_TRUE(*o().save_draft_if_state(undone, DraftState::queued));
  EXPECT_TRUE(ids(o().claim_due_drafts(at_s(base_s + 60), 7)).empty());
  EXPECT_EQ(h().draft_state("A"), "editing");

  save(o(), d);  // queued again
  ASSERT_EQ(ids(o().claim_due_drafts(at_s(base_s + 60), 7)), std::vector<std::string>{"A"});
  EXPECT_FALSE(*o().save_draft_if_state(undone, DraftState::queued));
  EXPECT_FALSE(*o().save_draft_if_state(undone, DraftState::editing));  // a claimed draft can't be edited
  EXPECT_EQ(*o().delete_sent_draft("A"), (DeletedDraft{false, std::nullopt}));
  EXPECT_EQ(h().draft_state("A"), "sending");

  Draft sent = **o().load_draft("A");
  sent.state = DraftState::sent;
  EXPECT_TRUE(*o().save_draft_if_state(sent, DraftState::sending));
  EXPECT_EQ(h().draft_state("A"), "sent");
}

TEST_P(OutboxContract, InterruptedSendsFailUnlessThisRunOrARecentClaimOwnsThem) {
  const core::Instant now = at_s(base_s + 10'000);
  struct Case {
    const char* id;
    std::optional<std::uint32_t> claimed_by;
    std::optional<std::int64_t> claimed_ago_s;
    bool fails;
  };
  const Case cases[] = {
      {"OWN", 7, 3000, false},           {"RECENT", 8, 19 * 60, false}, {"OLD", 8, 20 * 60, true},
      {"UNCLAIMED", std::nullopt, std::nullopt, true}, {"NO-TIME", 8, std::nullopt, true},
      {"FUTURE", 8, -600, false},
  };
  for (const auto& c : cases) {
    Draft d = queued(c.id, base_s, 2);
    d.state = DraftState::sending;
    d.claimedBy = c.claimed_by;
    if (c.claimed_ago_s) d.claimedAt = at_s(base_s + 10'000 - *c.claimed_ago_s);
    save(o(), d);
  }
  const std::string message = "Quillmarch quit before the server confirmed it. Check Sent before you send it again.";
  auto failed = o().fail_interrupted_sends(now, 7, message);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(ids(failed), (std::vector<std::string>{"NO-TIME", "OLD", "UNCLAIMED"}));
  for (const auto& c : cases) {
    EXPECT_EQ(h().draft_state(c.id), c.fails ? "failed" : "sending") << c.id;
    if (!c.fails) continue;
    const Draft d = **o().load_draft(c.id);
    EXPECT_EQ(d.lastError, message) << c.id;
    EXPECT_EQ(d.claimedBy, std::nullopt) << c.id;
    EXPECT_EQ(d.claimedAt, std::nullopt) << c.id;
    EXPECT_EQ(d.sendAt, at_s(base_s)) << c.id;
    EXPECT_EQ(d.sendAttempts, 2u) << c.id;
  }
}

// A claim records that nothing was handed to the server yet; an interrupted claim in that
// state is safe to send again and goes back to the queue instead of failing.
TEST_P(OutboxContract, AnInterruptedClaimNeverHandedOverGoesBackToTheQueue) {
  save(o(), queued("NEW", base_s));
  save(o(), queued("HANDED", base_s));
  ASSERT_TRUE(o().claim_due_drafts(at_s(base_s), 8));
  EXPECT_EQ(o().note_handed_over("HANDED", at_s(base_s), "<handed@example.com>"), true);
  EXPECT_EQ(o().note_handed_over("NONE", at_s(base_s), "<none@example.com>"), false);
  auto failed = o().fail_interrupted_sends(at_s(base_s + 20 * 60), 7, "gone");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(ids(failed), (std::vector<std::string>{"HANDED"}));
  EXPECT_EQ(h().draft_state("NEW"), "queued");
  const Draft d = **o().load_draft("NEW");
  EXPECT_EQ(d.claimedBy, std::nullopt);
  EXPECT_EQ(d.sendAt, at_s(base_s));
  EXPECT_EQ(ids(o().claim_due_drafts(at_s(base_s + 20 * 60), 7)), (std::vector<std::string>{"NEW"}));
}

// The drafts an interrupted-send settling would fail are listed first, each with the Message-ID
// and time its hand-over kept, and each fails with the text given for it.
TEST_P(OutboxContract, InterruptedHandOversAreListedWithTheirMessageIdAndFailWithTheirOwnText) {
  for (const char* id : {"NEW", "KEPT", "OLDER", "OWN"}) save(o(), queued(id, base_s));
  ASSERT_TRUE(o().claim_due_drafts(at_s(base_s), 8));
  EXPECT_EQ(o().note_handed_over("KEPT", at_s(base_s + 2), "<kept@example.com>"), true);
  // A payload written again has no hand-over key, as one claimed by a build that didn't say.
  ASSERT_TRUE(*o().save_draft_if_state(**o().load_draft("OLDER"), DraftState::sending));
  Draft own = **o().load_draft("OWN");
  own.claimedBy = 7;  // this run's
  ASSERT_TRUE(*o().save_draft_if_state(own, DraftState::sending));
  const core::Instant now = at_s(base_s + 20 * 60);
  auto listed = o().interrupted_hand_overs(now, 7);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].draft.id, "KEPT");
  EXPECT_EQ((*listed)[0].message_id, "<kept@example.com>");
  EXPECT_EQ((*listed)[0].handed_over_at, at_s(base_s + 2));
  EXPECT_EQ((*listed)[1].draft.id, "OLDER");
  EXPECT_EQ((*listed)[1].message_id, std::nullopt);
  EXPECT_TRUE(o().interrupted_hand_overs(at_s(base_s + 19 * 60), 7)->empty()) << "claims still young";

  const std::map<std::string, std::string, std::less<>> texts{{"KEPT", "Its own text."}};
  auto failed = o().fail_interrupted_sends(now, 7, "The other text.", texts);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(ids(failed), (std::vector<std::string>{"KEPT", "OLDER"}));
  EXPECT_EQ((*o().load_draft("KEPT"))->lastError, "Its own text.");
  EXPECT_EQ((*o().load_draft("OLDER"))->lastError, "The other text.");
  EXPECT_EQ(h().draft_state("NEW"), "queued");
  EXPECT_EQ(h().draft_state("OWN"), "sending");
  EXPECT_TRUE(o().interrupted_hand_overs(now, 7)->empty());
}

TEST_P(OutboxContract, DraftsLeftInSentAreListed) {
  Draft sent = queued("SENT", base_s);
  sent.state = DraftState::sent;
  save(o(), sent);
  Draft failed = queued("FAILED", base_s);
  failed.state = DraftState::failed;
  save(o(), failed);
  auto left = o().left_sent_drafts();
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].draft.id, "SENT");
  EXPECT_EQ((*left)[0].copy, std::nullopt);
  EXPECT_EQ((*left)[0].sent_message_id, std::nullopt) << "saved in sent, not marked sent";
}

// Marked sent by its sender, a draft keeps the Message-ID and Date of the message the server
// took, which a later pass looks for in Sent; only a draft being sent can be marked.
TEST_P(OutboxContract, ADraftMarkedSentKeepsItsSentMessageIdAndDate) {
  save(o(), queued("S", base_s));
  ASSERT_EQ(ids(o().claim_due_drafts(at_s(base_s), 7)), (std::vector<std::string>{"S"}));
  Draft d = **o().load_draft("S");
  EXPECT_EQ(o().mark_sent(d, "<s-1@example.com>", at_s(base_s - 3)), true);
  EXPECT_EQ(h().draft_state("S"), "sent");
  EXPECT_EQ(o().mark_sent(d, "<s-2@example.com>", at_s(base_s)), false) << "only while sending";
  auto left = o().left_sent_drafts();
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].draft.id, "S");
  EXPECT_EQ((*left)[0].draft.state, DraftState::sent);
  EXPECT_EQ((*left)[0].sent_message_id, "<s-1@example.com>");
  EXPECT_EQ((*left)[0].sent_at, at_s(base_s - 3));
  // The payload stays the record as it serializes: no key of the sent message beside its own.
  EXPECT_EQ(h().draft_payload("S"), (*left)[0].draft.serialize());
  // A record written again says nothing of a message the server took.
  save(o(), (*left)[0].draft);
  left = o().left_sent_drafts();
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].sent_message_id, std::nullopt);
  EXPECT_EQ((*left)[0].sent_at, std::nullopt);
  save(o(), queued("Q", base_s));
  EXPECT_EQ(o().mark_sent(**o().load_draft("Q"), "<q@example.com>", at_s(base_s)), false);
  EXPECT_EQ(h().draft_state("Q"), "queued");
}

TEST_P(OutboxContract, OnlyDraftsWaitingForARetryArePulledForward) {
  save(o(), queued("TOMORROW", base_s + 86'400));
  save(o(), queued("RETRY", base_s + 600, 2));
  save(o(), queued("DUE", base_s - 5, 1));
  EXPECT_EQ(**o().next_send_time(), at_s(base_s - 5));
  auto moved = o().pull_forward_queued(at_s(base_s));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ((*o().load_draft("RETRY"))->sendAt, at_s(base_s));
  EXPECT_EQ((*o().load_draft("TOMORROW"))->sendAt, at_s(base_s + 86'400));
  EXPECT_EQ(ids(o().claim_due_drafts(at_s(base_s), 1)), (std::vector<std::string>{"DUE", "RETRY"}));
  EXPECT_EQ(**o().next_send_time(), at_s(base_s + 86'400));
}

TEST_P(OutboxContract, AnUnreadableDraftIsSkippedAndKeptNotLost) {
  save(o(), queued("A", base_s));
  save(o(), queued("B", base_s));
  h().break_draft_payload("A");
  EXPECT_EQ(ids(o().claim_due_drafts(at_s(base_s), 1)), std::vector<std::string>{"B"});
  EXPECT_EQ(h().draft_state("A"), "sending");  // left for fail_interrupted_sends, never sent twice
  EXPECT_FALSE(*o().load_draft("A"));
}

// The recorded copy names its folder and UIDVALIDITY, and keeps them through every rewrite of
// the draft, so the copy deleted after sending is the draft's and no other message.
TEST_P(OutboxContract, TheServerCopyIsIdentifiedByFolderUidValidityAndUid) {
  Draft d = Draft::make("A");
  d.id = "D1";
  save(o(), d);
  const ServerDraftCopy first{"A", 12, "A/Drafts", 41};
  auto recorded = o().set_server_draft_uid(first, "D1");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, (RecordedDraftCopy{true, std::nullopt}));
  const ServerDraftCopy second{"A", 13, "A/Drafts", 41};
  EXPECT_EQ(*o().set_server_draft_uid(second, "D1"), (RecordedDraftCopy{true, first}));
  EXPECT_TRUE(first.identified());

  d.subject = "Edited";
  d.state = DraftState::queued;
  d.sendAt = at_s(base_s);
  save(o(), d);  // the command's save carries no copy; the stored one stays
  ASSERT_EQ(ids(o().claim_due_drafts(at_s(base_s), 3)), std::vector<std::string>{"D1"});
  auto copy = o().delete_draft("D1");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, second);
  EXPECT_FALSE(*o().load_draft("D1"));
  EXPECT_EQ(*o().delete_draft("D1"), std::nullopt);
  EXPECT_EQ(*o().delete_sent_draft("D1"), (DeletedDraft{true, std::nullopt}));
}

// Two uploads of one draft can finish in either order; the copy with the higher UID in the
// same folder was appended later and holds the later save, so an older one never replaces it.
TEST_P(OutboxContract, AnOlderServerCopyNeverReplacesALaterOneOfTheSameFolder) {
  Draft d = Draft::make("A");
  d.id = "D1";
  save(o(), d);
  const ServerDraftCopy later{"A", 13, "A/Drafts", 41};
  EXPECT_EQ(*o().set_server_draft_uid(later, "D1"), (RecordedDraftCopy{true, std::nullopt}));
  EXPECT_EQ(*o().set_server_draft_uid({"A", 12, "A/Drafts", 41}, "D1"), (RecordedDraftCopy{false, std::nullopt}));
  EXPECT_EQ(*o().set_server_draft_uid(later, "D1"), (RecordedDraftCopy{true, later}));  // the same copy again
  // After a UIDVALIDITY change the numbers start anew: a lower UID is the newer copy.
  const ServerDraftCopy renumbered{"A", 5, "A/Drafts", 42};
  EXPECT_EQ(*o().set_server_draft_uid(renumbered, "D1"), (RecordedDraftCopy{true, later}));
  auto copy = o().delete_draft("D1");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, renumbered);
}

TEST_P(OutboxContract, ServerCopiesAreRecordedOnlyForADraftBeingEditedAndOnlyInTheAccountsOwnFolder) {
  Draft d = queued("Q", base_s + 999);
  save(o(), d);
  EXPECT_EQ(*o().set_server_draft_uid({"A", 12, "A/Drafts", 41}, "Q"), (RecordedDraftCopy{false, std::nullopt}));
  EXPECT_EQ(*o().set_server_draft_uid({"A", 12, "A/Drafts", 41}, "MISSING"), (RecordedDraftCopy{false, std::nullopt}));
  EXPECT_EQ((*o().load_draft("Q"))->serverDraftUid, std::nullopt);

  Draft e = Draft::make("A");
  e.id = "E";
  save(o(), e);
  struct Case {
    ServerDraftCopy copy;
    std::string error;
  };
  const Case cases[] = {
      {{"A", 12, "B/Drafts", 41}, "The folder B/Drafts is not a folder of the account A."},
      {{"B", 12, "A/Nowhere", 41}, "The folder A/Nowhere is not a folder of the account B."},
      {{"A", 12, "A/Drafts", 0}, "The server copy of the draft E has no valid UID and UIDVALIDITY."},
      {{"A", 0, "A/Drafts", 41}, "The server copy of the draft E has no valid UID and UIDVALIDITY."},
  };
  for (const auto& c : cases) {
    auto r = o().set_server_draft_uid(c.copy, "E");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ((*o().load_draft("E"))->serverDraftUid, std::nullopt) << c.error;
  }
  // Another account's own Drafts folder is fine: a draft moved to another account keeps its old copy.
  EXPECT_TRUE(o().set_server_draft_uid({"B", 5, "B/Drafts", 9}, "E")->stored);
}

TEST_P(OutboxContract, OwnServerDraftsAreFoundByTheLowerCasedDraftIdInTheirMessageId) {
  FolderSyncStore& s = h().sync();
  const Folder drafts = **s.folder("A/Drafts");
  std::vector<mime::MessageHeader> copies;
  for (std::uint32_t uid : {3, 4, 5}) {
    mime::MessageHeader m;
    m.uid = uid;
    m.date = at_s(base_s + uid);
    copies.push_back(m);
  }
  ASSERT_TRUE(s.save_fetched_headers(drafts, copies));
  h().set_message_id("A/Drafts#3", "<ab12-c.1@example.com>");
  h().set_message_id("A/Drafts#4", "<AB12-C.2@example.com>");
  h().set_message_id("A/Drafts#5", "<ab12-c.3@example.com>");
  auto found = o().own_server_drafts("AB12-C");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<ServerDraftCopy>{{"A", 3, "A/Drafts", 41}, {"A", 5, "A/Drafts", 41}}));
}

TEST_P(OutboxContract, TheSentCopyIsFiledUnderPlaceholdersUntilTheServersCopyArrives) {
  mime::MessageHeader sent;
  sent.message_id = "<d1.x@example.com>";
  sent.subject = "Plans";
  sent.from = {"Me", "me@example.com"};
  sent.date = at_s(base_s);
  mime::ParsedBody body;
  body.text = "See you there.";
  body.text_expected = true;
  ASSERT_TRUE(o().record_sent_copy("A", sent, body));
  mime::MessageHeader second = sent;
  second.message_id = "<d2.x@example.com>";
  ASSERT_TRUE(o().record_sent_copy("A", second, body));
  EXPECT_EQ(h().message_ids("A/Sent"), (std::vector<std::string>{"A/Sent#-1", "A/Sent#-2"}));
  EXPECT_EQ(h().message("A/Sent#-1")->bodyText, "See you there.");
  ASSERT_TRUE(o().record_sent_copy("B", sent, body));  // no Sent folder: nothing filed, no error
  EXPECT_TRUE(h().message_ids("B/Sent").empty());

  // The server's own copy replaces the placeholder.
  mime::MessageHeader fetched = sent;
  fetched.uid = 90;
  ASSERT_TRUE(h().sync().save_fetched_headers(**h().sync().folder("A/Sent"), std::vector{fetched}));
  EXPECT_EQ(h().message_ids("A/Sent"), (std::vector<std::string>{"A/Sent#-2", "A/Sent#90"}));
}

TEST_P(OutboxContract, TheAnsweredMarkGoesToTheNewestMessageOutsideSentAndDrafts) {
  FolderSyncStore& s = h().sync();
  mime::MessageHeader question;
  question.uid = 1;
  question.message_id = "<q@example.com>";
  question.date = at_s(base_s);
  question.from = {"Bob", "bob@example.com"};
  question.subject = "Question";
  mime::MessageHeader follow_up = question;
  follow_up.uid = 2;
  follow_up.message_id = "<q2@example.com>";
  follow_up.in_reply_to = "<q@example.com>";
  follow_up.date = at_s(base_s + 60);
  mime::MessageHeader own_reply = follow_up;
  own_reply.uid = 7;
  own_reply.message_id = "<r@example.com>";
  own_reply.in_reply_to = "<q2@example.com>";
  own_reply.date = at_s(base_s + 120);
  ASSERT_TRUE(s.save_fetched_headers(**s.folder("A/INBOX"), std::vector{question, follow_up}));
  ASSERT_TRUE(s.save_fetched_headers(**s.folder("A/Sent"), std::vector{own_reply}));
  const std::string thread = h().message("A/INBOX#1")->threadID;
  ASSERT_EQ(h().message("A/Sent#7")->threadID, thread);
  ASSERT_TRUE(o().mark_replied(thread));
  EXPECT_TRUE(h().message("A/INBOX#2")->isAnswered);
  EXPECT_FALSE(h().message("A/INBOX#1")->isAnswered);
  EXPECT_FALSE(h().message("A/Sent#7")->isAnswered);
  EXPECT_TRUE(o().mark_replied("A:<nothing@example.com>"));
}

TEST_P(OutboxContract, AReminderForTheSameMessageIdReplacesAFiredOne) {
  ASSERT_TRUE(o().add_reply_reminder("<s@example.com>", "A", "Plans", at_s(base_s), at_s(base_s + 3600)));
  h().fire_reminder("<s@example.com>");
  ASSERT_TRUE(h().reminder("<s@example.com>")->fired);
  ASSERT_TRUE(o().add_reply_reminder("<s@example.com>", "A", "Plans again", at_s(base_s), at_s(base_s + 7200)));
  const auto r = h().reminder("<s@example.com>");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->fired);
  EXPECT_EQ(r->subject, "Plans again");
  EXPECT_EQ(r->dueAt, (base_s + 7200) * 1000);
  // An account that isn't stored: refused, nothing written.
  EXPECT_FALSE(o().add_reply_reminder("<t@example.com>", "Z", "x", at_s(base_s), at_s(base_s)));
  EXPECT_FALSE(h().reminder("<t@example.com>"));
}

TEST_P(OutboxContract, AnAccountWithoutIdentitiesGetsItsDefaultOne) {
  auto identities = o().sending_identity("A");
  ASSERT_TRUE(identities) << identities.error();
  ASSERT_EQ(identities->size(), 1u);
  EXPECT_EQ((*identities)[0].address, "me@example.com");
  EXPECT_TRUE((*identities)[0].isDefault);
  EXPECT_EQ((*o().sending_identity("A"))[0].id, (*identities)[0].id);  // created once
}

}  // namespace
}  // namespace qm::store::contract
