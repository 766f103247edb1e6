// The triage commands and attachment saving through the dispatcher, against a real Dovecot:
// the commands change only the store, and the account's worker carries the changes to the
// server, flags at once and moves once the action grace has passed on the back end's clock.
// doveadm shows what the server holds.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "tests/peers/api_triage_peer.hpp"

namespace qm::api::peers {
namespace {

std::string rfc_message(const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nHello from " + subject + ".\r\n";
}

std::string with_attachment(const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         subject + "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nSee the report.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQgdGhlIHJlcG9ydA==\r\n--b--\r\n";
}

bool has(const std::string& flags, const char* flag) { return flags.find(flag) != std::string::npos; }

struct TriageDovecot : ::testing::Test {
  ApiPeer rig;

  void SetUp() override {
    for (const char* subject : {"one", "two", "three"}) rig.deliver("INBOX", rfc_message(subject));
    rig.start();
    ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 1; }));
    ASSERT_TRUE(rig.wait_until([&] { return rig.store_text("SELECT COUNT(*) FROM message WHERE folderID = 'acct/INBOX'") == "3"; }));
  }
  std::string thread(const std::string& subject) { return rig.thread_of(subject); }
  std::string threads(const std::string& subject) { return R"({"threadIds":[")" + thread(subject) + "\"]"; }
  std::string pending(const std::string& subject) {
    return rig.store_text("SELECT pendingAction FROM message WHERE subject = '" + subject + "'");
  }
  void pass_the_grace() { rig.pass_the_grace(); }
};

TEST_F(TriageDovecot, SeenAndFlaggedReachTheServerAtOnce) {
  ASSERT_EQ(rig.call("messages.setSeen", threads("one") + R"(,"seen":true})"), "null");
  ASSERT_EQ(rig.call("messages.setFlagged", threads("two") + R"(,"flagged":true})"), "null");
  EXPECT_TRUE(rig.wait_until([&] { return has(rig.server_flags("INBOX", "one"), "\\Seen"); }));
  EXPECT_TRUE(rig.wait_until([&] { return has(rig.server_flags("INBOX", "two"), "\\Flagged"); }));
  ASSERT_EQ(rig.call("messages.setSeen", threads("one") + R"(,"seen":false})"), "null");
  EXPECT_TRUE(rig.wait_until([&] { return !has(rig.server_flags("INBOX", "one"), "\\Seen"); }));
}

TEST_F(TriageDovecot, AMoveWaitsForTheGraceAndItsUndoMovesItBack) {
  const auto token = rig.call("triage.move", threads("one") + R"(,"to":{"kind":"archive"}})");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, R"({"count":1,"description":"Archived 1 conversation","folderName":null,"kind":"archive","rowIds":["acct/INBOX#1"]})");
  EXPECT_EQ(pending("one"), "archive");
  // Before the grace the server still holds it where it was.
  EXPECT_NE(rig.server_flags("INBOX", "one"), "-");

  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "one") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "one") == "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return pending("one") == "moved"; }));

  // After the worker moved it, undo marks it "restore" and the job moves it back at once.
  ASSERT_EQ(rig.call("triage.undo", *token), "null");
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "one") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "one") == "-"; }));
}

TEST_F(TriageDovecot, AnUndoWithinTheGraceLeavesTheServerAlone) {
  const auto token = rig.call("triage.move", threads("two") + R"(,"to":{"kind":"trash"}})");
  ASSERT_TRUE(token) << token.error().message;
  ASSERT_EQ(rig.call("triage.undo", *token), "null");
  EXPECT_EQ(pending("two"), "");
  // The undo's own job and the move's job (after the grace) find nothing due; a later move
  // of another conversation, carried out by the same kind of job, shows that they have run.
  pass_the_grace();
  const auto other = rig.call("triage.move", threads("three") + R"(,"to":{"kind":"trash"}})");
  ASSERT_TRUE(other);
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "three") != "-"; }));
  EXPECT_NE(rig.server_flags("INBOX", "two"), "-");
  EXPECT_EQ(rig.server_flags("Trash", "two"), "-");
}

TEST_F(TriageDovecot, DeleteForeverRemovesTheTrashCopyAtOnce) {
  ASSERT_TRUE(rig.call("triage.move", threads("three") + R"(,"to":{"kind":"trash"}})"));
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "three") != "-"; }));
  // The Trash copy is in the store once the worker has synced Trash.
  ASSERT_TRUE(rig.wait_until([&] {
    return rig.store_text("SELECT COUNT(*) FROM message WHERE folderID = 'acct/Trash' AND pendingAction IS NULL") == "1";
  }));
  const auto token = rig.call("triage.deleteForever", threads("three") + "}");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, R"({"count":1,"description":"Deleted 1 conversation forever","folderName":null,"kind":"deleteForever","rowIds":[]})");
  // No clock moves: a purge is due at once.
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "three") == "-"; }));
}

// A server that keeps every folder under "INBOX." with "." between levels (Courier; Dovecot so
// configured) shows its folders as other servers do: without the prefix and with "/" between
// the levels, in the sidebar and in a move's undo token. The server's name stays each folder's
// identity, and the move reaches the folder it names.
TEST(TriageDovecotNamespace, FoldersShowWithoutThePrefixAndAsAHierarchy) {
  ApiPeer rig("inbox-namespace");
  rig.deliver("INBOX", rfc_message("filed"));
  rig.create_folder("INBOX.Caf\xc3\xa9");
  rig.create_folder("INBOX.Caf\xc3\xa9.Lebenslauf & CV");
  rig.start();
  ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 1; }));
  const auto sidebar = rig.call("sidebar.get", "null");
  ASSERT_TRUE(sidebar) << sidebar.error().message;
  const std::string cv_id = "acct/INBOX.Caf&AOk-.Lebenslauf &- CV";
  for (const std::string shown : {"\"name\":\"Caf\xc3\xa9\"", "\"name\":\"Caf\xc3\xa9/Lebenslauf & CV\"",
                                  "\"name\":\"Drafts\""})
    EXPECT_NE(sidebar->find(shown), std::string::npos) << shown << " in " << *sidebar;
  EXPECT_EQ(sidebar->find(R"("name":"INBOX.)"), std::string::npos) << *sidebar;
  EXPECT_NE(sidebar->find(cv_id), std::string::npos) << "the identity stays the server's name";

  const std::string thread = rig.thread_of("filed");
  const auto token = rig.call("triage.move", R"({"threadIds":[")" + thread + R"("],"to":{"kind":"folder","id":")" +
                                                 cv_id + R"("}})");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(token->find("\"folderName\":\"Caf\xc3\xa9/Lebenslauf & CV\""), std::string::npos) << *token;
  rig.pass_the_grace();
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX.Caf\xc3\xa9.Lebenslauf & CV", "filed") != "-"; }));
}

TEST_F(TriageDovecot, SavingAnAttachmentFetchesItsBytesFromTheServer) {
  rig.deliver("INBOX", with_attachment("report"));
  rig.core->opened->engine->worker(ApiPeer::account_id)->worker()->request_sync(sync::request_full_pass |
                                                                                 sync::request_no_delay);
  ASSERT_TRUE(rig.wait_until([&] {
    return !rig.store_text("SELECT id FROM attachment WHERE filename = 'report.pdf' AND section IS NOT NULL").empty();
  }));
  const std::string id = rig.store_text("SELECT id FROM attachment WHERE filename = 'report.pdf'");
  // Only the server has the bytes now.
  auto cleared = rig.db().write([](store::Connection& c) {
    return store::testing::run_sql(c, "UPDATE attachment SET data = NULL");
  });
  ASSERT_TRUE(cleared);
  std::filesystem::create_directories(rig.downloads());
  {
    std::ofstream(rig.downloads() / "report.pdf") << "an older report";
  }
  const auto answer = rig.call("attachment.save", R"({"id":")" + id + "\"}");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "\"" + (rig.downloads() / "report (2).pdf").string() + "\"");
  EXPECT_EQ(store::testing::file_bytes(rig.downloads() / "report (2).pdf"), "%PDF-1.4 the report");
  EXPECT_EQ(store::testing::file_bytes(rig.downloads() / "report.pdf"), "an older report");
}

// An attachment listed before its message's body is downloaded shows the size its file will have,
// foreseen from the encoded size the server's structure gives (it showed 0), and once the body
// is downloaded the exact size. The worker downloads no bodies here; opening the message does.
TEST(AttachmentSizeDovecot, ForeseenBeforeTheBodyAndExactAfter) {
  SyncSettings headers_only;
  headers_only.bodies_per_pass = 0;
  ApiPeer rig("default", headers_only);
  std::string file(30'001, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) % 251);
  const std::string encoded = core::base64_encode(file);
  std::string lines;
  for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
  rig.deliver("INBOX",
              "From: Bob <bob@example.com>\r\nTo: carol@example.com\r\nSubject: sizes\r\nMessage-ID: <sizes@example.com>\r\n"
              "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
              "--b\r\nContent-Type: text/plain\r\n\r\nThe figures.\r\n"
              "--b\r\nContent-Type: application/octet-stream; name=\"figures.bin\"\r\n"
              "Content-Disposition: attachment; filename=\"figures.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  lines + "--b--\r\n");
  rig.start();
  ASSERT_TRUE(rig.wait_until([&] { return rig.store_text("SELECT COUNT(*) FROM message WHERE subject = 'sizes'") == "1"; }));
  ASSERT_EQ(rig.store_text("SELECT isBodyLoaded FROM message WHERE subject = 'sizes'"), "0");
  const std::string thread = R"({"id":")" + rig.thread_of("sizes") + "\"}";
  const std::string message = rig.store_text("SELECT id FROM message WHERE subject = 'sizes'");
  // The attachment as the conversation lists it: "filename":"figures.bin" ... "size":N.
  const auto listed_size = [&]() -> std::int64_t {
    const auto view = rig.call("thread.open", thread);
    if (!view) {
      ADD_FAILURE() << view.error().message;
      return -1;
    }
    const auto name = view->find(R"("filename":"figures.bin")");
    if (name == std::string::npos || view->find(R"("filename":"figures.bin")", name + 1) != std::string::npos) {
      ADD_FAILURE() << "figures.bin is not listed once: " << *view;
      return -1;
    }
    const auto size = view->find(R"("size":)", name);
    if (size == std::string::npos || size > view->find('}', name)) {
      ADD_FAILURE() << "figures.bin has no size: " << *view;
      return -1;
    }
    return std::stoll(view->substr(size + 7));
  };
  const std::int64_t foreseen = listed_size();
  EXPECT_NEAR(static_cast<double>(foreseen), 30'001.0, 30'001.0 * 0.03) << "before the body";
  const auto body = rig.call("message.body", R"({"id":")" + message + R"(","loadImages":false,"dark":false})");
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_EQ(rig.store_text("SELECT isBodyLoaded FROM message WHERE subject = 'sizes'"), "1");
  EXPECT_EQ(listed_size(), 30'001) << "after the body";
}

}  // namespace
}  // namespace qm::api::peers
