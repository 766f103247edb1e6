// compose.send, compose.undoSend, compose.discard, outbox.list, outbox.retry and
// compose.attach through the dispatcher, on a store in memory with no worker running.
#include <algorithm>
#include <cstring>
#include <functional>

#include "api/compose/compose_attach.hpp"
#include "api/compose/compose_outbox.hpp"
#include "api/compose/compose_test_rig.hpp"
#include "core/codec.hpp"
#include "store/sync/store_outbox.hpp"

namespace qm::api::compose {
namespace {

using testing::ComposeRig;
using testing::Json;

// The same moment in two forms: 1,800,000,000 seconds and 250,000,000 nanoseconds are
// 1,800,000,000,250 milliseconds. The part below a second shows whether milliseconds survive the
// conversions.
constexpr core::Instant now_at{1'800'000'000, 250'000'000};
constexpr std::int64_t now_ms = 1'800'000'000'250;

// Adds a fixed clock and short forms of compose.send to the rig, so that expected send times can
// be written as exact numbers.
class ComposeOutbox : public ComposeRig {
 protected:
  void SetUp() override {
    // The rig has to be set up before its clock can be set.
    ComposeRig::SetUp();
    set_now(now_at);
  }
  // Sends the draft as its window would show it; the entries of extra become further arguments,
  // such as sendAtMs or archiveThread, and replace an argument of the same name.
  Json send(std::string_view id, Json extra = Json::object()) {
    Json args = {{"draft", window(id)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ok("compose.send", args);
  }
  // Takes the window's draft itself rather than an id, so a test can alter fields before sending.
  // The result is the error text.
  std::string send_fails(const Json& window_draft, Json extra = Json::object()) {
    Json args = {{"draft", window_draft}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return fails("compose.send", args);
  }
  void undo_seconds(std::uint32_t seconds) {
    // The preferences are shared state of the core, so they are changed under their mutex. The
    // value is stored as given, which lets a test set one outside the permitted range.
    std::lock_guard lock(core->compose.mu);
    core->compose.record.undoSendSeconds = seconds;
  }
};

// Each row gives the preference, the wanted time, the expected time and the scheduled flag. A
// preference of 0 is raised to 5 seconds and 120 is lowered to 30. In the rows with an unusable
// time, scheduled stays true although the delay decides: with a preference of 2 and a time 1 ms in
// the past, the message goes at now plus 5,000 ms.
TEST_F(ComposeOutbox, TheSendTimeIsTheScheduledTimeOrTheUndoDelayHeldTo5To30Seconds) {
  struct Case {
    std::uint32_t undo;
    std::optional<std::int64_t> send_at_ms;
    std::int64_t expected;
    bool scheduled;
  } cases[] = {
      {0, std::nullopt, now_ms + 5'000, false},
      {120, std::nullopt, now_ms + 30'000, false},
      {10, std::nullopt, now_ms + 10'000, false},
      {2, now_ms - 1, now_ms + 5'000, true},           // a time in the past gets the delay
      {10, now_ms, now_ms + 10'000, true},             // not later than now
      {10, now_ms + 86'400'000, now_ms + 86'400'000, true},
      {10, 253'402'207'200'001, now_ms + 10'000, true},  // beyond the date range
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, because a draft that was queued once would be refused the second
    // time.
    const std::string id = "D" + std::to_string(n++);
    draft(id);
    undo_seconds(c.undo);
    Json extra = Json::object();
    if (c.send_at_ms) extra["sendAtMs"] = *c.send_at_ms;
    const Json r = send(id, extra);
    EXPECT_EQ(r["sendAtMs"], c.expected) << id;
    EXPECT_EQ(r["scheduled"], c.scheduled) << id;
    EXPECT_EQ(r["archive"], nullptr);
    // The reply and the stored draft must agree on the time; the sender goes by the stored one.
    const auto d = stored(id);
    EXPECT_EQ(d->state, core::DraftState::queued);
    EXPECT_EQ(d->sendAt->to_ms(), c.expected);
    // The list holds exactly one event in each round, which also shows that event_kinds empties
    // what it returns.
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"outboxChanged"});
  }
}

// Goes through the refusals in the order of the checks: recipients, addresses, then the state. The
// edited subject serves as a marker, since it would appear in the store if a refused send had
// written anything.
TEST_F(ComposeOutbox, RefusedSendsStoreNothing) {
  draft("D");
  Json w = window("D");
  w["subject"] = "Edited";
  w["to"] = Json::array();
  EXPECT_EQ(send_fails(w), "Add at least one recipient.");
  w["to"] = Json::array({{{"name", "A"}, {"address", "a@example.com"}}});
  // One good and one bad address in Cc, and another bad one in Bcc, show that good ones are left
  // out of the message and that the lists are read in order.
  w["cc"] = Json::array({{{"name", "C"}, {"address", "c@example.com"}}, {{"name", "Bad"}, {"address", "no-at-sign"}}});
  w["bcc"] = Json::array({{{"name", ""}, {"address", "x@y"}}});
  EXPECT_EQ(send_fails(w), "Check these addresses: no-at-sign, x@y");
  // Still the subject the draft was created with, so the window's "Edited" was not saved.
  EXPECT_EQ(stored("D")->subject, "Hi");
  EXPECT_EQ(stored("D")->state, core::DraftState::editing);
  EXPECT_TRUE(event_kinds().empty());

  // A draft with no stored row is not "already in the Outbox": nothing would ever send it.
  w = window("D");
  w["id"] = "never-stored";
  EXPECT_EQ(send_fails(w), "This draft isn't here any more. It may have been sent or discarded on another device.");
  draft("Q", core::DraftState::queued);
  EXPECT_EQ(send_fails(window("Q")), "This message is already in the Outbox.");
  w = window("Q");
  w["to"] = Json::array();
  EXPECT_EQ(send_fails(w), "Add at least one recipient.") << "recipients are tested before the state";
}

// The reply belongs to thread T1, so its one message is archived and named in the answer. The
// second draft has no thread: the same flag does nothing there, and the send still succeeds.
TEST_F(ComposeOutbox, ArchivingAfterSendNeedsAConversation) {
  put({.id = "a/INBOX#1", .thread = "T1"});
  core::Draft reply = draft("R");
  reply.replyThreadId = "T1";
  ASSERT_TRUE(store::save_draft(db(), reply));
  const Json r = send("R", {{"archiveThread", true}});
  ASSERT_TRUE(r["archive"].is_object()) << r;
  EXPECT_EQ(r["archive"]["rowIds"], Json::array({"a/INBOX#1"}));
  draft("N");
  EXPECT_EQ(send("N", {{"archiveThread", true}})["archive"], nullptr);
}

// Covers the five states one by one. In the refused ones the answer is null, the state stays and
// no event is sent, so a window can tell a lost race from an undo that worked.
TEST_F(ComposeOutbox, UndoTakesBackQueuedAndFailedDraftsOnly) {
  struct Case {
    core::DraftState state;
    bool taken_back;
  } cases[] = {{core::DraftState::queued, true}, {core::DraftState::failed, true}, {core::DraftState::sending, false},
               {core::DraftState::sent, false}, {core::DraftState::editing, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "U" + std::to_string(n++);
    core::Draft d = draft(id, c.state);
    // An error and an attempt count are stored beforehand, so the test can see that undo keeps
    // them; retry, by contrast, clears both.
    d.lastError = "Refused";
    d.sendAttempts = 2;
    ASSERT_TRUE(store::save_draft(db(), d));
    (void)event_kinds();
    const Json r = ok("compose.undoSend", {{"id", id}});
    if (c.taken_back) {
      EXPECT_EQ(r["state"], "editing") << id;
      EXPECT_EQ(r["sendAtMs"], nullptr);
      EXPECT_EQ(r["lastError"], "Refused");
      EXPECT_EQ(stored(id)->sendAttempts, 2u);
      EXPECT_EQ(event_kinds(), std::vector<std::string>{"outboxChanged"});
    } else {
      EXPECT_EQ(r, Json()) << id;
      EXPECT_EQ(stored(id)->state, c.state);
      EXPECT_TRUE(event_kinds().empty());
    }
  }
  // An unknown id is answered like a draft that can't be taken back: null, not an error.
  EXPECT_EQ(ok("compose.undoSend", {{"id", "nothing"}}), Json());
}

// The draft's copy on the server is removed only where it was recorded (folder and
// UIDVALIDITY beside the UID); a draft that loses that place on its way through the Outbox
// leaves its copy in Drafts once it is sent or discarded.
TEST_F(ComposeOutbox, TheServerCopysPlaceOutlivesSendUndoSaveAndRetry) {
  draft("D");
  store::StoreOutbox outbox(core->opened->store);
  const store::ServerDraftCopy copy{"a", 7, "a/Drafts", 41};
  // Records the copy straight in the store, as no upload runs here. The steps below must then
  // leave it untouched.
  ASSERT_TRUE(outbox.set_server_draft_uid(copy, "D")->stored);
  // Reads the recorded place afresh on each call. A failed read becomes an empty value, which
  // differs from copy and so fails the comparison.
  auto place = [&] {
    auto c = db().read([](store::Connection& c) { return store::draft_server_copy(c, "D"); });
    return c ? *c : std::nullopt;
  };
  // The steps depend on their order: each starts from the state the one before it left, and the
  // name says which one lost the place.
  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"queued", [&] { send("D"); }},
      {"taken back", [&] { EXPECT_EQ(ok("compose.undoSend", {{"id", "D"}})["state"], "editing"); }},
      {"saved from the window", [&] { EXPECT_EQ(ok("compose.save", {{"draft", window("D")}, {"mirror", false}}), Json()); }},
      {"queued again", [&] { send("D"); }},
      {"sent at once", [&] { EXPECT_EQ(ok("outbox.retry", {{"id", "D"}}), Json()); }},
      {"failed, then taken back",
       [&] {
         // Only the sender marks a draft as failed and none is running, so the state is written
         // directly.
         core::Draft d = *stored("D");
         d.state = core::DraftState::failed;
         ASSERT_TRUE(store::save_draft(db(), d));
         EXPECT_EQ(ok("compose.undoSend", {{"id", "D"}})["state"], "editing");
       }},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(place(), copy) << step.name;
  }
  // Discarding names the recorded copy, with its place, for removal.
  EXPECT_EQ(outbox.delete_sent_draft("D")->copy, copy);
}

// A draft in editing and an id that was never stored both succeed with an event each. A draft
// being sent is refused and its row stays.
TEST_F(ComposeOutbox, DiscardDeletesAnythingButADraftBeingSent) {
  draft("E");
  EXPECT_EQ(ok("compose.discard", {{"id", "E"}}), Json());
  EXPECT_FALSE(stored("E"));
  EXPECT_EQ(ok("compose.discard", {{"id", "never"}}), Json());
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"outboxChanged", "outboxChanged"}));
  draft("S", core::DraftState::sending);
  EXPECT_EQ(fails("compose.discard", {{"id", "S"}}), "This message is being sent. If it doesn't go, you can delete it then.");
  EXPECT_TRUE(stored("S"));
  // Retry accepts the same draft without an error but changes nothing, so a message on its way
  // isn't queued a second time.
  EXPECT_EQ(ok("outbox.retry", {{"id", "S"}}), Json());
  EXPECT_EQ(stored("S")->state, core::DraftState::sending);
}

TEST_F(ComposeOutbox, ListShowsTheOutboxWithPreviewsOf140Characters) {
  // 141 bytes for 140 characters, so a limit counted in bytes would cut inside the last letter. L1
  // sits exactly on the limit and gets no ellipsis; L2 is one character over, loses its "b" and
  // gets one.
  const std::string text140 = std::string(139, 'a') + "\u00e9";  // 140 characters, the last two bytes long
  struct Case {
    std::string id, body, preview;
  } cases[] = {
      {"L1", "<p>" + text140 + "</p>", text140},
      {"L2", "<p>" + text140 + "b</p>", text140 + "\u2026"},
      {"L3", "<p>one\n  two</p><div>three</div>", "one two three"},
  };
  // Each draft is due one second after the one before, matching the order in which the list is
  // compared below.
  std::int64_t at = 1'900'000'000;
  for (const auto& c : cases) {
    core::Draft d = draft(c.id, core::DraftState::queued);
    d.body = c.body;
    d.cc = {{"C", "c@example.com"}};
    d.sendAt = core::Instant{at++, 0};
    ASSERT_TRUE(store::save_draft(db(), d));
  }
  // Stored but still in editing; the expected size of three shows that it is left out.
  draft("editing-not-listed");
  const Json list = ok("outbox.list");
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["draftId"], cases[i].id);
    EXPECT_EQ(list[i]["preview"], cases[i].preview) << cases[i].id;
    // One recipient comes from the draft the rig makes and one from the Cc set above, so Cc is
    // shown as well.
    EXPECT_EQ(list[i]["to"].size(), 2u);
  }
}

// One message waits for tomorrow and one has failed three times; both must end up due at the
// test's clock, with no error and no attempts.
TEST_F(ComposeOutbox, RetryQueuesFailedAndWaitingMessagesToGoNow) {
  core::Draft tomorrow = draft("T", core::DraftState::queued);
  tomorrow.sendAt = core::Instant{now_at.seconds + 86'400, 0};
  ASSERT_TRUE(store::save_draft(db(), tomorrow));
  core::Draft failed = draft("F", core::DraftState::failed);
  failed.lastError = "No";
  failed.sendAttempts = 3;
  ASSERT_TRUE(store::save_draft(db(), failed));
  draft("E");
  (void)event_kinds();
  for (const char* id : {"T", "F"}) {
    EXPECT_EQ(ok("outbox.retry", {{"id", id}}), Json());
    const auto d = stored(id);
    EXPECT_EQ(d->state, core::DraftState::queued);
    EXPECT_EQ(d->sendAt, now_at);
    EXPECT_EQ(d->lastError, std::nullopt);
    EXPECT_EQ(d->sendAttempts, 0u);
  }
  // One event for each of the two retries.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"outboxChanged", "outboxChanged"}));
  // A draft still in editing was never in the queue: the call succeeds, but it must not be queued
  // by accident and no event is sent.
  EXPECT_EQ(ok("outbox.retry", {{"id", "E"}}), Json());
  EXPECT_EQ(stored("E")->state, core::DraftState::editing);
  EXPECT_TRUE(event_kinds().empty());
  EXPECT_EQ(fails("outbox.retry", {{"id", "gone"}}), "This message isn't in the Outbox any more.");
}

// Each byte string has one accepted spelling. "hi" is 16 bits, so the third character carries two
// spare bits, which must be zero: "k" is 36 (100100) and passes, "l" is 37 (100101) and is
// refused. "h" alone leaves four spare bits, so "aA==" passes and "aB==" doesn't.
TEST(StrictBase64, OnlyTheCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", std::nullopt},          // padding missing
      {"aGk==", std::nullopt},
      {"aG\nk=", std::nullopt},       // a line break
      {"aG k=", std::nullopt},
      {"aGl=", std::nullopt},         // low bits of the last character not zero
      {"aA==", "h"},
      {"aB==", std::nullopt},
      {"a===", std::nullopt},
      {"=aGk", std::nullopt},
      {"aGk-", std::nullopt},         // the URL alphabet
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_base64_strict(c.text);
    // An absent value in the table means refusal, which is different from the empty text: that one
    // decodes to no bytes.
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded) << c.text;
    // Built with an explicit size, since decoded bytes need not be text or end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size()), *c.bytes) << c.text;
  }
}

// Bytes 0, 1, ... n-1 (mod 251, so no run lines up with the groups of three).
std::string counting_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The reader has to keep its place inside a group between calls. With 7 bytes in pieces of 5, the
// first read ends two bytes into the second group of three, and the next must go on with that
// group's last byte.
TEST(StrictBase64, ReadPieceByPieceGivesTheWholeDecoding) {
  // Lengths around the groups of three, pieces splitting groups in every way.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 100u}) {
    const std::string bytes = counting_bytes(length);
    const std::string text = core::base64_encode(bytes);
    // The size is known from the text alone, before anything is decoded, so a caller can make room
    // first.
    ASSERT_EQ(base64_decoded_size_strict(text), length) << text;
    for (std::size_t piece : {1u, 2u, 4u, 5u, 64u}) {
      Base64Reader reader(text);
      std::string got;
      // The last piece is shortened to what is left, so the reader is never asked for more than
      // the text holds. For length 0 the loop doesn't run and both strings are empty.
      for (std::size_t at = 0; at < length; at += piece) {
        std::vector<std::byte> part(std::min(piece, length - at));
        reader.read(part);
        got.append(reinterpret_cast<const char*>(part.data()), part.size());
      }
      EXPECT_EQ(got, bytes) << "length " << length << ", pieces of " << piece;
    }
  }
}

TEST_F(ComposeOutbox, AFileLargerThanOneWritePieceIsStoredByteForByte) {
  draft("D");
  // Past the 1 MiB pieces of the write, ending inside a group of three.
  for (std::size_t length : {std::size_t{1} << 20, (std::size_t{3} << 20) + 2}) {
    const std::string bytes = counting_bytes(length);
    const Json added = ok("compose.attach", {{"draftId", "D"}, {"filename", "big.bin"}, {"mimeType", "application/x"},
                                             {"dataBase64", core::base64_encode(bytes)}});
    EXPECT_EQ(added["size"], length);
    const auto d = stored("D");
    ASSERT_TRUE(d);
    // Looked up by id because the second round finds the first round's file still on the draft.
    const auto found = std::ranges::find(d->attachments, added["id"].get<std::string>(), &core::DraftAttachment::id);
    ASSERT_NE(found, d->attachments.end());
    EXPECT_EQ(found->size, length);
    // Must stop the test when the sizes differ, as memcmp below reads length bytes from both
    // sides.
    ASSERT_EQ(found->data.size(), length);
    EXPECT_TRUE(std::memcmp(found->data.data(), bytes.data(), length) == 0) << length;
  }
}

// Follows the defaults, the ids and the refusals of one attach call after another. A blank name
// and an empty type are replaced, and the size is that of the decoded bytes, 2 for "aGk=".
TEST_F(ComposeOutbox, AttachAddsFilesToEditingDraftsInCallOrder) {
  draft("D");
  const Json first = ok("compose.attach", {{"draftId", "D"}, {"filename", "   "}, {"mimeType", ""}, {"dataBase64", "aGk="}});
  EXPECT_EQ(first["filename"], "Attachment");
  EXPECT_EQ(first["mimeType"], "application/octet-stream");
  EXPECT_EQ(first["size"], 2);
  EXPECT_EQ(first["contentId"], nullptr);
  // An empty file is accepted. Being inline, it gets a content id, which the ordinary attachment
  // above doesn't have.
  const Json picture = ok("compose.attach", {{"draftId", "D"}, {"filename", "p.png"}, {"mimeType", "image/png"},
                                             {"dataBase64", ""}, {"inline", true}});
  const std::string cid = picture["contentId"];
  const std::string id = picture["id"];
  EXPECT_TRUE(cid.ends_with("@quillmarch")) << cid;
  // 36 characters of id and the 11 of "@quillmarch".
  EXPECT_EQ(cid.size(), 36u + 11u);
  EXPECT_EQ(cid.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  // The content id must be a value of its own. The attachment id is put in lower case first, as
  // otherwise the difference in case alone would satisfy the test.
  EXPECT_NE(core::to_lower(id), cid.substr(0, 36));
  const auto d = stored("D");
  ASSERT_EQ(d->attachments.size(), 2u);
  EXPECT_EQ(d->attachments[0].id, first["id"]);
  EXPECT_EQ(d->attachments[1].id, id);

  // The text lacks its padding, so the strict decoder refuses it and the user sees a plain
  // message.
  EXPECT_EQ(fails("compose.attach", {{"draftId", "D"}, {"filename", "x"}, {"mimeType", "x"}, {"dataBase64", "aGk"}}),
            "This file couldn't be read.");
  EXPECT_EQ(fails("compose.attach", {{"draftId", "gone"}, {"filename", "x"}, {"mimeType", "x"}, {"dataBase64", "aGk="}}),
            "This draft isn't here any more.");
  draft("Q", core::DraftState::queued);
  EXPECT_EQ(fails("compose.attach", {{"draftId", "Q"}, {"filename", "x"}, {"mimeType", "x"}, {"dataBase64", "aGk="}}),
            "This message is already on its way, so the file wasn't added.");
  // Still two files on the first draft and none on the queued one: the three refused calls stored
  // nothing.
  EXPECT_EQ(stored("D")->attachments.size(), 2u);
  EXPECT_TRUE(stored("Q")->attachments.empty());
}

// A file name is stored as the message will carry it: a line break or a tab is a blank,
// other control characters and direction overrides are left out, and a name left with nothing
// to show is "Attachment".
TEST_F(ComposeOutbox, AttachedFileNamesKeepNoControlOrOverride) {
  draft("D");
  struct Case {
    std::string given, stored;
  };
  // The second name holds a zero byte, so its length, 14, is given explicitly; a plain literal
  // would end there. Literals are split where a letter follows a hex escape that would otherwise
  // take it in as another digit. The last name must come through unchanged, which shows that
  // letters beyond ASCII are kept.
  const std::vector<Case> cases{
      {"f\r\nX-F: 1.txt", "f X-F: 1.txt"},
      {std::string("a\x00" "b\x07\x1b\x7f" "c\xc2\x85" "d.txt", 14), "abc d.txt"},
      {"invoice\xe2\x80\xae" "fdp.exe", "invoicefdp.exe"},
      {"\xe2\x81\xa6\x07\t\r\n", "Attachment"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xe2\x80\x8f.pdf", "Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xe2\x80\x8f.pdf"},
  };
  for (const auto& c : cases) {
    const Json added = ok("compose.attach", {{"draftId", "D"}, {"filename", c.given}, {"mimeType", "text/plain"},
                                             {"dataBase64", "aGk="}});
    EXPECT_EQ(added["filename"], c.stored) << c.stored;
    const auto d = stored("D");
    ASSERT_TRUE(d);
    ASSERT_FALSE(d->attachments.empty());
    // New files go to the end of the list, so the last one belongs to this case. The reply and the
    // stored draft must show the same name.
    EXPECT_EQ(d->attachments.back().filename, c.stored);
  }
}

// A type is stored bare, as the message's header will carry it: parameters given with it are
// dropped (they would stand beside the file name the writer adds), and a type that isn't
// "type/subtype" is a file of unknown type. A picture inside the body is PNG, JPEG, GIF or WebP,
// as in the composer; anything else is refused, and nothing is stored.
TEST_F(ComposeOutbox, AttachedTypesAreBareAndInlinePicturesShowable) {
  draft("D");
  struct Case {
    std::string given;
    bool inline_picture;
    std::string stored;  // empty: refused
  };
  // The same kind of bad type ends differently by use: as an ordinary file it becomes
  // application/octet-stream, inside the body it is refused. Long subtypes are tried on both sides
  // of the limit: 127 characters are kept, 1,200 are not.
  const std::vector<Case> cases{
      {"image/png; name=\"evil.exe\"", true, "image/png"},
      {" IMAGE/JPEG ", true, "image/jpeg"},
      {"image/gif;charset=x", true, "image/gif"},
      {"image/webp", true, "image/webp"},
      {"image/svg+xml", true, ""},
      {"text/html", true, ""},
      {"image/png/x", true, ""},
      {"", true, ""},
      {"application/pdf; name=\"evil.exe\"", false, "application/pdf"},
      {"Text/Plain; charset=UTF-8", false, "text/plain"},
      {"text/calendar; method=REQUEST", false, "text/calendar"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", false,
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"text/plain\r\nX-Injected: 1", false, "application/octet-stream"},
      {"image/p ng", false, "application/octet-stream"},
      {"image/png\xe2\x80\xae", false, "application/octet-stream"},
      {"pdf", false, "application/octet-stream"},
      {"/", false, "application/octet-stream"},
      {"application/" + std::string(127, 'x'), false, "application/" + std::string(127, 'x')},
      {"application/" + std::string(1200, 'x'), false, "application/octet-stream"},
  };
  // The number of files accepted so far. A refused case leaves it alone, so the comparison there
  // shows that nothing was added.
  std::size_t count = 0;
  for (const auto& c : cases) {
    const Json args{{"draftId", "D"}, {"filename", "f"}, {"mimeType", c.given}, {"dataBase64", "aGk="}, {"inline", c.inline_picture}};
    if (c.stored.empty()) {
      EXPECT_EQ(fails("compose.attach", args), "Only PNG, JPEG, GIF and WebP pictures can go inside a message.") << c.given;
      EXPECT_EQ(stored("D")->attachments.size(), count) << c.given;
      continue;
    }
    const Json added = ok("compose.attach", args);
    EXPECT_EQ(added["mimeType"], c.stored) << c.given;
    const auto d = stored("D");
    // Counts the accepted file and checks that exactly one was added, which makes back() below the
    // file of this case.
    ASSERT_EQ(d->attachments.size(), ++count) << c.given;
    EXPECT_EQ(d->attachments.back().mimeType, c.stored) << c.given;
  }
}

}  // namespace
}  // namespace qm::api::compose
