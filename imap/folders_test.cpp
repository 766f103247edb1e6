// Listing folders, finding them by role, and creating, renaming and deleting them, against the
// scripted server.
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Runs ImapClient's folder operations against a FakeImapServer that plays a script of expected
// commands and ready replies, one script per connection. Most tests are tables: a case builds its
// own rig, server and client, so no remembered role, selection or namespace carries over to the
// next. The shown overloads turn a result into one string, error text included, and made drops the
// created name so that a creation fits the same table as a rename or a deletion. A case then
// compares that text, often the labels in the client's log, and the server's list of problems. The
// sign-in uses up tags a1 to a3, so scripts go on from a4, and one command too many or too few
// shifts the tags that follow.
std::string shown(const std::expected<void, ImapError>& r) { return r ? "ok" : imap_error_display(r.error()); }

// A creation's outcome without the created name, for the tables of changes.
asio::awaitable<std::expected<void, ImapError>> made(asio::awaitable<std::expected<std::string, ImapError>> creating) {
  // The awaitable can be moved but not copied, and awaiting it consumes it. Taking it by value
  // keeps it in this coroutine's frame until then; the creation itself starts only here, not when
  // the table's lambda calls create_folder.
  auto r = co_await std::move(creating);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, ImapError>{};
}

// Joins the folders as "name:role" in the order the client returned them, so a comparison checks
// sorting as well as roles. The name is the wire name, not display_name, and an empty listing
// gives an empty string.
std::string shown(const std::expected<std::vector<RemoteFolder>, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  std::string out;
  for (const auto& f : *r) out += (out.empty() ? "" : ", ") + f.name + ":" + std::string(folder_role_name(f.role));
  return out;
}

// The protocol log without the opening sign-in (LOGIN, CAPABILITY, NOOP).
std::vector<std::string> labels_after_sign_in(const ImapClient& c) {
  // Only the first sign-in is cut off. After a reconnect the labels LOGIN, CAPABILITY and NOOP
  // appear again further on, and the tables of retries list them.
  auto labels = log_labels(c);
  // Capped at the log's own length: with two labels it erases two and gives an empty list instead
  // of running past the end. The cast is there because size() is unsigned while iterator offsets
  // are signed.
  labels.erase(labels.begin(), labels.begin() + std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(labels.size())));
  return labels;
}

TEST(ListFolders, RolesMergingAndWhatIsLeftOut) {
  // One connection per case. The labels show how many LIST commands went out, which the folder
  // text alone can't tell: a refused second listing gives the same text as no second listing.
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    Script conversation;  // after the sign-in
    std::string expected;
    std::vector<std::string> labels;
  };
  // Each line stands for one rule. "[Gmail]" can't be selected and Gone doesn't exist, so both are
  // left out. Archive comes twice and is kept once, while archive differs in case and stays a
  // folder of its own. Sent carries \Junk, and the attribute beats the word in the name; "Sent
  // Items" has no attribute, so its name decides. Papierkorb has neither an attribute nor a word
  // that counts, and ends as other.
  const Script plain_list = {expect("a4 LIST \"\" *"),
                             send("* LIST (\\HasNoChildren) \"/\" INBOX"),
                             send("* LIST (\\Noselect \\HasChildren) \"/\" \"[Gmail]\""),
                             send("* LIST (\\NONEXISTENT) \"/\" Gone"),
                             send("* LIST (\\HasNoChildren) \"/\" Papierkorb"),
                             send("* LIST () \"/\" \"Sent Items\""),
                             send("* LIST () \"/\" archive"),
                             send("* LIST () \"/\" Archive"),
                             send("* LIST () \"/\" Archive"),
                             send("* LIST (\\Junk) \"/\" Sent"),
                             send("a4 OK")};
  // Names sort by byte value, so upper case comes before lower case and archive lands last, after
  // Sent Items. The sort has to come before duplicates are dropped, because std::unique removes
  // only neighbours.
  const std::string plain_result =
      "Archive:archive, INBOX:inbox, Papierkorb:other, Sent:junk, Sent Items:sent, archive:archive";
  // In the SPECIAL-USE case an entry of the second listing replaces the plain entry of the same
  // name: Papierkorb goes from other to trash and Sent from junk to sent, while folders it doesn't
  // name keep their first role. The two refusals differ: BAD to the second listing is passed over,
  // NO to the plain one becomes the error.
  const std::vector<Case> cases = {
      {"no SPECIAL-USE: one LIST; roles from attributes and name words", {"IMAP4rev1"}, plain_list, plain_result,
       {"LIST"}},
      {"SPECIAL-USE: the second listing's attributes win for the folders it names",
       {"IMAP4rev1", "SPECIAL-USE"},
       plain_list + Script{expect("a5 LIST (SPECIAL-USE) \"\" \"*\""), send("* LIST (\\Trash) \"/\" Papierkorb"),
                           send("* LIST (\\Sent) \"/\" Sent"), send("a5 OK")},
       "Archive:archive, INBOX:inbox, Papierkorb:trash, Sent:sent, Sent Items:sent, archive:archive",
       {"LIST", "LIST"}},
      {"a refused special-use listing leaves the plain one",
       {"IMAP4rev1", "SPECIAL-USE"},
       plain_list + Script{expect("a5 LIST (SPECIAL-USE) \"\" \"*\""), send("a5 BAD unknown option")}, plain_result,
       {"LIST", "LIST"}},
      {"a refused plain listing fails",
       {"IMAP4rev1"},
       {expect("a4 LIST \"\" *"), send("a4 NO listing is off")},
       "The server refused: listing is off",
       {"LIST"}},
      {"an empty listing", {"IMAP4rev1"}, {expect("a4 LIST \"\" *"), send("a4 OK")}, "", {"LIST"}},
  };
  for (const auto& c : cases) {
    // Declared before the server and the client, so it is destroyed after them; the server runs on
    // this rig's executor.
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {signed_in(c.capabilities) + c.conversation});
    auto client = rig.client(server.port());
    EXPECT_EQ(shown(rig.run(client->list_folders())), c.expected) << c.name;
    EXPECT_EQ(labels_after_sign_in(*client), c.labels) << c.name;
    // Compared with an empty vector instead of asking empty(), so that a failure prints the
    // problems themselves.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// Folders under the personal namespace's prefix are shown without it, and with "/" between
// their levels, as on servers that keep folders at the root; the name stays the identity.
TEST(ListFolders, ShownNamesGoWithoutThePersonalNamespacePrefix) {
  ClientRig rig;
  // The namespace is asked after the listing, hence LIST as a4 and NAMESPACE as a5. INBOX doesn't
  // start with "INBOX." and is shown unchanged. "INBOX.Caf&AOk-.Lebenslauf &- CV" loses the
  // prefix, is decoded from modified UTF-7, where "&-" stands for a plain "&", and its remaining
  // "." becomes "/".
  FakeImapServer server(rig.rt.executor(),
                        {signed_in({"IMAP4rev1", "NAMESPACE"}) +
                         Script{expect("a4 LIST \"\" *"), send("* LIST (\\HasChildren) \".\" INBOX"),
                                send("* LIST () \".\" \"INBOX.Caf&AOk-\""),
                                send("* LIST () \".\" \"INBOX.Caf&AOk-.Lebenslauf &- CV\""), send("a4 OK"),
                                expect("a5 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"),
                                send("a5 OK")}});
  auto client = rig.client(server.port());
  auto folders = rig.run(client->list_folders());
  // ASSERT rather than EXPECT: the loop below dereferences the result, which must not happen when
  // it holds an error.
  ASSERT_TRUE(folders.has_value()) << imap_error_display(folders.error());
  std::string listed;
  for (const auto& f : *folders) listed += (listed.empty() ? "" : ", ") + f.name + "=" + f.display_name;
  // A hex escape in C++ takes in every hex digit that follows it. Here a comma, a slash or the
  // closing quote comes after \xa9; a letter from a to f in that place would change the byte.
  EXPECT_EQ(listed, "INBOX=INBOX, INBOX.Caf&AOk-=Caf\xc3\xa9, INBOX.Caf&AOk-.Lebenslauf &- CV=Caf\xc3\xa9/Lebenslauf & CV");
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// A special-use listing that loses the connection does not fail the listing, but the next
// operation connects afresh.
TEST(ListFolders, BrokenSpecialUseListingStillAnswersThePlainOne) {
  ClientRig rig;
  const std::vector<std::string> caps = {"IMAP4rev1", "SPECIAL-USE"};
  // The second script serves the reconnect, with a sign-in of its own and tags starting again at
  // a4. It expects SELECT first, so a client that repeated the listing after the loss would not
  // match it.
  FakeImapServer server(rig.rt.executor(),
                        {signed_in(caps) + Script{expect("a4 LIST \"\" *"), send("* LIST () \"/\" INBOX"),
                                                  send("a4 OK"), expect("a5 LIST (SPECIAL-USE) \"\" \"*\""), close()},
                         signed_in(caps) + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")}});
  auto client = rig.client(server.port());
  // The plain entries were already collected when the connection went away. Without NAMESPACE
  // among the capabilities nothing more is asked of the server, so the listing returns them as
  // they are.
  EXPECT_EQ(shown(rig.run(client->list_folders())), "INBOX:inbox");
  EXPECT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  EXPECT_EQ(server.connections(), 2u);
}

// Roles are remembered from a listing until a folder is created, renamed or deleted; a role no
// folder has is looked for anew each time.
TEST(FindFolderByRole, RemembersUntilTheFolderTreeChanges) {
  ClientRig rig;
  // Zed is sent before Bin2 on purpose. Roles are remembered after sorting, and the first folder
  // of a role wins, so Bin2 has to come out although the server named Zed first.
  const Script listing = {send("* LIST (\\Trash) \"/\" Zed"), send("* LIST (\\Trash) \"/\" Bin2"),
                          send("* LIST () \"/\" INBOX")};
  // The listing under a5 is empty. Remembering only adds roles, so that answer would not drop
  // Bin2; it is the CREATE under a6 that clears them and makes the listing under a7 necessary.
  FakeImapServer server(rig.rt.executor(),
                        {signed_in({"IMAP4rev1"}) + Script{expect("a4 LIST \"\" *")} + listing +
                         Script{send("a4 OK"), expect("a5 LIST \"\" *"), send("a5 OK"), expect("a6 CREATE \"New\""),
                                send("a6 OK"), expect("a7 LIST \"\" *")} +
                         listing + Script{send("a7 OK")}});
  auto client = rig.client(server.port());
  // find_folder_by_role needs a session, and run_operation hands one to its body, so the lookup is
  // wrapped in an operation. EXPECT is used because ASSERT works only in functions that return
  // void; a failed lookup comes back as "(failed)".
  auto find = [&](FolderRole role) {
    auto r = rig.run(client->run_operation<std::optional<std::string>>(
        RetryRule::read, false, [&](ImapSession& s) { return client->find_folder_by_role(s, role); }));
    EXPECT_TRUE(r.has_value());
    return r ? r->value_or("(none)") : "(failed)";
  };
  EXPECT_EQ(find(FolderRole::trash), "Bin2");  // the first of the role in name order
  EXPECT_EQ(find(FolderRole::trash), "Bin2");  // remembered: nothing sent
  EXPECT_EQ(find(FolderRole::sent), "(none)");  // not there: listed again
  EXPECT_EQ(shown(rig.run(made(client->create_folder("New")))), "ok");
  EXPECT_EQ(find(FolderRole::trash), "Bin2");  // forgotten after the create: listed again
  // Four lookups but three LISTs: the second lookup of trash is answered from memory, and the log
  // proves that nothing was sent for it.
  EXPECT_EQ(labels_after_sign_in(*client), (std::vector<std::string>{"LIST", "LIST", "CREATE", "LIST"}));
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// Creating, renaming and deleting folders. Each case starts on an open connection with INBOX
// selected (tags a4 and on), so that a lost connection can be retried.
TEST(FolderChanges, CommandsClosingAndRetries) {
  // Covers three questions at once: what goes on the wire, what happens when an answer is lost,
  // and whether the session still has its current folder. In this table a retry is expected only
  // where the lost command was the first one the operation sent; the DELETE that follows an
  // UNSELECT ends in the timeout error instead.
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    // A function rather than a ready awaitable, because the client it acts on is not made until
    // the loop reaches the case.
    std::function<asio::awaitable<std::expected<void, ImapError>>(ImapClient&)> operation;
    Script first;                     // after "a4 SELECT INBOX" was answered
    // Its tags start at a4, not a5, since no SELECT is repeated after the reconnect: the first
    // command there is the LIST that checks whether the lost change was made.
    std::optional<Script> second;     // a second connection, after the sign-in
    std::string expected;
    // Holds events as well as commands: "reconnecting" and "no answer in 30 s" are entries of the
    // log too. A name that can't be sent still leaves its CREATE label, though the script expects
    // no command.
    std::vector<std::string> labels;  // after the sign-in and the SELECT
    // False when the operation names INBOX itself, even if the server then refuses the DELETE: the
    // session forgets the folder before the command goes out. True for other names, also across a
    // reconnect.
    bool current_folder_left;         // whether an operation on the current folder still finds INBOX
  };
  const std::vector<std::string> with_unselect = {"IMAP4rev1", "UNSELECT"};
  const std::vector<std::string> plain = {"IMAP4rev1"};
  const std::vector<Case> cases = {
      {"deleting the open folder closes it first", with_unselect,
       [](ImapClient& c) { return c.delete_folder("INBOX"); },
       {expect("a5 UNSELECT"), send("a5 OK"), expect("a6 DELETE \"INBOX\""), send("a6 OK")}, std::nullopt, "ok",
       {"UNSELECT", "DELETE"}, false},
      {"without UNSELECT only DELETE goes out, and the folder is forgotten all the same", plain,
       [](ImapClient& c) { return c.delete_folder("INBOX"); }, {expect("a5 DELETE \"INBOX\""), send("a5 OK")},
       std::nullopt, "ok", {"DELETE"}, false},
      {"deleting another folder leaves the current one", with_unselect,
       [](ImapClient& c) { return c.delete_folder("Old"); }, {expect("a5 DELETE \"Old\""), send("a5 OK")}, std::nullopt,
       "ok", {"DELETE"}, true},
      {"a refused UNSELECT does not stop the DELETE", with_unselect,
       [](ImapClient& c) { return c.delete_folder("INBOX"); },
       {expect("a5 UNSELECT"), send("a5 BAD no"), expect("a6 DELETE \"INBOX\""), send("a6 NO [INUSE] busy")},
       std::nullopt, "The server refused: [INUSE] busy", {"UNSELECT", "DELETE"}, false},
      {"a DELETE after an UNSELECT is not retried", with_unselect,
       [](ImapClient& c) { return c.delete_folder("INBOX"); },
       {expect("a5 UNSELECT"), send("a5 OK"), expect("a6 DELETE \"INBOX\""), stall()}, std::nullopt,
       "The mail server didn't answer in time.", {"UNSELECT", "DELETE", "no answer in 30 s"}, false},
      {"a lost DELETE that had been carried out: the retry finds the folder gone", plain,
       [](ImapClient& c) { return c.delete_folder("Old"); }, {expect("a5 DELETE \"Old\""), close()},
       Script{expect("a4 LIST \"\" \"Old\""), send("a4 OK")}, "ok",
       {"DELETE", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST"}, true},
      {"a lost DELETE that had not been carried out is sent again", plain,
       [](ImapClient& c) { return c.delete_folder("Old"); }, {expect("a5 DELETE \"Old\""), close()},
       Script{expect("a4 LIST \"\" \"Old\""), send("* LIST () \"/\" Old"), send("a4 OK"), expect("a5 DELETE \"Old\""),
              send("a5 OK")},
       "ok", {"DELETE", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST", "DELETE"}, true},
      {"a name with a double quote goes out escaped", plain,
       [](ImapClient& c) { return made(c.create_folder("Say \"hi\"")); },
       {expect("a5 CREATE \"Say \\\"hi\\\"\""), send("a5 OK")}, std::nullopt, "ok", {"CREATE"}, true},
      {"a name with a line break is logged, not sent", plain,
       [](ImapClient& c) { return made(c.create_folder("two\nlines")); }, {}, std::nullopt,
       "That name can't be sent to the mail server.", {"CREATE"}, true},
      {"a refusal keeps the server's words", plain, [](ImapClient& c) { return made(c.create_folder("Sent")); },
       {expect("a5 CREATE \"Sent\""), send("a5 NO [ALREADYEXISTS] Mailbox already exists")}, std::nullopt,
       "The server refused: [ALREADYEXISTS] Mailbox already exists", {"CREATE"}, true},
      // The server made the folder and the answer was lost: the retry must not turn that into
      // "already exists".
      {"a lost CREATE that had been carried out: the retry finds the folder", plain,
       [](ImapClient& c) { return made(c.create_folder("Receipts")); }, {expect("a5 CREATE \"Receipts\""), close()},
       Script{expect("a4 LIST \"\" \"Receipts\""), send("* LIST (\\HasNoChildren) \"/\" Receipts"), send("a4 OK")},
       "ok", {"CREATE", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST"}, true},
      {"a lost CREATE that had not been carried out is sent again", plain,
       [](ImapClient& c) { return made(c.create_folder("Receipts")); }, {expect("a5 CREATE \"Receipts\""), stall()},
       Script{expect("a4 LIST \"\" \"Receipts\""), send("* LIST () \"/\" Receipts2"), send("a4 OK"),
              expect("a5 CREATE \"Receipts\""), send("a5 OK")},
       "ok", {"CREATE", "no answer in 30 s", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST", "CREATE"}, true},
      {"renaming the open folder closes it first", with_unselect,
       [](ImapClient& c) { return c.rename_folder("INBOX", "Old \\ Inbox"); },
       {expect("a5 UNSELECT"), send("a5 OK"), expect("a6 RENAME \"INBOX\" \"Old \\\\ Inbox\""), send("a6 OK")},
       std::nullopt, "ok", {"UNSELECT", "RENAME"}, false},
      {"a lost RENAME that had been carried out: the retry finds the new name", plain,
       [](ImapClient& c) { return c.rename_folder("Work", "Job"); }, {expect("a5 RENAME \"Work\" \"Job\""), close()},
       Script{expect("a4 LIST \"\" \"Work\""), send("a4 OK"), expect("a5 LIST \"\" \"Job\""),
              send("* LIST () \"/\" Job"), send("a5 OK")},
       "ok", {"RENAME", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST", "LIST"}, true},
      {"a lost RENAME with the old folder still there is sent again", plain,
       [](ImapClient& c) { return c.rename_folder("Work", "Job"); }, {expect("a5 RENAME \"Work\" \"Job\""), close()},
       Script{expect("a4 LIST \"\" \"Work\""), send("* LIST () \"/\" Work"), send("a4 OK"),
              expect("a5 LIST \"\" \"Job\""), send("a5 OK"), expect("a6 RENAME \"Work\" \"Job\""),
              send("a6 NO [NONEXISTENT] gone")},
       "The server refused: [NONEXISTENT] gone",
       {"RENAME", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "LIST", "LIST", "RENAME"}, true},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    // Built up with room for both: g++ 12 at -O3 misreads a one-element list grown by push_back.
    std::vector<Script> scripts;
    scripts.reserve(2);
    // The SELECT takes a4 in every case, which is why the first scripts begin at a5.
    scripts.push_back(signed_in(c.capabilities) + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")} +
                      c.first);
    if (c.second) scripts.push_back(signed_in(c.capabilities) + *c.second);
    FakeImapServer server(rig.rt.executor(), scripts);
    auto client = rig.client(server.port());
    // A failure here leaves the whole test, not just this case. The steps below need INBOX
    // selected and the SELECT in the log.
    ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value()) << c.name;
    EXPECT_EQ(shown(rig.run(c.operation(*client))), c.expected) << c.name;
    // Taken before the extra operation below, so that nothing it might log can get into the
    // comparison.
    auto labels = labels_after_sign_in(*client);
    labels.erase(labels.begin());  // the SELECT
    EXPECT_EQ(labels, c.labels) << c.name;
    // Session state is reached through an operation, so a second one reads it. Its body sends no
    // command; it only returns the current folder, or "(none)" once that was forgotten.
    auto current = rig.run(client->run_operation<std::string>(
        RetryRule::read, false, [](ImapSession& s) -> asio::awaitable<std::expected<std::string, SessionFailure>> {
          co_return s.current_folder.value_or("(none)");
        }));
    EXPECT_EQ(*current == "INBOX", c.current_folder_left) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// A server that keeps every folder under "INBOX." refuses a CREATE at the root: new folders go
// under the personal namespace it names, asked once per connection.
TEST(FolderChanges, NewFoldersGoUnderThePersonalNamespace) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    // Created one after the other by the same client, so a second name also shows whether the
    // namespace answer was kept.
    std::vector<std::string> typed;
    Script conversation;  // after the sign-in (tags a4 on)
    // The wire names that create_folder returns, or the error's text in place of a name.
    std::vector<std::string> expected;
  };
  const std::vector<std::string> with_namespace = {"IMAP4rev1", "NAMESPACE"};
  // The prefix "INBOX" with delimiter "." becomes "INBOX.", so Junk is created as INBOX.Junk.
  // INBOX is recognised before the prefix is applied, otherwise it would turn into INBOX.INBOX. A
  // refusal counts as asked: after the NO under a4 both folders go to the root and NAMESPACE is
  // not repeated. An answer of NIL yields no namespace and leads to the root as well.
  const std::vector<Case> cases = {
      {"the INBOX. prefix, asked once for two folders", with_namespace, {"Archive", "Trash"},
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"), send("a4 OK"),
        expect("a5 CREATE \"INBOX.Archive\""), send("a5 OK"), expect("a6 CREATE \"INBOX.Trash\""), send("a6 OK")},
       {"INBOX.Archive", "INBOX.Trash"}},
      {"a name inside the prefix and the inbox itself stay as typed", with_namespace, {"INBOX.Work", "INBOX"},
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"), send("a4 OK"),
        expect("a5 CREATE \"INBOX.Work\""), send("a5 OK"), expect("a6 CREATE \"INBOX\""), send("a6 OK")},
       {"INBOX.Work", "INBOX"}},
      {"a prefix without its delimiter gets it", with_namespace, {"Junk"},
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"INBOX\" \".\")) NIL NIL"), send("a4 OK"),
        expect("a5 CREATE \"INBOX.Junk\""), send("a5 OK")},
       {"INBOX.Junk"}},
      {"an empty prefix: the root", with_namespace, {"Archive"},
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"\" \"/\")) NIL NIL"), send("a4 OK"),
        expect("a5 CREATE \"Archive\""), send("a5 OK")},
       {"Archive"}},
      {"no personal namespace, or a refused question: the root", with_namespace, {"Archive", "Sent"},
       {expect("a4 NAMESPACE"), send("a4 NO not now"), expect("a5 CREATE \"Archive\""), send("a5 OK"),
        expect("a6 CREATE \"Sent\""), send("a6 OK")},
       {"Archive", "Sent"}},
      {"an unreadable answer: the root", with_namespace, {"Archive"},
       {expect("a4 NAMESPACE"), send("* NAMESPACE NIL NIL NIL"), send("a4 OK"), expect("a5 CREATE \"Archive\""),
        send("a5 OK")},
       {"Archive"}},
      {"a server without NAMESPACE is not asked", {"IMAP4rev1"}, {"Archive"},
       {expect("a4 CREATE \"Archive\""), send("a4 OK")}, {"Archive"}},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {signed_in(c.capabilities) + c.conversation});
    auto client = rig.client(server.port());
    std::vector<std::string> got;
    // A second NAMESPACE would take tag a6, where the two-folder scripts expect the next CREATE,
    // and would show up in the server's problems.
    for (const auto& name : c.typed) {
      auto r = rig.run(client->create_folder(name));
      got.push_back(r ? *r : imap_error_display(r.error()));
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// A folder renamed on such a server gets its new name under the personal namespace too, as a
// new folder does; the old name is the folder's identity, sent as it stands.
TEST(FolderChanges, ARenamedFolderStaysUnderThePersonalNamespace) {
  struct Case {
    const char* name;
    // The two names are treated differently: old_name is a wire name and never gets the prefix,
    // typed is the user's text and is encoded first and placed under the prefix afterwards.
    std::string old_name, typed;
    Script conversation;  // after the sign-in (tags a4 on)
  };
  // Job becomes INBOX.Job. The second name is already inside the prefix, so only its encoding
  // changes, from the UTF-8 bytes to "&AOk-". No folder is selected and nothing is retried, so
  // neither UNSELECT nor LIST comes between NAMESPACE and RENAME.
  const std::vector<Case> cases = {
      {"a typed name goes under the prefix", "INBOX.Work", "Job",
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"), send("a4 OK"),
        expect("a5 RENAME \"INBOX.Work\" \"INBOX.Job\""), send("a5 OK")}},
      {"a name inside the prefix stays as typed", "INBOX.Work", "INBOX.Caf\xc3\xa9",
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"INBOX.\" \".\")) NIL NIL"), send("a4 OK"),
        expect("a5 RENAME \"INBOX.Work\" \"INBOX.Caf&AOk-\""), send("a5 OK")}},
      {"an empty prefix: the root", "Work", "Job",
       {expect("a4 NAMESPACE"), send("* NAMESPACE ((\"\" \"/\")) NIL NIL"), send("a4 OK"),
        expect("a5 RENAME \"Work\" \"Job\""), send("a5 OK")}},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {signed_in({"IMAP4rev1", "NAMESPACE"}) + c.conversation});
    auto client = rig.client(server.port());
    EXPECT_EQ(shown(rig.run(client->rename_folder(c.old_name, c.typed))), "ok") << c.name;
    // rename_folder returns no name, so the "ok" above says nothing about where the folder went.
    // The RENAME line in the script, checked through the problems, is what pins down the new wire
    // name.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
