// compose.start, compose.open and compose.save through the dispatcher: the account and
// identity a draft takes, mailto links, shared items, and saves that only an editing draft
// takes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/compose/compose_common.hpp"
#include "api/compose/compose_drafts.hpp"
#include "api/compose/compose_test_rig.hpp"
#include "runtime/test_support.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api::compose {
namespace {

using testing::ComposeRig;
using testing::Json;
using testing::Row;

class ComposeDrafts : public ComposeRig {};

// Taking opened away leaves a core whose back end hasn't started. The arguments are complete for
// each command, so that the refusal comes from the missing back end and not from reading them.
TEST_F(ComposeDrafts, EveryCommandWaitsForTheStartedBackEnd) {
  core->opened.reset();
  const std::pair<const char*, Json> calls[] = {
      {"compose.start", {{"kind", "new"}}},
      {"compose.open", {{"id", "D"}}},
      {"compose.save", {{"draft", Json::parse(R"({"id":"D","accountId":"a","identityId":null,"to":[],"cc":[],"bcc":[],
        "subject":"","body":"","quotedHtml":null,"attachments":[],"replyThreadId":null,"state":"editing",
        "sendAtMs":null,"remindIfNoReplyByMs":null,"lastError":null,"isPlainText":false,"initialField":"to"})")},
                        {"mirror", false}}},
      {"compose.send", {{"draft", Json::parse(R"({"id":"D","accountId":"a","identityId":null,"to":[],"cc":[],"bcc":[],
        "subject":"","body":"","quotedHtml":null,"attachments":[],"replyThreadId":null,"state":"editing",
        "sendAtMs":null,"remindIfNoReplyByMs":null,"lastError":null,"isPlainText":false,"initialField":"to"})")}}},
      {"compose.undoSend", {{"id", "D"}}},
      {"compose.discard", {{"id", "D"}}},
      {"outbox.list", nullptr},
      {"outbox.retry", {{"id", "D"}}},
      {"compose.attach", {{"draftId", "D"}, {"filename", "a"}, {"mimeType", "text/plain"}, {"dataBase64", ""}}},
      {"identities.list", nullptr},
      {"templates.list", nullptr},
      {"contacts.search", {{"text", "a"}}},
      {"reminders.remindAgain", {{"threadId", "T1"}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), "This part of Quillmarch isn't ready yet.") << name;
}

TEST_F(ComposeDrafts, TheDraftBelongsToTheConversationsAccountElseTheGivenElseTheFirst) {
  put({.id = "b/INBOX#1", .folder = "b/INBOX", .thread = "TB", .to = R"([{"name":"O","address":"other@example.org"}])"});
  // The first case names account a, but its conversation lies in b, which wins. The second asks
  // for a conversation that doesn't exist, so the reply has no recipient and the window starts in
  // "to". The third has no conversation, so the given account counts.
  struct Case {
    Json args;
    std::string account;
    std::string initial_field;
  } cases[] = {
      {{{"kind", "reply"}, {"threadId", "TB"}, {"accountId", "a"}}, "b", "body"},
      {{{"kind", "reply"}, {"threadId", "nothing"}}, "a", "to"},  // a new message of the first account
      {{{"kind", "new"}, {"accountId", "b"}}, "b", "to"},
  };
  for (const auto& c : cases) {
    const Json d = ok("compose.start", c.args);
    EXPECT_EQ(d["accountId"], c.account) << c.args;
    EXPECT_EQ(d["state"], "editing");
    EXPECT_EQ(d["initialField"], c.initial_field) << c.args;
    // Reading the draft again by its id must give exactly what compose.start answered.
    EXPECT_EQ(window(d["id"].get<std::string>()), d) << "stored as answered";
  }
  // plan_start doesn't look the given id up among the accounts, so an unknown account is reported
  // as one without a sending address.
  EXPECT_EQ(fails("compose.start", {{"kind", "new"}, {"accountId", "nobody"}}),
            "No sending address is set up for this account.");
  // Comes last, since the starts above need the accounts. Without any there is no first one to
  // fall back on.
  ASSERT_TRUE(db().write([](store::Connection& c) { return store::testing::run_sql(c, "DELETE FROM account"); }));
  EXPECT_EQ(fails("compose.start", {{"kind", "new"}}), "Add an account to write a message.");
}

TEST_F(ComposeDrafts, WithoutADefaultIdentityTheFirstIsUsed) {
  auto ids = store::account_identities(db(), "a");
  ASSERT_TRUE(ids && ids->size() == 1);
  store::Identity only = (*ids)[0];
  // Account a has just this identity. With its mark cleared, the search for a default finds
  // nothing and the front of the list has to serve.
  only.isDefault = false;
  ASSERT_TRUE(store::save_identity(db(), only));
  EXPECT_EQ(ok("compose.start", {{"kind", "new"}})["identityId"], only.id);
}

TEST_F(ComposeDrafts, MailtoLinks) {
  put({.id = "a/INBOX#1", .message_id = "<m1@example.com>"});
  // A recipient without a name of its own gets its address as the name. In the last case the line
  // break spoils the address, so no recipient is left; in the subject it becomes one blank and the
  // rest stays plain subject text, so bcc remains empty.
  struct Case {
    std::string name;
    std::string kind;
    std::string link;
    Json to, cc, bcc;
    std::string subject;
    std::string body_start;
  } cases[] = {
      {"capitals, two cc, a line feed", "new",
       "MAILTO:bo@example.com?cc=c1@example.com&cc=c2@example.com&subject=Hi&body=Line1%0ALine2",
       Json::array({{{"name", "bo@example.com"}, {"address", "bo@example.com"}}}),
       Json::array({{{"name", "c1@example.com"}, {"address", "c1@example.com"}},
                    {{"name", "c2@example.com"}, {"address", "c2@example.com"}}}),
       Json::array(), "Hi", "<div>Line1</div><div>Line2</div>"},
      {"only an address, replying", "reply", "mailto:zed@example.com",
       Json::array({{{"name", "zed@example.com"}, {"address", "zed@example.com"}}}), Json::array(), Json::array(), "", ""},
      {"line breaks can't add headers", "new",
       "mailto:bo@example.com%0D%0ABcc:evil@example.com?subject=Hi%0D%0ABcc:%20evil@example.com&in-reply-to=%3Cx%3E%0D%0AX-A:1",
       Json::array(), Json::array(), Json::array(), "Hi Bcc: evil@example.com", ""},
  };
  for (const auto& c : cases) {
    Json args = {{"kind", c.kind}, {"mailto", c.link}};
    // The reply is built from a conversation, yet the link has no subject and replaces the
    // reply's: the expected subject is empty.
    if (c.kind == "reply") args["threadId"] = "T1";
    const Json d = ok("compose.start", args);
    EXPECT_EQ(d["to"], c.to) << c.name;
    EXPECT_EQ(d["cc"], c.cc) << c.name;
    EXPECT_EQ(d["bcc"], c.bcc) << c.name;
    EXPECT_EQ(d["subject"], c.subject) << c.name;
    // Only the beginning is compared, because what the draft held before follows the link's text.
    // An empty body_start matches any body.
    EXPECT_TRUE(d["body"].get<std::string>().starts_with(c.body_start)) << c.name << ": " << d["body"];
    // References and In-Reply-To aren't part of the window's draft, so they are checked in the
    // stored one.
    auto stored_draft = stored(d["id"].get<std::string>());
    ASSERT_TRUE(stored_draft);
    for (const auto& ref : stored_draft->references) EXPECT_EQ(ref.find_first_of("\r\n"), std::string::npos) << c.name;
    if (stored_draft->inReplyTo) {
      EXPECT_EQ(stored_draft->inReplyTo->find_first_of("\r\n"), std::string::npos);
    }
  }
  // Not a mailto link: the draft stays as built; a 100 KB link is read like any other.
  EXPECT_EQ(ok("compose.start", {{"kind", "new"}, {"mailto", "https://example.com/?to=x@example.com"}})["to"], Json::array());
  // The recipient in front of the long body must still be read.
  const Json big = ok("compose.start", {{"kind", "new"}, {"mailto", "mailto:bo@example.com?body=" + std::string(100'000, 'x')}});
  EXPECT_EQ(big["to"].size(), 1u);
}

// compose.save answers null whether it wrote or not, so the store has to be read to see that
// nothing changed.
TEST_F(ComposeDrafts, SavingQueuedOrVanishedDraftsChangesNothing) {
  const core::Draft queued = draft("Q", core::DraftState::queued);
  Json w = window("Q");
  w["subject"] = "Changed";
  EXPECT_EQ(ok("compose.save", {{"draft", w}, {"mirror", false}}), Json());
  EXPECT_EQ(stored("Q")->subject, "Hi");
  // No stored draft has this id. mirror is on, so the handler also meets a wanted upload after a
  // write that stored nothing.
  w["id"] = "never-stored";
  EXPECT_EQ(ok("compose.save", {{"draft", w}, {"mirror", true}}), Json());
  EXPECT_FALSE(stored("never-stored"));
  EXPECT_EQ(fails("compose.open", {{"id", "never-stored"}}),
            "This draft isn't here any more. It may have been sent or discarded on another device.");
}

TEST_F(ComposeDrafts, SaveKeepsTheListedAttachmentsAndTheReminderTimesInRange) {
  core::Draft d = draft("E");
  // A1 and A2 have a recorded size of 0 and one byte of data each. A2 also has a content id, for
  // the change below.
  d.attachments = {{"A1", "one.txt", "text/plain", 0, std::nullopt, {std::byte{'1'}}},
                   {"A2", "two.png", "image/png", 0, std::string("cid-2"), {std::byte{'2'}}}};
  ASSERT_TRUE(store::save_draft(db(), d));
  Json w = window("E");
  ASSERT_EQ(w["attachments"].size(), 2u);
  // The window drops A1, keeps A2 and lists an id the store doesn't have, so just one attachment
  // may remain.
  w["attachments"] = Json::array({w["attachments"][1], {{"id", "unknown"}, {"filename", "x"}, {"mimeType", "x"},
                                                        {"size", 1}, {"contentId", nullptr}}});
  // A content id missing from the view must be cleared in the stored attachment too.
  w["attachments"][0]["contentId"] = nullptr;
  // One millisecond past the last accepted instant: the reminder is dropped and the save still
  // succeeds.
  w["remindIfNoReplyByMs"] = 253'402'207'200'001;
  w["format"] = "markdown";
  // The window's body still holds the old text. Finding the bold word in the stored body shows
  // that it was rendered from this source.
  w["markdownSource"] = "**bold**";
  ASSERT_EQ(ok("compose.save", {{"draft", w}, {"mirror", false}}), Json());
  const auto saved = stored("E");
  ASSERT_EQ(saved->attachments.size(), 1u);
  EXPECT_EQ(saved->attachments[0].id, "A2");
  EXPECT_EQ(saved->attachments[0].contentId, std::nullopt);
  EXPECT_EQ(saved->remindIfNoReplyBy, std::nullopt);
  EXPECT_NE(saved->body.find("<strong>bold</strong>"), std::string::npos) << saved->body;
  w = window("E");
  // The last accepted instant must come back from the store unchanged, to the millisecond.
  w["remindIfNoReplyByMs"] = 253'402'207'200'000;
  ASSERT_EQ(ok("compose.save", {{"draft", w}, {"mirror", false}}), Json());
  EXPECT_EQ(stored("E")->remindIfNoReplyBy->to_ms(), 253'402'207'200'000);
}

// The window names the files it was shown. One that another caller attached after the window
// read the draft stays through the window's save and send, whatever the window's list lacks; one
// the window was shown and no longer lists was removed by its user. A caller that names nothing
// keeps the list's rule: what it doesn't list goes.
TEST_F(ComposeDrafts, TheWindowRemovesOnlyFilesItWasShown) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> listed;  // "mine": attached by the window; "theirs": by another caller since
    // Missing and empty differ. Missing makes the save fall back on the attachments its own merge
    // read; empty says the window was shown no file, so it can't have removed one.
    std::optional<std::vector<std::string>> shown;
    // In stored order: the files the window lists come first, then those it was never shown.
    std::vector<std::string> kept;
  } cases[] = {
      {"shown nothing, lists nothing", "compose.save", {}, std::vector<std::string>{}, {"mine", "theirs"}},
      {"its own file removed", "compose.save", {}, std::vector<std::string>{"mine"}, {"theirs"}},
      {"its own file kept", "compose.save", {"mine"}, std::vector<std::string>{"mine"}, {"mine", "theirs"}},
      {"both shown, both removed", "compose.save", {}, std::vector<std::string>{"mine", "theirs"}, {}},
      {"a caller naming nothing", "compose.save", {"mine"}, std::nullopt, {"mine"}},
      {"sent without listing either", "compose.send", {}, std::vector<std::string>{"mine"}, {"theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json w = ok("compose.start", {{"kind", "new"}});
    const std::string id = w["id"];
    std::map<std::string, Json> views;
    // Both files are attached after w was answered, so w knows neither. What the window was shown
    // and still lists is then set by hand from each case.
    for (const std::string name : {"mine", "theirs"})
      views[name] = ok("compose.attach",
                       {{"draftId", id}, {"filename", name}, {"mimeType", "text/plain"}, {"dataBase64", "aGk="}});
    w["to"] = Json::array({{{"name", "Bo"}, {"address", "bo@example.com"}}});
    w["attachments"] = Json::array();
    for (const auto& name : c.listed) w["attachments"].push_back(views[name]);
    Json args = {{"draft", w}};
    if (c.command == "compose.save") args["mirror"] = false;
    // The argument is left out altogether when the case names nothing.
    if (c.shown) {
      args["shownAttachments"] = Json::array();
      for (const auto& name : *c.shown) args["shownAttachments"].push_back(views[name]["id"]);
    }
    ASSERT_TRUE(testing::call(rt, core, c.command, args.dump()));
    const auto d = stored(id);
    ASSERT_TRUE(d);
    std::vector<std::string> kept;
    for (const auto& a : d->attachments) kept.push_back(a.filename);
    // In "its own file removed", seen holds mine and the list is empty: mine was shown and goes,
    // theirs is in neither and stays. In "a caller naming nothing", the merge has read both ids,
    // so the unlisted theirs goes.
    EXPECT_EQ(kept, c.kept);
    if (c.command == "compose.save") {
      EXPECT_EQ(window(id)["attachments"].size(), c.kept.size()) << "as compose.open lists them";
    }
  }
}

TEST_F(ComposeDrafts, InitialFieldFollowsWhatIsFilledIn) {
  core::Draft d = draft("F");
  // One recipient in cc is enough although to is empty, and two blanks count as no subject, so the
  // window should start in the subject.
  d.to.clear();
  d.cc = {{"C", "c@example.com"}};
  d.subject = "  ";
  ASSERT_TRUE(store::save_draft(db(), d));
  EXPECT_EQ(window("F")["initialField"], "subject");
}

TEST(QuotePlainText, BlocksPerLine) {
  // Three line feeds give four pieces: the second is empty between two feeds, the last because the
  // text ends with one.
  EXPECT_EQ(quote_plain_text_as_html("a<b\n\nc&d\n"), "<div>a&lt;b</div><div><br></div><div>c&amp;d</div><div><br></div>");
  EXPECT_EQ(quote_plain_text_as_html(""), "<div><br></div>");
  EXPECT_EQ(quote_plain_text_as_html("x\r\ny"), "<div>x\r</div><div>y</div>");
}

TEST(TimestampFromMs, TheDateRangeOnly) {
  EXPECT_TRUE(timestamp_from_ms(-377'705'023'201'000));
  // Each bound is tried itself and then one millisecond outside it, which catches a comparison
  // that leaves the bound out.
  EXPECT_FALSE(timestamp_from_ms(-377'705'023'201'001));
  EXPECT_TRUE(timestamp_from_ms(253'402'207'200'000));
  EXPECT_FALSE(timestamp_from_ms(253'402'207'200'001));
  // The smallest 64-bit number must be refused by comparison alone, before any arithmetic on it
  // could overflow.
  EXPECT_FALSE(timestamp_from_ms(std::numeric_limits<std::int64_t>::min()));
}

// Shared items need the data folder: their files are staged beside the database.
class ComposeShares : public ComposeRig {
 protected:
  ComposeShares() : ComposeRig(fresh_folder()) {}
  std::filesystem::path staged(std::string_view name, std::string_view bytes) {
    // Has to be the folder share_staging_folder derives, "Shared" beside the database; a file
    // anywhere else would not be deleted.
    const auto dir = *data_folder / "Shared";
    std::filesystem::create_directories(dir);
    api::testing::write_file(dir / name, bytes);
    return dir / name;
  }
  // Puts the item straight into pending_shares, under the same lock compose.start takes to remove
  // it.
  void share(std::string id, SharedItem item) {
    auto state = compose_state(core);
    std::lock_guard lock(state->mu);
    state->pending_shares[id] = std::move(item);
  }
};

TEST_F(ComposeShares, AShareIsUsedOnceAndOnlyStagedFilesAreDeleted) {
  const auto inside = staged("notes.txt", "hello");
  const auto blank = staged("blank", "x");
  const auto original = *data_folder / "mine.txt";  // the user's own file, listed by a careless sharer
  api::testing::write_file(original, "keep me");
  const auto target = *data_folder / "target.txt";
  api::testing::write_file(target, "also mine");
  // The link lies in the staging folder but leads out of it. Its target's bytes are attached,
  // since reading follows the link, yet neither the link nor the target may be deleted.
  const auto link = *data_folder / "Shared" / "link.txt";
  std::filesystem::create_symlink(target, link);
  share("S1", {"Title", "Line1\nLine2", {{inside, "notes.txt", "text/plain"}, {blank, " ", ""}, {original, "mine.txt", "text/plain"},
                                          {link, "link.txt", "text/plain"}, {*data_folder / "Shared" / "gone", "gone", ""}}});
  const Json d = ok("compose.start", {{"kind", "new"}, {"share", "S1"}});
  EXPECT_EQ(d["subject"], "Title");
  EXPECT_TRUE(d["body"].get<std::string>().starts_with("<div>Line1</div><div>Line2</div>"));
  // Five files are listed and the one that doesn't exist is skipped, which leaves four in the
  // listed order.
  ASSERT_EQ(d["attachments"].size(), 4u);
  EXPECT_EQ(d["attachments"][0]["filename"], "notes.txt");
  EXPECT_EQ(d["attachments"][0]["size"], 5);
  // The file was shared with a single blank as its name and an empty type, so both fallbacks
  // apply.
  EXPECT_EQ(d["attachments"][1]["filename"], "Attachment");
  EXPECT_EQ(d["attachments"][1]["mimeType"], "application/octet-stream");
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_FALSE(std::filesystem::exists(blank));
  EXPECT_TRUE(std::filesystem::exists(original));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Taken out once: a second start with the same id adds nothing.
  const Json again = ok("compose.start", {{"kind", "new"}, {"share", "S1"}});
  // The first start took the item out of pending_shares. An id that is no longer there is no
  // error: the draft is just a plain new one.
  EXPECT_EQ(again["subject"], "");
  EXPECT_EQ(again["attachments"], Json::array());
}

// Line breaks and other control characters typed, pasted or brought by a mailto link never
// reach a recipient's name, the subject or an attachment's type as stored: in a name or the
// subject a run of them is one blank; a type holding them is no type (a file of unknown type).
TEST_F(ComposeDrafts, ControlCharactersNeverReachStoredHeaderTexts) {
  const std::string id = ok("compose.start", {{"kind", "new"}})["id"];
  Json w = window(id);
  w["to"] = Json::array({{{"name", "Ann\r\nLee"}, {"address", "ann@example.com"}}});
  // U+0085 (two bytes in UTF-8) and the escape character are control characters as well. The run
  // of both becomes one blank, which stays at the end because the name isn't trimmed.
  w["cc"] = Json::array({{{"name", "Bo\xc2\x85\x1b"}, {"address", "bo@example.com"}}});
  w["bcc"] = Json::array({{{"name", "\tCy"}, {"address", "cy@example.com"}}});
  // The text after the line break must stay part of the subject and not turn into a Bcc line.
  w["subject"] = "Hello\r\nBcc: all@example.com";
  ASSERT_TRUE(ok("compose.save", {{"draft", w}, {"mirror", false}}).is_null());
  const Json added = ok("compose.attach", {{"draftId", id}, {"filename", "a.txt"},
                                           {"mimeType", "text/plain\r\nX-Injected: yes"}, {"dataBase64", "aGk="}});
  EXPECT_EQ(added["mimeType"], "application/octet-stream");

  const auto d = stored(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to, (std::vector<core::Contact>{{"Ann Lee", "ann@example.com"}}));
  EXPECT_EQ(d->cc, (std::vector<core::Contact>{{"Bo ", "bo@example.com"}}));
  EXPECT_EQ(d->bcc, (std::vector<core::Contact>{{" Cy", "cy@example.com"}}));
  EXPECT_EQ(d->subject, "Hello Bcc: all@example.com");
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0].mimeType, "application/octet-stream");

  // A link's subject is stored by compose.start without passing through merge_window_over, so this
  // way in is checked on its own.
  const Json linked = ok("compose.start", {{"kind", "new"}, {"mailto", "mailto:a@example.com?subject=Hi%0D%0ABcc:%20b@example.com"}});
  EXPECT_EQ(linked["subject"], "Hi Bcc: b@example.com");
}

// Two clients of one draft (the window and an outside assistant) may attach and save at once.
// Each call is lined up behind another connection's hold on the write lock, so both have read
// the draft before either writes; then the lock goes. In either order both changes are
// stored, as both answers say.
class ComposeRaces : public ComposeRig {
 protected:
  ComposeRaces() : ComposeRig(fresh_folder()) {}
  // Starts a command and returns once its write waits (its reads done).
  std::future<CommandAnswer> start(std::string_view name, const Json& args) {
    // Counted before the command starts, so that the wait below can tell this call's write from
    // those already waiting.
    const std::size_t waiting = db().writes_waiting();
    // The call gets its name as a view, so texts has to own it while the call runs. In a deque
    // push_back leaves references to earlier elements valid; a vector could move the strings and
    // break the views.
    texts.push_back(std::string(name));
    const std::string_view held_name = texts.back();
    texts.push_back(args.dump());
    auto answer = asio::co_spawn(rt.executor(), dispatch_command_text(core, held_name, texts.back()), asio::use_future);
    // Returning only when the write waits fixes the order: a call started next begins to wait
    // after this one.
    EXPECT_TRUE(runtime::testing::eventually([&] { return db().writes_waiting() == waiting + 1; })) << name;
    return answer;
  }
  std::deque<std::string> texts;  // the calls' texts, alive while they run
};

TEST_F(ComposeRaces, AttachAndSaveQueuedTogetherBothLand) {
  for (const bool attach_first : {true, false}) {
    SCOPED_TRACE(attach_first ? "attach, then save" : "save, then attach");
    // Each order gets a draft of its own, so that the second round doesn't find the first one's
    // file.
    const std::string id = attach_first ? "D1" : "D2";
    draft(id);
    // Read before the file is attached, so the window's list is empty. The save names no shown
    // files either, and what its merge reads has none yet, so the file counts as never shown and
    // must stay.
    Json edited = window(id);
    edited["body"] = "<p>The new body</p>";
    const Json attach_args = {{"draftId", id}, {"filename", "a.txt"}, {"mimeType", "text/plain"}, {"dataBase64", "aGk="}};
    const Json save_args = {{"draft", edited}, {"mirror", false}};

    // A second connection to the same database file. BEGIN IMMEDIATE takes SQLite's write lock at
    // once without changing anything: reads go on, while every write waits until the rollback.
    auto lock = store::Connection::open((*data_folder / "mail.sqlite").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(lock);
    ASSERT_TRUE((*lock)->execute("BEGIN IMMEDIATE"));
    std::future<CommandAnswer> attached, saved;
    if (attach_first) {
      attached = start("compose.attach", attach_args);
      saved = start("compose.save", save_args);
    } else {
      saved = start("compose.save", save_args);
      attached = start("compose.attach", attach_args);
    }
    // Both commands have read the old draft by now; this lets their writes run one after the
    // other.
    ASSERT_TRUE((*lock)->execute("ROLLBACK"));
    const CommandAnswer attach_answer = attached.get();
    const CommandAnswer save_answer = saved.get();
    ASSERT_TRUE(attach_answer) << attach_answer.error().message;
    ASSERT_TRUE(save_answer) << save_answer.error().message;
    EXPECT_EQ(*save_answer, "null");

    const auto d = stored(id);
    ASSERT_TRUE(d);
    // The new body shows that the save landed and the attachment that the attach did. If either
    // wrote back the whole draft it had read earlier, the other's change would be missing.
    EXPECT_EQ(d->body, "<p>The new body</p>");
    ASSERT_EQ(d->attachments.size(), 1u);
    EXPECT_EQ(d->attachments[0].id, Json::parse(*attach_answer)["id"]);
    EXPECT_EQ(d->attachments[0].data, (std::vector<std::byte>{std::byte{'h'}, std::byte{'i'}}));
    // The window that saves next, listing the file it now shows, keeps it; one that drops it
    // from its list removes it.
    Json next = window(id);
    ASSERT_TRUE(ok("compose.save", {{"draft", next}, {"mirror", false}}).is_null());
    EXPECT_EQ(stored(id)->attachments.size(), 1u);
    // This save names no shown files, so the ids its merge reads count as shown, and the file it
    // no longer lists is removed.
    next["attachments"] = Json::array();
    ASSERT_TRUE(ok("compose.save", {{"draft", next}, {"mirror", false}}).is_null());
    EXPECT_TRUE(stored(id)->attachments.empty());
  }
}

// A process killed in the middle of compose.save leaves the old draft or the new one, whole.
TEST(ComposeSaveCrash, AKilledSaveLeavesTheOldOrTheNewDraft) {
  store::testing::TempFolder folder;
  std::string id;
  {
    // The core and the runtime end with this block, before the fork. A fork copies only the
    // calling thread, so a lock held by another would stay locked for good in the child.
    auto core = api::testing::open_core(folder.path());
    ASSERT_TRUE(core);
    ASSERT_TRUE(api::testing::add_account(*core->opened->store, "a", "me@example.com", 1));
    runtime::Runtime rt{1};
    auto started = api::testing::call(rt, core, "compose.start", R"({"kind":"new"})");
    ASSERT_TRUE(started);
    id = Json::parse(*started)["id"];
  }
  // Carries one byte from the child to the parent, the sign that saving is under way.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // compose.save's own steps, without the runtime's threads (a forked child has none).
    auto db = store::Store::open(folder.path());
    // _exit, not exit: the child must not run the parent's exit handlers or write out its buffered
    // test output a second time.
    if (!db) ::_exit(1);
    // Half a megabyte of body spreads each save over many database pages, so that the kill has a
    // chance to fall in the middle of one.
    const std::string big(512 * 1024, 'x');
    for (int n = 0;; ++n) {
      auto stored_draft = store::draft(**db, id);
      if (!stored_draft || !*stored_draft) ::_exit(1);
      records::ComposeDraft w = compose_draft_from(**stored_draft);
      // Subject and body carry the same number, so a mixture of two saves would show.
      w.subject = "S" + std::to_string(n);
      w.body = "<p>" + std::to_string(n) + big + "</p>";
      // Without seen: there is no other client here, and only the merged text matters.
      auto merged = merge_compose_draft(**db, w);
      if (!merged) ::_exit(1);
      (void)store::save_draft_if_state(**db, *merged, core::DraftState::editing);
      // Sent after the second save, S1. The loop never ends by itself, so the kill arrives during
      // or between later saves.
      if (n == 1) (void)!::write(ready[1], "r", 1);
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that it no longer has the database open when it is
  // opened again below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  // Opening the folder anew is what the program does after a crash; whatever the killed save left
  // behind has to be settled here.
  auto db = store::Store::open(folder.path());
  ASSERT_TRUE(db);
  auto d = store::draft(**db, id);
  ASSERT_TRUE(d && *d) << "the draft is never lost";
  const std::string& subject = (*d)->subject;
  // The draft began with an empty subject, so an "S" shows that at least one of the child's saves
  // was stored.
  ASSERT_TRUE(subject.starts_with("S")) << subject;
  // The number is taken from the subject: "S7" demands a body that begins with 7 and has its full
  // length. A body from another save, or one cut short, fails.
  EXPECT_EQ((*d)->body, "<p>" + subject.substr(1) + std::string(512 * 1024, 'x') + "</p>") << "subject and body of one save";
}

}  // namespace
}  // namespace qm::api::compose
