// The mailbox views and the folder, search, sync and link commands through the dispatcher of
// an ApiCore whose accounts sign in to the Dovecot peer; doveadm delivers mail as another
// client would and shows what the server holds afterwards. Tests wait on what the commands and
// the workers report, never on how long something takes.
#include <gtest/gtest.h>

#include "api/mailbox/folder_handlers.hpp"
#include "tests/peers/api_reads_peer.hpp"

namespace qm::api::peers {
namespace {

sync::SyncSettings settings_without_bodies() {
  sync::SyncSettings s;
  s.bodies_per_pass = 0;  // bodies arrive only when a view asks for them
  return s;
}

std::size_t count_of(ReadsPeer& rig, const std::string& folder_id) {
  return rig.ok("folder.count", {{"id", folder_id}}).get<std::size_t>();
}

TEST(ApiReadsDovecot, ViewsShowTheServersMailAndDownloadBodiesOnDemand) {
  ReadsPeer rig(settings_without_bodies());
  MailUser user(rig.p, "v");
  const std::string first = user.deliver("INBOX", "Quarterly numbers", "The numbers are in the attached sheet.");
  user.deliver("INBOX", "Lunch on Friday", "<p>Shall we meet at <b>noon</b>?</p>");
  user.deliver("INBOX", "Trip plans", "The train leaves at nine.");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));

  const Json sidebar = rig.ok("sidebar.get");
  ASSERT_EQ(sidebar["accounts"].size(), 1u);
  EXPECT_EQ(sidebar["accounts"][0]["id"], a);
  EXPECT_EQ(sidebar["inboxUnread"], 3);
  std::map<std::string, Json> folders;
  for (const auto& f : sidebar["folders"]) folders[f["id"]] = f;
  ASSERT_TRUE(folders.contains(a + "/INBOX"));
  EXPECT_EQ(folders[a + "/INBOX"]["role"], "inbox");
  EXPECT_EQ(folders[a + "/INBOX"]["unread"], 3);
  EXPECT_EQ(folders[a + "/Trash"]["role"], "trash");
  EXPECT_EQ(folders[a + "/Junk"]["role"], "junk");

  const Json rows = rig.ok("threads.list", {{"mailbox", {{"kind", "inbox"}}}});
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, std::string> thread_of;  // subject -> conversation id
  for (const auto& r : rows) thread_of[r["subject"]] = r["id"];
  ASSERT_TRUE(thread_of.contains("Quarterly numbers"));
  EXPECT_EQ(rows[0]["participants"][0]["address"], "bob@example.com");
  EXPECT_EQ(rig.ok("threads.list", {{"mailbox", {{"kind", "folder"}, {"id", a + "/INBOX"}}}, {"limit", 2}}).size(), 2u);

  // Opening the conversation answers at once and downloads its body in the background.
  const Json opened = rig.ok("thread.open", {{"id", thread_of["Quarterly numbers"]}});
  ASSERT_EQ(opened["messages"].size(), 1u);
  const std::string message_id = opened["messages"][0]["id"];
  EXPECT_EQ(message_id, a + "/INBOX#1");
  EXPECT_EQ(opened["messages"][0]["folderRole"], "inbox");
  EXPECT_EQ(opened["messages"][0]["from"], Json::parse(R"({"address":"bob@example.com","name":"Bob"})"));
  ASSERT_TRUE(rig.poll([&] {
    return rig.ok("thread.open", {{"id", thread_of["Quarterly numbers"]}})["messages"][0]["bodyLoaded"] == true;
  }));

  // message.body downloads a missing body before it renders.
  const Json lunch = rig.ok("thread.open", {{"id", thread_of["Lunch on Friday"]}});
  ASSERT_EQ(lunch["messages"][0]["bodyLoaded"], false);
  const Json body = rig.ok("message.body", {{"id", lunch["messages"][0]["id"]}, {"loadImages", false}, {"dark", false}});
  EXPECT_NE(body["html"].get<std::string>().find("Shall we meet at"), std::string::npos) << body["html"];
  EXPECT_EQ(body["incomplete"], false);
  EXPECT_EQ(rig.ok("thread.open", {{"id", thread_of["Lunch on Friday"]}})["messages"][0]["bodyLoaded"], true);
  (void)first;

  // Ids that name nothing of this account.
  EXPECT_EQ(rig.fails("thread.open", {{"id", a + "/INBOX#1"}}), "This conversation isn't here any more.");
  EXPECT_EQ(rig.fails("message.body", {{"id", a + "/INBOX#99"}, {"loadImages", false}, {"dark", false}}),
            "This message isn't here any more.");
}

// Emptying Trash deletes every server message up to the highest stored UID except those with
// a local change still waiting, then the same rows here.
TEST(ApiReadsDovecot, EmptyingTrashKeepsMessagesWithPendingChanges) {
  ReadsPeer rig(sync::SyncSettings{});
  MailUser user(rig.p, "e");
  for (int i = 0; i < 5; ++i) user.deliver("Trash");
  user.deliver("INBOX");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  // Folders beyond Inbox, Sent and Drafts come in once the interface asks for them.
  EXPECT_EQ(rig.ok("sync.folder", {{"id", a + "/Trash"}}), Json());
  ASSERT_TRUE(rig.poll([&] { return count_of(rig, a + "/Trash") == 5; }));

  // UIDs 3 and 5 wait for a restore (the user took them back out of Trash a moment ago).
  ASSERT_TRUE(rig.db().write([&](store::Connection& c) {
    return store::testing::run_sql(c,
                                   "UPDATE message SET pendingAction = 'restore', pendingSince = 0 "
                                   "WHERE folderID = ? AND uid IN (3, 5)",
                                   a + "/Trash");
  }));
  auto events = rig.core->subscribe_events();
  EXPECT_EQ(rig.ok("folder.empty", {{"id", a + "/Trash"}}), 3);
  EXPECT_EQ(user.uids("Trash"), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(count_of(rig, a + "/Trash"), 2u);
  bool announced = false;
  for (const auto& e : take_ready_events(events))
    announced |= to_json(e) == R"({"kind":"mailboxChanged","accountId":")" + a + R"("})";
  EXPECT_TRUE(announced);

  // What can't be emptied changes nothing.
  const std::pair<Json, std::string> refusals[] = {
      {{{"id", a + "/INBOX"}}, "Only Trash and Junk can be emptied."},
      {{{"id", "00000000-0000-4000-8000-000000000000/Trash"}}, "This folder isn't here any more."},
      {{{"id", a + "/Trash\r\nA1 EXPUNGE"}}, "This folder isn't here any more."},
  };
  for (const auto& [args, text] : refusals) EXPECT_EQ(rig.fails("folder.empty", args), text) << args;
  EXPECT_EQ(user.uids("INBOX").size(), 1u);
  EXPECT_EQ(user.uids("Trash"), (std::vector<std::uint32_t>{3, 5}));
}

// The stored UIDs of a folder name messages only under the UIDVALIDITY they were stored with:
// when the server's differs, emptying deletes nothing, there or here.
TEST(ApiReadsDovecot, EmptyingARenumberedFolderDeletesNothing) {
  ReadsPeer rig(sync::SyncSettings{});
  MailUser user(rig.p, "u");
  for (int i = 0; i < 3; ++i) user.deliver("Junk");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  // Never synced here (highest UID 0): nothing to name, so nothing is deleted anywhere, and
  // every account still hears that its mailbox changed.
  auto events = rig.core->subscribe_events();
  EXPECT_EQ(rig.ok("folder.empty", {{"id", a + "/Junk"}}), 0);
  EXPECT_EQ(user.uids("Junk"), (std::vector<std::uint32_t>{1, 2, 3}));
  bool announced = false;
  for (const auto& e : take_ready_events(events))
    announced |= to_json(e) == R"({"kind":"mailboxChanged","accountId":")" + a + R"("})";
  EXPECT_TRUE(announced);

  EXPECT_EQ(rig.ok("sync.folder", {{"id", a + "/Junk"}}), Json());
  ASSERT_TRUE(rig.poll([&] { return count_of(rig, a + "/Junk") == 3; }));
  ASSERT_TRUE(rig.db().write([&](store::Connection& c) {
    return store::testing::run_sql(c, "UPDATE folder SET uidValidity = uidValidity + 1 WHERE id = ?", a + "/Junk");
  }));
  EXPECT_EQ(rig.fails("folder.empty", {{"id", a + "/Junk"}}), folder_changed_text);
  EXPECT_EQ(user.uids("Junk"), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(count_of(rig, a + "/Junk"), 3u);
}

// The server search of every connected account runs at once; headers of hits not stored yet
// are fetched, and a local search with the same text lists every hit.
TEST(ApiReadsDovecot, ServerSearchCoversEveryAccount) {
  sync::SyncSettings settings;
  settings.first_fill_inbox = 1;  // older mail stays on the server until something asks for it
  ReadsPeer rig(settings);
  MailUser ann(rig.p, "s");
  MailUser bob(rig.p, "t");
  for (int i = 0; i < 3; ++i) ann.deliver("INBOX", "Zebra crossing " + std::to_string(i));
  ann.deliver("INBOX", "Something else");
  for (int i = 0; i < 2; ++i) bob.deliver("INBOX", "Zebra stripes " + std::to_string(i));
  bob.deliver("Archive", "Zebra archive");
  bob.deliver("Trash", "Zebra in the bin");
  const std::string a = rig.add_account(ann);
  const std::string b = rig.add_account(bob);
  ASSERT_TRUE(rig.wait_idle(a));
  ASSERT_TRUE(rig.wait_idle(b));
  EXPECT_LT(rig.ok("search.local", {{"query", "zebra"}}).size(), 6u);

  // Inbox, Sent and Archive by default: 3 + 2 + 1; Trash only when asked for.
  EXPECT_EQ(rig.ok("search.server", {{"query", "  zebra  "}, {"limit", 1}}), 6);
  EXPECT_EQ(rig.ok("search.local", {{"query", "zebra"}}).size(), 6u);
  EXPECT_EQ(rig.ok("search.server", {{"query", "zebra in:trash"}}), 1);
  EXPECT_EQ(rig.ok("search.server", {{"query", "has:attachment"}}), 0);
  EXPECT_EQ(rig.ok("search.server", {{"query", "no-such-word-anywhere"}}), 0);
}

TEST(ApiReadsDovecot, LoadingOlderMailFolderByFolder) {
  sync::SyncSettings settings;
  settings.first_fill_inbox = 2;
  settings.older_mail_cap = 2;  // the passes fetch nothing older by themselves
  ReadsPeer rig(settings);
  MailUser user(rig.p, "o");
  for (int i = 0; i < 5; ++i) user.deliver("INBOX");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  ASSERT_EQ(count_of(rig, a + "/INBOX"), 2u);
  auto older_on_server = [&] {
    const Json sidebar = rig.ok("sidebar.get");
    for (const auto& f : sidebar["folders"])
      if (f["id"] == a + "/INBOX") return f["olderOnServer"].get<bool>();
    return false;
  };
  EXPECT_TRUE(older_on_server());
  // An unknown id is skipped; the second mention of the inbox finds nothing older left.
  EXPECT_EQ(rig.ok("sync.loadOlder", {{"folderIds", {a + "/INBOX", "nobody/INBOX", a + "/INBOX"}}}), 3);
  EXPECT_EQ(count_of(rig, a + "/INBOX"), 5u);
  EXPECT_FALSE(older_on_server());
  EXPECT_EQ(rig.ok("threads.list", {{"mailbox", {{"kind", "inbox"}}}}).size(), 5u);
}

TEST(ApiReadsDovecot, RefreshAndFolderChecksAnswerAtOnceAndFetchNewMail) {
  ReadsPeer rig(sync::SyncSettings{});
  MailUser user(rig.p, "r");
  user.deliver("INBOX");
  const std::string a = rig.add_account(user);
  ASSERT_TRUE(rig.wait_idle(a));
  // Trash is neither watched nor in a pass until the interface asks for it once.
  user.deliver("Trash");
  EXPECT_EQ(rig.ok("sync.folder", {{"id", a + "/Trash"}}), Json());
  ASSERT_TRUE(rig.poll([&] { return count_of(rig, a + "/Trash") == 1; }));
  user.deliver("Trash");
  EXPECT_EQ(rig.ok("sync.refresh", {{"accountId", a}}), Json());
  ASSERT_TRUE(rig.poll([&] { return count_of(rig, a + "/Trash") == 2; }));
  user.deliver("Trash");
  EXPECT_EQ(rig.ok("sync.refresh", Json::object()), Json());
  ASSERT_TRUE(rig.poll([&] { return count_of(rig, a + "/Trash") == 3; }));
  // An account without a worker and a folder that isn't there: nothing happens, no error.
  EXPECT_EQ(rig.ok("sync.refresh", {{"accountId", "nobody"}}), Json());
  EXPECT_EQ(rig.ok("sync.folder", {{"id", a + "/No\u0000such"}}), Json());
}

}  // namespace
}  // namespace qm::api::peers
