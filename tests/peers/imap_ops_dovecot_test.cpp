// Every mailbox operation of the client against real Dovecot servers, with doveadm changing the
// mailbox as another client would. Each test works in folders of its own, so the tests stay
// apart from each other and from the sign-in tests that read INBOX.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/codec.hpp"
#include "runtime/test_support.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::imap {
namespace {

using namespace peers;
using namespace std::chrono_literals;

std::string message(const std::string& subject, const std::string& body = "Hello.",
                    const std::string& id = {}) {
  std::string local = id.empty() ? subject : id;
  std::replace(local.begin(), local.end(), ' ', '-');
  return "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + local +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// Delivers a message as another client would. The text must not be empty, because doveadm() writes
// to the command's standard input only when there is something to write.
void save(const Peer& p, const std::string& folder, const std::string& text) {
  doveadm(p, "save", {"-m", folder}, text);
}

// Creates the folder from outside the client under test and returns its full name, which callers
// must use from then on. A failure throws and so ends the test. The folder is not removed
// afterwards.
std::string make_folder(const Peer& p, const std::string& base) {
  const auto name = unique_folder(base);
  doveadm(p, "mailbox create", {name});
  return name;
}

// The commands in the order the client logged them. Tests note the length of this list before an
// operation and compare what was added after it, which shows the path the client took on the wire.
std::vector<std::string> labels(const ImapClient& c) {
  std::vector<std::string> out;
  for (const auto& e : c.shared_log()->entries()) out.push_back(e.label);
  return out;
}
// The labels logged from `from` on.
std::vector<std::string> labels_since(const ImapClient& c, std::size_t from) {
  // The start is clamped to the size, so a position past the end gives an empty list instead of an
  // iterator beyond it.
  auto all = labels(c);
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
  return all;
}

// Keeps the order of the headers, so a comparison with a list of UIDs checks the sorting as well
// as the selection.
std::vector<std::uint32_t> uids_of(const std::vector<mime::MessageHeader>& headers) {
  std::vector<std::uint32_t> out;
  for (const auto& h : headers) out.push_back(h.uid);
  return out;
}

// Unwraps a result that the test can't go on without. On an error it throws the sentence a user
// would see, and GoogleTest reports the exception as a failure of the running test. Where a
// refusal is expected, the tests look at the result directly instead.
template <class T>
T must(std::expected<T, ImapError> r) {
  if (!r) throw std::runtime_error(imap_error_display(r.error()));
  return std::move(*r);
}
// Operations without a value need this overload: it is preferred to the template, whose body moves
// a value out of the result, and here there is none.
inline void must(std::expected<void, ImapError> r) {
  if (!r) throw std::runtime_error(imap_error_display(r.error()));
}

// The same roles have to be found behind different names, such as "Sent" on one variant and
// "[Gmail]/Sent Mail" on the other.
TEST(DovecotOps, FoldersWithTheirRoles) {
  Rig rig;
  for (const auto* variant : {"default", "gmail"}) {
    const auto p = peer(variant);
    auto client = rig.client(p);
    const auto folders = must(rig.run(client->list_folders()));
    // Looking a name up with at() throws when the folder wasn't listed, so a missing folder fails
    // the test instead of passing as a default role.
    std::map<std::string, FolderRole> roles;
    for (const auto& f : folders) roles[f.name] = f.role;
    if (std::string(variant) == "default") {
      EXPECT_EQ(roles.at("INBOX"), FolderRole::inbox);
      EXPECT_EQ(roles.at("Sent"), FolderRole::sent);
      EXPECT_EQ(roles.at("Drafts"), FolderRole::drafts);
      EXPECT_EQ(roles.at("Trash"), FolderRole::trash);
      EXPECT_EQ(roles.at("Junk"), FolderRole::junk);
      EXPECT_EQ(roles.at("Archive"), FolderRole::archive);
    } else {
      EXPECT_EQ(roles.at("[Gmail]/All Mail"), FolderRole::archive);
      EXPECT_EQ(roles.at("[Gmail]/Sent Mail"), FolderRole::sent);
      EXPECT_EQ(roles.at("[Gmail]/Trash"), FolderRole::trash);
      EXPECT_EQ(roles.at("[Gmail]/Spam"), FolderRole::junk);
      EXPECT_EQ(roles.at("[Gmail]/Drafts"), FolderRole::drafts);
    }
    EXPECT_TRUE(std::is_sorted(folders.begin(), folders.end(),
                               [](const RemoteFolder& a, const RemoteFolder& b) { return a.name < b.name; }));
    EXPECT_EQ(folders.front().delimiter, '/');
    // Every variant offers SPECIAL-USE and NAMESPACE: the plain listing, the special-use one,
    // and the personal namespace, whose prefix the shown names go without.
    EXPECT_EQ(labels_since(*client, 3), (std::vector<std::string>{"LIST", "LIST", "NAMESPACE"})) << variant;
    rig.run(client->logout());
  }
}

TEST(DovecotOps, CreateRenameAndDeleteFolders) {
  Rig rig;
  const auto p = peer("default");
  auto client = rig.client(p);
  const auto name = unique_folder("Projects");
  // The quotation marks make the client escape the name when it sends it and undo that when it
  // reads the listing.
  const auto renamed = unique_folder("Done \"quoted\"");
  // Asks the server again on each call, so every check below sees the folders as they are after
  // the step before it.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : must(rig.run(client->list_folders()))) out.push_back(f.name);
    return out;
  };
  must(rig.run(client->create_folder(name)));
  auto listed = names();
  EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
  // Creating it again: the server's words.
  auto again = rig.run(client->create_folder(name));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<ImapError::Refused>()) << imap_error_display(again.error());
  // Renaming the open folder closes it first; then no folder is current.
  must(rig.run(client->select_folder(name)));
  // Counted after the SELECT, so that the comparison below sees only what the rename itself sent.
  const auto before = labels(*client).size();
  must(rig.run(client->rename_folder(name, renamed)));
  EXPECT_EQ(labels_since(*client, before), (std::vector<std::string>{"UNSELECT", "RENAME"}));
  // The client answers this with a sentence of its own. Had it still taken the old folder for the
  // open one, it would have sent a FETCH with nothing selected.
  auto none = rig.run(client->fetch_newest_headers(5, 5));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(imap_error_display(none.error()), "No folder is open on the mail server.");
  // The old name must be gone and the new one present, since a copy under a second name would pass
  // a check of the new name alone.
  listed = names();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), renamed), listed.end());
  must(rig.run(client->delete_folder(renamed)));
  listed = names();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), renamed), listed.end());
  rig.run(client->logout());
}

// Folder names beyond ASCII and with "&": created from what the user typed, listed under the
// server's own name (modified UTF-7) with the decoded name beside it, and used by that name.
TEST(DovecotOps, FolderNamesRoundTripThroughModifiedUtf7) {
  Rig rig;
  const auto p = peer("default");
  auto client = rig.client(p);
  const std::string tag = unique_folder("");  // "-" and a part no other test process uses
  struct Case {
    std::string typed;     // what the user types
    std::string expected;  // the server's own name
  };
  // In modified UTF-7, é (U+00E9) is the 16 bits 00 E9, which in groups of six bits give A, O and
  // k, written "&AOk-". The closing "-" belongs to the encoding and the tag starts with a dash of
  // its own, so two dashes follow each other in the real name. "/" stays as it is because it
  // separates the levels, and a plain "&" becomes "&-".
  const std::vector<Case> cases = {
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e" + tag, "&ZeVnLIqe-" + tag},  // 日本語
      {"Caf\xc3\xa9" + tag, "Caf&AOk-" + tag},
      {"Caf\xc3\xa9" + tag + "/R\xc3\xa9sum\xc3\xa9", "Caf&AOk-" + tag + "/R&AOk-sum&AOk-"},
      {"Tom & Jerry" + tag, "Tom &- Jerry" + tag},
  };
  // All of them are created before the one listing below, so each name also has to be found among
  // the others.
  for (const auto& c : cases) must(rig.run(client->create_folder(c.typed)));
  const auto listed = must(rig.run(client->list_folders()));
  for (const auto& c : cases) {
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const RemoteFolder& f) { return f.name == c.expected; });
    ASSERT_NE(found, listed.end()) << c.expected;
    EXPECT_EQ(found->display_name, c.typed) << c.expected;
    // Used by the server's own name: a message goes in and comes back.
    auto uid = must(rig.run(client->append_message(found->name, message("In " + c.expected, "Hi.", "utf7" + c.expected),
                                                     false, false)));
    // The default variant has UIDPLUS, so the server's answer to APPEND carries the new UID. The
    // value is read with *uid further down.
    EXPECT_TRUE(uid.has_value()) << c.expected;
    const auto status = must(rig.run(client->select_folder(found->name)));
    EXPECT_EQ(status.exists, 1u) << c.expected;
    // The folder is new and holds one message, so the UID reported by the append and the one
    // fetched must be the same.
    EXPECT_EQ(uids_of(must(rig.run(client->fetch_newest_headers(5, status.exists)))), std::vector<std::uint32_t>{*uid})
        << c.expected;
  }
  // Renamed to another typed name, and deleted by identity.
  const std::string renamed_typed = "\xe6\x97\xa5\xe6\x9c\xac" + tag + " & more";
  // The first argument is the server's own name and the second is what the user typed. Mixing them
  // up would encode a name twice or send it without encoding.
  must(rig.run(client->rename_folder(cases[0].expected, renamed_typed)));
  const auto after = must(rig.run(client->list_folders()));
  const auto renamed = std::find_if(after.begin(), after.end(), [&](const RemoteFolder& f) { return f.display_name == renamed_typed; });
  ASSERT_NE(renamed, after.end());
  // Two characters are 32 bits, which take six base64 letters with the last four bits filled with
  // zeros, hence "ZeVnLA" where the three characters above gave eight letters.
  EXPECT_EQ(renamed->name, "&ZeVnLA-" + tag + " &- more");
  must(rig.run(client->delete_folder(renamed->name)));
  // The subfolder goes before its parent, which the loop below deletes. The loop starts at 1
  // because the first folder is already gone under its new name, and it passes over 2 for the same
  // reason.
  must(rig.run(client->delete_folder(cases[2].expected)));
  for (std::size_t i = 1; i < cases.size(); ++i)
    if (i != 2) must(rig.run(client->delete_folder(cases[i].expected)));
  rig.run(client->logout());
}

// Headers newest first, since a UID, below a UID across gaps of thousands of UIDs after
// expunges, and by UID list; flags as another client changes them.
TEST(DovecotOps, HeadersAndFlagsWithSparseUids) {
  Rig rig;
  const auto p = peer("default");
  const auto folder = make_folder(p, "Sparse");
  // A new folder numbers its messages from 1, so the subject "Sparse 3" also has UID 3. The steps
  // below rely on that.
  for (int i = 1; i <= 6; ++i) save(p, folder, message("Sparse " + std::to_string(i)));
  // UIDs 1..6; then 3 and 4 go, and the next UID jumps far ahead.
  doveadm(p, "expunge", {"mailbox", folder, "uid", "3:4"});
  // Raises the next UID without storing anything, so the message saved after it gets 9000 and
  // leaves a gap of thousands behind 6.
  doveadm(p, "mailbox update", {"--min-next-uid", "9000", folder});
  save(p, folder, message("Sparse 7"));
  doveadm(p, "flags add", {"\\Flagged", "mailbox", folder, "uid", "2"});

  auto client = rig.client(p);
  const auto status = must(rig.run(client->select_folder(folder)));
  // Six messages less two expunged plus one saved makes five, while the next UID is one past 9000.
  // A client that took UIDs for a count or for positions would go wrong from here on.
  EXPECT_EQ(status.exists, 5u);
  EXPECT_EQ(status.uid_next, 9001u);
  const auto newest = must(rig.run(client->fetch_newest_headers(3, status.exists)));
  // The three newest messages are chosen, but they come back in ascending order of UID, with the
  // latest last.
  EXPECT_EQ(uids_of(newest), (std::vector<std::uint32_t>{5, 6, 9000}));
  EXPECT_EQ(newest[2].subject, "Sparse 7");
  EXPECT_EQ(newest[2].message_id, "<Sparse-7@example.com>");
  // The starting UID is included: 6 itself comes back.
  EXPECT_EQ(uids_of(must(rig.run(client->fetch_headers_since(6)))), (std::vector<std::uint32_t>{6, 9000}));
  // In IMAP the range 9001:* also matches the message with the highest UID, here 9000, so the
  // client must not hand that one on as new.
  EXPECT_EQ(uids_of(must(rig.run(client->fetch_headers_since(9001)))), std::vector<std::uint32_t>{});
  // Below 9000: the probe steps over the gap up to the message at 9000.
  const auto below = must(rig.run(client->fetch_headers_below(8999, 3)));
  EXPECT_EQ(uids_of(below), (std::vector<std::uint32_t>{2, 5, 6}));
  // The start lies inside the gap and more messages are asked for than exist. The answer is the
  // four there are, without an error.
  EXPECT_EQ(uids_of(must(rig.run(client->fetch_headers_below(3000, 10)))), (std::vector<std::uint32_t>{1, 2, 5, 6}));
  // The UIDs are given out of order and one of them no longer exists. The result is in ascending
  // order and simply lacks the missing one.
  const auto by_uid = must(rig.run(client->fetch_headers_for_uids({9000, 3, 1})));
  EXPECT_EQ(uids_of(by_uid), (std::vector<std::uint32_t>{1, 9000}));  // 3 is gone

  // The pair holds the two ends of a UID range. Only messages that exist get an entry in the map,
  // so there are five for a range of 9000.
  auto flags = must(rig.run(client->fetch_flags_in_range({1, 9000})));
  EXPECT_EQ(flags.size(), 5u);
  EXPECT_TRUE(flags.at(2).flagged);
  EXPECT_FALSE(flags.at(1).seen);
  // Marks the messages read and takes the flag away in the same call: message 2 was flagged by
  // doveadm and must lose the flag, while all three become read.
  must(rig.run(client->set_flags(true, false, {1, 2, 9000}, folder)));
  flags = must(rig.run(client->fetch_flags_for_uids({1, 2, 4, 9000})));
  // UID 4 was expunged, so four UIDs asked for give three entries.
  EXPECT_EQ(flags.size(), 3u);
  EXPECT_TRUE(flags.at(1).seen && flags.at(9000).seen && flags.at(2).seen);
  EXPECT_FALSE(flags.at(2).flagged);
  // Another client's change shows up.
  doveadm(p, "flags remove", {"\\Seen", "mailbox", folder, "uid", "1"});
  // The change was made behind the client's back while the folder was open, so the right answer
  // can only come from the server and not from what the client set earlier.
  EXPECT_FALSE(must(rig.run(client->fetch_flags_for_uids({1}))).at(1).seen);
  rig.run(client->logout());
}

TEST(DovecotOps, WholeMessagesAttachmentsAndSearch) {
  Rig rig;
  const auto p = peer("default");
  const auto folder = make_folder(p, "Bodies");
  const std::string picture(3000, 'P');
  // The nesting is the usual one of a mail with a picture in its text: mixed holds related and the
  // PDF, related holds alternative and the picture, and alternative holds the plain and the HTML
  // text. Each text has its own transfer encoding, and the sender and the subject are encoded
  // words.
  const std::string mixed =
      "From: =?UTF-8?Q?J=C3=BCrgen?= <juergen@example.com>\r\nTo: alice@example.com\r\n"
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\nMessage-ID: <mixed@example.com>\r\n"
      "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: multipart/related; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nH\xc3\xa4llo Welt\r\n"
      "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>H=C3=A4llo <img src=3D\"cid:pic@x\"></p>\r\n--alt--\r\n"
      "--inner\r\nContent-Type: image/png\r\nContent-ID: <pic@x>\r\nContent-Disposition: inline; filename=pic.png\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      std::string("UFBQ") + "\r\n--inner--\r\n"
      "--outer\r\nContent-Type: application/pdf; name=report.pdf\r\nContent-Disposition: attachment; filename=report.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--outer--\r\n";
  // The order of the two saves fixes the UIDs used below: the nested message is 1 and the plain
  // one is 2.
  save(p, folder, mixed);
  save(p, folder, message("Plain one", "Nothing special here."));

  auto client = rig.client(p);
  const auto fetched = must(rig.run(client->fetch_message(1, folder)));
  ASSERT_TRUE(fetched.text.has_value());
  EXPECT_TRUE(fetched.text->starts_with("H\xc3\xa4llo Welt")) << *fetched.text;
  ASSERT_TRUE(fetched.html.has_value());
  EXPECT_NE(fetched.html->find("cid:pic@x"), std::string::npos);
  // The two texts are not counted as attachments, but the inline picture is, ahead of the PDF as
  // in the message.
  ASSERT_EQ(fetched.attachments.size(), 2u);
  EXPECT_EQ(fetched.attachments[0].filename, "pic.png");
  EXPECT_TRUE(fetched.attachments[0].is_inline);
  EXPECT_EQ(fetched.attachments[0].data, "PPP");  // a small inline picture comes with its bytes
  EXPECT_EQ(fetched.attachments[1].filename, "report.pdf");
  // The PDF's bytes stay on the server. Its section is what fetch_attachment needs to get them,
  // and what comes back is already decoded from base64.
  EXPECT_FALSE(fetched.attachments[1].data.has_value());
  EXPECT_EQ(must(rig.run(client->fetch_attachment(1, folder, fetched.attachments[1].section))), "%PDF-1.4\n");
  auto gone = rig.run(client->fetch_message(77, folder));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(imap_error_display(gone.error()), "The message is no longer on the server.");
  // Downloading never marks a message read.
  EXPECT_FALSE(must(rig.run(client->fetch_flags_for_uids({1}))).at(1).seen);

  // Searching in UTF-8, on words the server decodes from the encoded headers.
  EXPECT_EQ(must(rig.run(client->search({.from = {"J\xc3\xbcrgen"}}, folder, 10))), std::vector<std::uint32_t>{1});
  EXPECT_EQ(must(rig.run(client->search({.subject = {"K\xc3\xb6ln"}}, folder, 10))), std::vector<std::uint32_t>{1});
  EXPECT_EQ(must(rig.run(client->search({.text = {"special"}}, folder, 10))), std::vector<std::uint32_t>{2});
  // Both messages are unread and the limit is 1, so the result shows that the newest match is the
  // one kept. It also depends on the download above having left message 1 unread.
  EXPECT_EQ(must(rig.run(client->search({.seen = false}, folder, 1))), std::vector<std::uint32_t>{2});
  // An identifier that nobody has adds nothing to the result and is no error.
  EXPECT_EQ(must(rig.run(client->find_uid_by_message_id({"<mixed@example.com>", "<nope@x>"}, folder))),
            std::vector<std::uint32_t>{1});
  rig.run(client->logout());
}

// Attachments left on the server show their files' sizes to the byte (37 bytes as 37 and
// 3,000,000 as 3,000,000), worked out from the ends of their base64 text, whatever its padding.
TEST(DovecotOps, AttachmentSizesAreTheFilesSizes) {
  Rig rig;
  const auto p = peer("default");
  const auto folder = make_folder(p, "Sizes");
  std::string message_text =
      "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: Sizes\r\nMessage-ID: <sizes@example.com>\r\n"
      "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nTwo files.\r\n";
  // The two sizes end their base64 differently. 37 bytes are twelve groups of three and one byte
  // more, so the 52 characters end in "==", while 3,000,000 divides by three and its 4,000,000
  // characters have no padding.
  const std::size_t sizes[] = {37, 3'000'000};
  for (const std::size_t size : sizes) {
    std::string file(size, '\0');
    // The factor 131 is odd, so every run of 256 bytes holds each byte value once, zero and line
    // ends included.
    for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<char>((i * 131) % 256);
    const std::string encoded = core::base64_encode(file);
    message_text += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f" +
                    std::to_string(size) + ".bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Lines of 76 characters are the longest MIME allows for base64. Their line ends count in the
    // size the server gives for the part, so three quarters of that size would be too much for the
    // large file. The last line may be shorter, as substr stops at the end.
    for (std::size_t at = 0; at < encoded.size(); at += 76) message_text += encoded.substr(at, 76) + "\r\n";
  }
  message_text += "--b--\r\n";
  save(p, folder, message_text);
  auto client = rig.client(p);
  const auto fetched = must(rig.run(client->fetch_message(1, folder)));
  ASSERT_EQ(fetched.attachments.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fetched.attachments[i].filename, "f" + std::to_string(sizes[i]) + ".bin");
    EXPECT_FALSE(fetched.attachments[i].data.has_value());
    // The data was not downloaded, so this size can't have been counted from the file's own bytes.
    EXPECT_EQ(fetched.attachments[i].size, sizes[i]);
  }
  rig.run(client->logout());
}

// Each capability variant takes its own path, as the protocol log shows.
TEST(DovecotOps, MovesAndDeletesFollowTheCapabilities) {
  struct Case {
    const char* variant;
    std::vector<std::string> move_labels;    // after the SELECT of the source
    std::vector<std::string> delete_labels;  // of the whole delete
    bool delete_unsafe;
  };
  // Without MOVE the client copies, marks and expunges by UID. Without UIDPLUS a move still works
  // in one command, but a delete can't be limited to its own messages, so it is refused before
  // anything is sent, which is why that list of labels is empty.
  const std::vector<Case> cases = {
      {"default", {"UID MOVE"}, {"SELECT", "UID STORE", "UID EXPUNGE"}, false},
      {"no-move", {"UID COPY", "UID STORE", "UID EXPUNGE"}, {"SELECT", "UID STORE", "UID EXPUNGE"}, false},
      {"no-uidplus", {"UID MOVE"}, {}, true},
  };
  Rig rig;
  for (const auto& c : cases) {
    const auto p = peer(c.variant);
    const auto source = make_folder(p, "MoveFrom");
    const auto target = make_folder(p, "MoveTo");
    for (int i = 1; i <= 4; ++i) save(p, source, message("Move " + std::to_string(i)));
    auto client = rig.client(p);
    // Signs in beforehand, so that the labels of the sign-in fall before the count and not among
    // those of the move.
    must(rig.run(client->ensure_connected()));
    auto before = labels(*client).size();
    const auto moved = must(rig.run(client->move_messages({2, 3}, source, target)));
    auto got = labels_since(*client, before + 1);  // after the SELECT
    EXPECT_EQ(got, c.move_labels) << c.variant;
    // The map leads from the UIDs in the source to those in the target, which was empty and so
    // numbers from 1: 2 became 1 and 3 became 2. The server reports these pairs through UIDPLUS,
    // so the variant without it is left out.
    if (std::string(c.variant) != "no-uidplus") {
      EXPECT_EQ(moved, (UidMap{{2, 1}, {3, 2}})) << c.variant;
    }
    EXPECT_EQ(must(rig.run(client->select_folder(target))).exists, 2u) << c.variant;
    // The source is checked last and stays open, yet the delete below selects it again, and its
    // expected labels include that SELECT.
    EXPECT_EQ(must(rig.run(client->select_folder(source))).exists, 2u) << c.variant;

    before = labels(*client).size();
    auto deleted = rig.run(client->delete_messages({4}, source));
    EXPECT_EQ(labels_since(*client, before), c.delete_labels) << c.variant;
    if (c.delete_unsafe) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_TRUE(deleted.error().is<ImapError::MoveUnsafe>());
      // Messages 1 and 4 must both still be there after the refusal.
      EXPECT_EQ(must(rig.run(client->select_folder(source))).exists, 2u) << c.variant;
    } else {
      ASSERT_TRUE(deleted.has_value()) << imap_error_display(deleted.error());
      // Exactly the one message went, not the others.
      EXPECT_EQ(uids_of(must(rig.run(client->fetch_headers_since(1)))), std::vector<std::uint32_t>{1}) << c.variant;
    }
    rig.run(client->logout());
  }
}

// Without UIDPLUS (the relay takes it away, and refuses UID EXPUNGE as such a server does) the
// folder is expunged only while nothing else in it carries \Deleted; with it, by UID EXPUNGE.
TEST(DovecotOps, DeletingAloneExpungesOnlyWhileNothingElseIsMarked) {
  struct Case {
    const char* variant;
    bool another_marked;
    std::vector<std::uint32_t> left;
    std::vector<std::string> labels;
  };
  // A plain EXPUNGE removes everything marked \Deleted in the folder, whoever marked it. So the
  // client searches before it marks its own message and once more just before the EXPUNGE. When
  // the first search finds a foreign mark, it stops there with nothing stored.
  const std::vector<Case> cases = {
      {"default", true, {1, 3}, {"SELECT", "UID STORE", "UID EXPUNGE"}},
      {"no-uidplus", false, {1, 3}, {"SELECT", "UID SEARCH", "UID STORE", "UID SEARCH", "EXPUNGE"}},
      {"no-uidplus", true, {1, 2, 3}, {"SELECT", "UID SEARCH"}},
  };
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + (c.another_marked ? ", another marked" : ""));
    const auto p = peer(c.variant);
    const auto folder = make_folder(p, c.another_marked ? "AloneMarked" : "Alone");  // one per case of a variant
    for (int i = 1; i <= 3; ++i) save(p, folder, message("Alone " + std::to_string(i) + " " + folder));
    // Message 3 plays the part of one that another client has marked but not yet expunged. It must
    // survive the deletion of message 2 on both variants.
    if (c.another_marked) doveadm(p, "flags add", {"\\Deleted", "mailbox", folder, "uid", "3"});
    auto client = rig.client(p);
    must(rig.run(client->ensure_connected()));
    const auto before = labels(*client).size();
    auto deleted = rig.run(client->delete_messages_alone({2}, folder));
    EXPECT_EQ(labels_since(*client, before), c.labels);
    // Three messages left means that nothing was deleted, so this is the case in which the client
    // has to refuse.
    if (c.left.size() == 3) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_TRUE(deleted.error().is<ImapError::MoveUnsafe>());
    } else {
      ASSERT_TRUE(deleted.has_value()) << imap_error_display(deleted.error());
    }
    must(rig.run(client->select_folder(folder)));
    EXPECT_EQ(uids_of(must(rig.run(client->fetch_headers_since(1)))), c.left);
    rig.run(client->logout());
    // A refused deletion takes its marks back; the other client's mark stays.
    if (c.left.size() == 3) {
      // Read through doveadm, so that the server's state counts and not the client's view of it. A
      // mark left on message 2 would let the next EXPUNGE from any client delete it after the user
      // was told that it was not.
      EXPECT_EQ(doveadm(p, "-f flow fetch", {"flags", "mailbox", folder, "uid", "2"}).find("Deleted"),
                std::string::npos);
      EXPECT_NE(doveadm(p, "-f flow fetch", {"flags", "mailbox", folder, "uid", "3"}).find("Deleted"),
                std::string::npos);
    }
  }
}

TEST(DovecotOps, GmailLikeDeleteGoesThroughTheTrash) {
  Rig rig;
  const auto p = peer("gmail");
  const auto folder = make_folder(p, "Label");
  // The folder's unique name goes into the subject and so into the Message-ID, which keeps these
  // messages apart from those of other runs that pass through the same trash.
  for (int i = 1; i <= 3; ++i) save(p, folder, message("Gmail " + std::to_string(i) + " " + folder));
  auto client = rig.client(p);
  // The trash belongs to the whole peer and may hold messages already, so the test compares with
  // this count instead of with zero. The call also signs the client in before the labels are
  // counted.
  const auto trash_before = must(rig.run(client->select_folder("[Gmail]/Trash"))).exists;
  const auto before = labels(*client).size();
  must(rig.run(client->delete_messages({1, 3}, folder)));
  // The caller names no trash folder, so the client lists the folders first. It then moves the
  // messages there, opens the trash, and marks and expunges them by UID, which leaves anything
  // else in the trash alone.
  EXPECT_EQ(labels_since(*client, before),
            (std::vector<std::string>{"LIST", "LIST", "SELECT", "UID MOVE", "SELECT", "UID STORE", "UID EXPUNGE"}));
  EXPECT_EQ(must(rig.run(client->select_folder(folder))).exists, 1u);
  EXPECT_EQ(must(rig.run(client->select_folder("[Gmail]/Trash"))).exists, trash_before);  // deleted there too
  rig.run(client->logout());
}

TEST(DovecotOps, AppendWithTheNewUid) {
  Rig rig;
  const auto p = peer("default");
  const auto folder = make_folder(p, "Appended");
  auto client = rig.client(p);
  const auto first = must(rig.run(client->append_message(folder, message("Appended once"), true, true)));
  // The folder is new, so the appended messages get 1 and 2. The UIDs come from the server's
  // answer to APPEND, before the client has opened the folder.
  EXPECT_EQ(first, 1u);
  const auto second = must(rig.run(client->append_message(folder, message("Appended twice"), false, false)));
  EXPECT_EQ(second, 2u);
  must(rig.run(client->select_folder(folder)));
  // The first message was appended with both switches on and the second with both off, so only the
  // first may show as read.
  const auto flags = must(rig.run(client->fetch_flags_in_range({1, 2})));
  EXPECT_TRUE(flags.at(1).seen);
  EXPECT_FALSE(flags.at(2).seen);
  const auto headers = must(rig.run(client->fetch_headers_for_uids({2})));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].subject, "Appended twice");
  // The name is made up but never created. The server's code [TRYCREATE] must reach the shown
  // text, and the client must not create the folder by itself.
  auto refused = rig.run(client->append_message(unique_folder("Missing"), message("Nowhere"), false, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(imap_error_display(refused.error()).starts_with("The server refused: [TRYCREATE]"))
      << imap_error_display(refused.error());
  rig.run(client->logout());
}

// Another client delivers, flags and expunges while the watcher idles.
TEST(DovecotOps, WatcherWakesOnChangesFromAnotherClient) {
  Rig rig;
  const auto p = peer("default");
  const auto folder = make_folder(p, "Watched");
  save(p, folder, message("Before watching"));
  auto client = rig.client(p);
  auto rx = must(rig.run(client->watch_folder(folder)));
  // Waits for the next report without a time limit. An empty result means that the channel has
  // ended and no more reports will come.
  auto next = [&]() -> std::optional<WatchReport> {
    auto r = rig.run(rx.receive());
    return r;
  };
  // Wait until IDLE runs, then change the folder from outside.
  ASSERT_TRUE(runtime::testing::eventually([&] { return client->protocol_log().find("IDLE") != std::string::npos; }));
  // The log only shows that IDLE was sent. A change made before the server has begun idling could
  // be reported in another way, so the test gives it a moment.
  std::this_thread::sleep_for(200ms);  // the server's answer to IDLE
  save(p, folder, message("Arrived while watching"));
  auto report = next();
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(std::holds_alternative<FolderChange>(report->event));
  EXPECT_EQ(std::get<FolderChange>(report->event), FolderChange::NewMail);
  // This client has changed nothing itself, so the report can't be an echo of its own action.
  EXPECT_FALSE(report->possible_echo);
  // UID 1 is the message saved before the watch began, so the removal concerns mail that the
  // watcher never announced.
  doveadm(p, "expunge", {"mailbox", folder, "uid", "1"});
  for (;;) {  // flag or recent updates may come first
    report = next();
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(std::holds_alternative<FolderChange>(report->event));
    if (std::get<FolderChange>(report->event) == FolderChange::Removed) break;
  }
  // The client itself connects anew for its next operation, beside the watcher.
  must(rig.run(client->select_folder(folder)));
  // The watcher keeps the connection it was started on, so the SELECT above had to open another,
  // and the log says so.
  EXPECT_NE(client->protocol_log().find("reconnecting"), std::string::npos);
  rig.run(client->logout());
  // Reads what is left until the channel ends. The logout must therefore end the watcher as well,
  // or this loop would wait forever. It also makes sure that the watcher is done before the
  // runtime goes away with the Rig.
  while (rig.run(rx.receive())) {
  }

  // Without IDLE the request is refused at once with a sentence for the user, instead of returning
  // a channel that would stay silent.
  auto no_idle = rig.client(peer("no-idle"));
  auto refused = rig.run(no_idle->watch_folder("INBOX"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(imap_error_display(refused.error()), "This mail server can't announce new mail as it arrives.");
  rig.run(no_idle->logout());
}

}  // namespace
}  // namespace qm::imap
