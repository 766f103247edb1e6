#include "imap/folder_name.hpp"

#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

TEST(FolderName, ModifiedUtf7BothWays) {
  struct Case {
    const char* text;
    const char* wire;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},  // 日本語
      {"Caf\xc3\xa9", "Caf&AOk-"},
      {"Caf\xc3\xa9/R\xc3\xa9sum\xc3\xa9", "Caf&AOk-/R&AOk-sum&AOk-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"&", "&-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},  // outside the basic plane: a surrogate pair
      {"a\tb", "a&AAk-b"},               // a control character is encoded too
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_modified_utf7(c.text), c.wire) << c.text;
    EXPECT_EQ(decode_modified_utf7(c.wire), std::optional<std::string>(c.text)) << c.wire;
  }
}

TEST(FolderName, WhatIsNoModifiedUtf7) {
  const char* not_utf7[] = {
      "Caf&AOk",         // no closing "-"
      "Tom & Jerry",     // a bare "&"
      "&AO!-",           // not base64
      "&AOk/-",          // "/" is plain base64's, not this alphabet's
      "&2D0-",           // a lone high surrogate
      "&3gA-",           // a lone low surrogate
      "&AOm-",           // leftover bits that are not zero
      "Caf\xc3\xa9",     // raw 8-bit bytes
  };
  for (const char* name : not_utf7) EXPECT_EQ(decode_modified_utf7(name), std::nullopt) << name;
}

TEST(FolderName, ShownSentAndTypedForms) {
  struct Case {
    const char* name;
    std::string input;
    bool utf8;
    std::string shown, identity_sent, typed_sent;
  };
  const std::vector<Case> cases = {
      {"modified UTF-7 identity", "Caf&AOk-", false, "Caf\xc3\xa9", "Caf&AOk-", "Caf&-AOk-"},
      {"typed non-ASCII on a UTF-7 server", "Caf\xc3\xa9", false, "Caf\xc3\xa9", "Caf&AOk-", "Caf&AOk-"},
      {"name with & on a UTF-8 server", "Tom & Jerry", true, "Tom & Jerry", "Tom & Jerry", "Tom & Jerry"},
      {"UTF-8 server keeps UTF-7-looking names", "Caf&AOk-", true, "Caf&AOk-", "Caf&AOk-", "Caf&AOk-"},
      {"raw bytes that are no UTF-8", "Caf\xe9", false, "Caf\xef\xbf\xbd", "Caf&,,0-", "Caf&,,0-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_display_name(c.input, c.utf8), c.shown) << c.name;
    EXPECT_EQ(folder_wire_name(c.input, c.utf8), c.identity_sent) << c.name;
    EXPECT_EQ(new_folder_wire_name(c.input, c.utf8), c.typed_sent) << c.name;
  }
}

// Against the scripted server: names listed in modified UTF-7 are shown decoded, typed names go
// out encoded, and a server offering UTF8=ACCEPT gets ENABLE and UTF-8 both ways.
// Folders under a personal namespace prefix show as on servers without one: the prefix left
// out, the levels separated by "/" whatever the server's delimiter.
TEST(FolderName, ShownPathWithoutTheNamespacePrefix) {
  struct Case {
    const char* name;
    std::optional<char> delimiter;
    const char* prefix;
    const char* shown;
  } cases[] = {
      {"INBOX.Caf&AOk-.Lebenslauf &- CV", '.', "INBOX.", "Caf\xc3\xa9/Lebenslauf & CV"},
      {"INBOX.Archive", '.', "INBOX.", "Archive"},
      {"INBOX", '.', "INBOX.", "INBOX"},
      {"INBOX.", '.', "INBOX.", "INBOX/"},  // the prefix alone is no folder under it
      {"Work.Projects", '.', "", "Work/Projects"},
      {"Caf&AOk-/Lebenslauf &- CV", '/', "", "Caf\xc3\xa9/Lebenslauf & CV"},
      {"Archive", std::nullopt, "", "Archive"},
      {"Other.Work", '.', "INBOX.", "Other/Work"},  // not under the prefix: only the levels
      {"INBOX.a/b", '.', "INBOX.", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_shown_path(c.name, c.delimiter, c.prefix, false), c.shown) << c.name;
}

TEST(FolderName, ClientListsCreatesAndSelects) {
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  auto opening_utf8 = Script{send("* OK ready"), expect("a1 LOGIN \"user\" \"pa\\\"ss\""), send("a1 OK"),
                             expect("a2 CAPABILITY"), send("* CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT"), send("a2 OK"),
                             expect("a3 ENABLE UTF8=ACCEPT"), send("* ENABLED UTF8=ACCEPT"), send("a3 OK"),
                             expect("a4 NOOP"), send("a4 OK")};
  struct Case {
    const char* name;
    Script script;
    std::string listed;  // "identity=shown" of each folder
  };
  const std::vector<Case> cases = {
      {"modified UTF-7",
       signed_in({"IMAP4rev1"}) +
           Script{expect("a4 CREATE \"&ZeVnLIqe-\""), send("a4 OK"), expect("a5 CREATE \"Tom &- Jerry\""), send("a5 OK"),
                  expect("a6 LIST \"\" *"), send("* LIST () \"/\" \"&ZeVnLIqe-\""), send("* LIST () \"/\" \"Tom &- Jerry\""),
                  send("* LIST () \"/\" Caf&AOk-"), send("a6 OK"), expect("a7 SELECT \"Caf&AOk-\""),
                  send("a7 OK [UIDNEXT 5]"), expect("a8 SELECT \"&ZeVnLIqe-\""), send("a8 OK [UIDNEXT 5]")},
       "&ZeVnLIqe-=" + japanese + " Caf&AOk-=Caf\xc3\xa9 Tom &- Jerry=Tom & Jerry"},
      {"UTF8=ACCEPT",
       opening_utf8 + Script{expect("a5 CREATE \"" + japanese + "\""), send("a5 OK"), expect("a6 CREATE \"Tom & Jerry\""),
                             send("a6 OK"), expect("a7 LIST \"\" *"), send("* LIST () \"/\" \"" + japanese + "\""),
                             send("* LIST () \"/\" \"Tom & Jerry\""), send("* LIST () \"/\" Caf\xc3\xa9"), send("a7 OK"),
                             expect("a8 SELECT \"Caf\xc3\xa9\""), send("a8 OK [UIDNEXT 5]"),
                             expect("a9 SELECT \"" + japanese + "\""), send("a9 OK [UIDNEXT 5]")},
       "Caf\xc3\xa9=Caf\xc3\xa9 Tom & Jerry=Tom & Jerry " + japanese + "=" + japanese},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {c.script});
    auto client = rig.client(server.port());
    ASSERT_TRUE(rig.run(client->create_folder(japanese)).has_value()) << c.name;
    ASSERT_TRUE(rig.run(client->create_folder("Tom & Jerry")).has_value()) << c.name;
    auto folders = rig.run(client->list_folders());
    ASSERT_TRUE(folders.has_value()) << c.name;
    std::string listed;
    for (const auto& f : *folders) listed += (listed.empty() ? "" : " ") + f.name + "=" + f.display_name;
    EXPECT_EQ(listed, c.listed) << c.name;
    // By identity; and an identity with 8-bit bytes goes out as the connection needs it.
    const auto cafe = std::find_if(folders->begin(), folders->end(),
                                   [](const RemoteFolder& f) { return f.display_name == "Caf\xc3\xa9"; });
    ASSERT_NE(cafe, folders->end()) << c.name;
    EXPECT_TRUE(rig.run(client->select_folder(cafe->name)).has_value()) << c.name;
    EXPECT_TRUE(rig.run(client->select_folder(japanese)).has_value()) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
