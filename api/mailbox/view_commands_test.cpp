// The mailbox views and the folder, search, sync and link commands through the dispatcher,
// on a store in memory with no worker running (the server side is in tests/peers).
#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "api/mailbox/search_handlers.hpp"
#include "api/test_support.hpp"
#include "api/view_pictures.hpp"
#include "api/mailbox/view_rows.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api {
namespace {

using testing::call;
using testing::open_core;
using Json = nlohmann::json;

// True for exactly 32 lowercase hex digits. An uppercase digit, a shorter text at the end of the
// page and an empty view all fail.
bool is_token(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A picture address of the page carries a permission token.
bool has_token_address(std::string_view html) {
  constexpr std::string_view head = "qm-img://localhost/?m=";
  // Goes on from at + 1 after an address whose token or tail doesn't fit, so a later picture can
  // still match.
  for (auto at = html.find(head); at != std::string_view::npos; at = html.find(head, at + 1)) {
    const auto token = html.substr(at + head.size(), 32);
    // The order of the two tests matters. Only a token of the full 32 characters proves that the
    // page reaches that far, and substr throws when its start lies past the end. The separator is
    // "&amp;" because the address stands escaped in the HTML.
    if (is_token(token) && html.substr(at + head.size() + 32).starts_with("&amp;u=https")) return true;
  }
  return false;
}

// One message row with the columns these commands read.
struct Row {
  // Has no default, so a row that leaves it out is stored with an empty id. Nothing ties it to
  // folder and uid: a row named "a/INBOX#2" has to set uid = 2 as well. Designated initializers
  // must follow the order of these fields, so moving one breaks the calls to put().
  std::string id;
  std::string folder = "a/INBOX";
  std::int64_t uid = 1;
  // Rows that leave this alone fall into one conversation, T1. Tests that count conversations give
  // each row its own.
  std::string thread = "T1";
  std::int64_t date_ms = 1'700'000'000'000;
  bool seen = false;
  std::string from = "ann@example.com";
  std::optional<std::string> body_text = "Hello there.";
  std::optional<std::string> body_html;
  bool body_loaded = true;
  std::optional<std::string> pending;
  std::optional<std::string> message_id;
  std::optional<std::string> unsubscribe;
  bool spam = false;
};

// Googletest builds a new fixture for each test, so the changes a test makes to core's settings,
// opener or store start again from SetUp() in the next one.
class ViewCommands : public ::testing::Test {
 protected:
  runtime::Runtime rt{1};
  std::shared_ptr<ApiCore> core = open_core();
  // Goes through core->opened on each call, so neither this nor folder() and put(), which use it,
  // may be called once a test has reset opened.
  store::Store& db() { return *core->opened->store; }

  // The core is checked first because db() dereferences it, and the account goes in before the
  // folders that name it. A fatal failure here, also one inside folder(), keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(core);
    ASSERT_TRUE(testing::add_account(db(), "a", "me@example.com", 1));
    folder("a/INBOX", "inbox");
    folder("a/Trash", "trash");
    folder("a/Junk", "junk");
    folder("a/Sent", "sent");
  }
  // The name is what follows the first slash of the id: "a/Reisen/x" is stored as "Reisen/x". The
  // account isn't read from the id, so a folder of another account needs the third argument.
  void folder(std::string_view id, std::string_view role, std::string_view account = "a") {
    ASSERT_TRUE(db().write([&](store::Connection& c) {
      return store::testing::run_sql(c, "INSERT INTO folder (id, accountID, name, role, highestUID) VALUES (?, ?, ?, ?, 9)",
                                     id, account, id.substr(id.find('/') + 1), role);
    }));
  }
  // Takes the account from the folder id up to its first slash, "a" for "a/INBOX". Subject and
  // snippet are the same for every row: the subject is what a search for "lunch" finds, and "Hello
  // snippet" is what the body test looks for when no body is loaded.
  void put(const Row& r) {
    const std::string account = r.folder.substr(0, r.folder.find('/'));
    ASSERT_TRUE(db().write([&](store::Connection& c) {
      return store::testing::run_sql(
          c,
          "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
          "date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, bodyHTML, isBodyLoaded, categoryID, "
          "senderText, recipientsText, pendingAction, messageID, unsubscribe, isSpam, snippet) VALUES (?, ?, ?, ?, ?, "
          "'Lunch plans', 'Ann', ?, '[{\"name\":\"Me\",\"address\":\"me@example.com\"}]', '[]', ?, ?, 0, 0, 0, ?, ?, "
          "?, 'primary', 'Ann ann@example.com', 'me@example.com', ?, ?, ?, ?, 'Hello snippet')",
          r.id, account, r.folder, r.uid, r.thread, r.from, r.date_ms, r.seen ? 1 : 0, r.body_text, r.body_html,
          r.body_loaded ? 1 : 0, r.pending, r.message_id, r.unsubscribe, r.spam ? 1 : 0);
    }));
  }
  // Gives the parsed answer. When the command fails it records the failure and returns a null
  // Json, so a comparison with Json() would hold then too, but the test has already failed.
  Json ok(std::string_view name, std::string_view args = "null") {
    auto answer = call(rt, core, name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? Json::parse(*answer) : Json();
  }
  // The reverse of ok(): gives the error's message, and an empty string after recording a failure
  // when the command answered after all.
  std::string fails(std::string_view name, std::string_view args) {
    auto answer = call(rt, core, name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? "" : answer.error().message;
  }
};

TEST_F(ViewCommands, EveryCommandButLinkOpenWaitsForTheStartedBackEnd) {
  // Puts the core in the state before its back end has started. From here on the test must not
  // touch db().
  core->opened.reset();
  const std::pair<const char*, const char*> calls[] = {
      {"sidebar.get", "null"},
      {"threads.list", R"({"mailbox":{"kind":"inbox"}})"},
      {"thread.open", R"({"id":"T1"})"},
      {"message.body", R"({"id":"a/INBOX#1","loadImages":false,"dark":false})"},
      {"folder.count", R"({"id":"a/INBOX"})"},
      {"folder.empty", R"({"id":"a/Trash"})"},
      {"search.local", R"({"query":"lunch"})"},
      {"search.server", R"({"query":"lunch"})"},
      {"sync.refresh", "{}"},
      {"sync.folder", R"({"id":"a/INBOX"})"},
      {"sync.loadOlder", R"({"folderIds":["a/INBOX"]})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(fails(name, args), "This part of Quillmarch isn't ready yet.") << name;
  // Opening a link needs only this function and not the store, so it answers null while opened is
  // still empty.
  core->link_opener = [](const std::string&) {};
  EXPECT_EQ(ok("link.open", R"({"url":"https://example.com/"})"), Json());
}

TEST_F(ViewCommands, ArgumentsThatDontReadChangeNothing) {
  // Gives folder.empty something to delete, so the count at the end shows that the call with the
  // unreadable id removed nothing.
  put({.id = "a/Trash#1", .folder = "a/Trash"});
  EXPECT_EQ(fails("folder.empty", R"({"id":5})"),
            "folder.empty: invalid type: integer `5`, expected a string");
  // A command without arguments takes null. Even an empty object is refused.
  EXPECT_EQ(fails("sidebar.get", "{}"), "sidebar.get: invalid type: map, expected unit");
  EXPECT_EQ(fails("threads.list", "{}"), "threads.list: missing field `mailbox`");
  EXPECT_EQ(ok("folder.count", R"({"id":"a/Trash"})"), 1);
}

TEST_F(ViewCommands, SidebarCountsAndFolders) {
  put({.id = "a/INBOX#1", .thread = "T1"});
  put({.id = "a/INBOX#2", .uid = 2, .thread = "T2", .seen = true});
  put({.id = "a/Junk#1", .folder = "a/Junk", .thread = "T3"});
  // Unread and still stored in the inbox, but with a move to the trash waiting, so it must not
  // count.
  put({.id = "a/INBOX#3", .uid = 3, .thread = "T4", .pending = "trash"});
  const Json view = ok("sidebar.get");
  ASSERT_EQ(view["accounts"].size(), 1u);
  EXPECT_EQ(view["accounts"][0]["id"], "a");
  EXPECT_EQ(view["accounts"][0]["state"], Json::parse(R"({"kind":"idle"})"));
  // Of the three inbox rows only the first counts: the second is seen and the third has its
  // pending trash.
  EXPECT_EQ(view["inboxUnread"], 1);
  EXPECT_EQ(view["waitingOn"], 0);  // a number, never null
  std::map<std::string, Json> folders;
  // Keyed by id, so the checks below don't depend on the order of the list. That order has its own
  // test, the next one.
  for (const auto& f : view["folders"]) folders[f["id"]] = f;
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders["a/INBOX"]["unread"], 1);
  EXPECT_EQ(folders["a/INBOX"]["role"], "inbox");
  EXPECT_EQ(folders["a/Junk"]["unread"], 0);  // junk counts nothing, unread or not
  EXPECT_EQ(folders["a/Junk"]["name"], "Junk");
  EXPECT_EQ(folders["a/Trash"]["olderOnServer"], true);
}

// Servers without UTF8=ACCEPT name folders in modified UTF-7. What the user sees (sidebar
// names, the undo token's folder name) is the decoded name, subfolders follow their parent by
// the decoded path, and the id keeps the server's own name.
TEST_F(ViewCommands, FolderNamesShowDecodedAndNestOnTheDecodedPath) {
  // In modified UTF-7 an "&" starts base64 of UTF-16 and "-" ends it, while "&-" is a plain
  // ampersand. "&AOc-" gives the bits of 0x00E7, which is ç, and "&ANw-" those of 0x00DC, which is
  // Ü.
  for (const char* id : {"a/&BB8EQAQ+BDUEOgRCBEs-", "a/Factures &- re&AOc-us", "a/Reisen/&ANw-berfahrt 2024",
                         "a/Reisen 2023", "a/Reisen"})
    folder(id, "other");
  std::vector<std::pair<std::string, std::string>> shown;
  const auto sidebar = ok("sidebar.get");
  for (const auto& f : sidebar["folders"])
    shown.emplace_back(f["id"].get<std::string>(), f["name"].get<std::string>());
  // The order is part of the check. A plain byte sort would put "Reisen 2023" between "Reisen" and
  // its subfolder, since a blank sorts before a slash. The Cyrillic folder comes last by its
  // decoded name, though its raw name starts with "&", which sorts before every letter.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"a/Factures &- re&AOc-us", "Factures & re\u00e7us"},
      {"a/INBOX", "INBOX"},
      {"a/Junk", "Junk"},
      {"a/Reisen", "Reisen"},
      {"a/Reisen/&ANw-berfahrt 2024", "Reisen/\u00dcberfahrt 2024"},
      {"a/Reisen 2023", "Reisen 2023"},
      {"a/Sent", "Sent"},
      {"a/Trash", "Trash"},
      {"a/&BB8EQAQ+BDUEOgRCBEs-", "\u041f\u0440\u043e\u0435\u043a\u0442\u044b"},
  };
  EXPECT_EQ(shown, expected);
  // The move below needs a conversation T1 to act on.
  put({.id = "a/INBOX#1"});
  // The target is named by the id with the server's spelling, and only the token's folderName is
  // decoded.
  const Json token = ok("triage.move", R"({"threadIds":["T1"],"to":{"kind":"folder","id":"a/&BB8EQAQ+BDUEOgRCBEs-"}})");
  EXPECT_EQ(token["folderName"], "\u041f\u0440\u043e\u0435\u043a\u0442\u044b");
}

TEST_F(ViewCommands, SidebarWithoutAccounts) {
  // Only the account row is deleted by hand, yet the answer must be without the four folders of
  // SetUp() too, and its counts must be 0 and not null.
  ASSERT_TRUE(db().write([](store::Connection& c) { return store::testing::run_sql(c, "DELETE FROM account"); }));
  EXPECT_EQ(ok("sidebar.get"), Json::parse(R"({"accounts":[],"drafts":0,"flagged":0,"folders":[],"inboxUnread":0,
                                               "snoozed":0,"waitingOn":0})"));
}

TEST_F(ViewCommands, ThreadListsTakeTheirPageSize) {
  for (int i = 1; i <= 5; ++i)
    put({.id = "a/INBOX#" + std::to_string(i), .uid = i, .thread = "T" + std::to_string(i), .date_ms = 1'700'000'000'000 + i});
  const Json all = ok("threads.list", R"({"mailbox":{"kind":"inbox"}})");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["id"], "T5");  // newest first
  EXPECT_EQ(all[0]["participants"][0], Json::parse(R"({"address":"ann@example.com","name":"Ann"})"));
  // The key is left out, not written as null.
  EXPECT_FALSE(all[0].contains("summary"));
  EXPECT_EQ(ok("threads.list", R"({"mailbox":{"kind":"inbox"},"limit":2})").size(), 2u);
  EXPECT_EQ(ok("threads.list", R"({"mailbox":{"kind":"folder","id":"a/INBOX"},"limit":3})").size(), 3u);
  // An unknown folder, here of an unknown account, gives an empty list and no error.
  EXPECT_EQ(ok("threads.list", R"({"mailbox":{"kind":"folder","id":"b/INBOX"}})").size(), 0u);
  EXPECT_EQ(ok("threads.list", R"({"mailbox":{"kind":"trash"}})").size(), 0u);
}

TEST_F(ViewCommands, ThreadOpenAnswersTheConversation) {
  // Carries both ways to unsubscribe, and the web address must win. The next row has only the mail
  // address, which is then the one given.
  put({.id = "a/INBOX#1", .body_loaded = false, .unsubscribe = R"({"https":"https://list.example/u","mailto":"mailto:u@list.example","oneClick":true})"});
  // Dated 100 seconds after the first row. The conversation lists its messages oldest first, so
  // this one is messages[1].
  put({.id = "a/INBOX#2", .uid = 2, .date_ms = 1'700'000'100'000, .unsubscribe = R"({"mailto":"mailto:u@list.example","oneClick":false})"});
  const Json view = ok("thread.open", R"({"id":"T1"})");
  EXPECT_EQ(view["id"], "T1");
  EXPECT_EQ(view["subject"], "Lunch plans");
  ASSERT_EQ(view["messages"].size(), 2u);
  const Json& first = view["messages"][0];
  EXPECT_EQ(first["id"], "a/INBOX#1");
  EXPECT_EQ(first["folderRole"], "inbox");
  EXPECT_EQ(first["bodyLoaded"], false);
  EXPECT_EQ(first["dateMs"], 1'700'000'000'000);
  EXPECT_EQ(first["unsubscribeUrl"], "https://list.example/u");
  EXPECT_EQ(first["to"], Json::parse(R"([{"address":"me@example.com","name":"Me"}])"));
  EXPECT_EQ(view["messages"][1]["unsubscribeUrl"], "mailto:u@list.example");
  // The key must be present and null: operator[] on a const Json may not be used with a missing
  // key.
  EXPECT_EQ(view["messages"][1]["replyTo"], Json());

  const std::pair<const char*, const char*> unknown[] = {{R"({"id":"T9"})", "no such conversation"},
                                                         {R"({"id":""})", "an empty id"},
                                                         {R"({"id":"T1\u0000"})", "a control character"}};
  for (const auto& [args, what] : unknown)
    EXPECT_EQ(fails("thread.open", args), "This conversation isn't here any more.") << what;
}

// The list and conversation answers are written as the store reads them; each must be the
// text the records' own writer gives for the same page: keys in byte order, a pinned thread,
// a short page, an empty list, an address to escape, a conversation with an unloaded body.
// A search of many words costs the full-text index the square of their count: the local
// search takes 500 characters (not bytes), blanks around them aside, and refuses more.
TEST_F(ViewCommands, LocalSearchTextIsBounded) {
  put({.id = "a/INBOX#1", .uid = 1, .thread = "T1", .date_ms = 1'700'000'000'000});
  // Repeats the word with a blank while it fits and fills up with "l" to the exact length. For
  // "lunch" and 500 that is 83 times 6, or 498 characters, then "ll". The filling keeps the text
  // from ending in a blank, which the trimming would take off the count: 501 has to stay 501.
  auto words = [](std::string_view word, std::size_t chars) {
    std::string text;
    while (text.size() + word.size() + 1 <= chars) text += std::string(word) + " ";
    return text + std::string(chars - text.size(), 'l');
  };
  std::string accented;
  // Makes 1000 bytes for 500 characters, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 500; ++i) accented += "\xC3\xA9";  // é, two bytes each
  const std::string too_long = "That search is too long: 500 characters at most.";
  struct Case {
    const char* name;
    std::string query;
    bool refused;
  } cases[] = {
      {"500 characters of words", words("lunch", 500), false},
      {"500 characters with blanks around them", "  \t" + words("lunch", 500) + "   ", false},
      {"500 two-byte characters", accented, false},
      {"501 characters", words("lunch", 501), true},
      {"64 KiB of one-letter words", words("a", 64 * 1024), true},
  };
  for (const auto& c : cases) {
    // Built with dump() and not by hand, since the tab in one of the queries has to be escaped.
    const std::string args = Json{{"query", c.query}}.dump();
    if (c.refused) {
      EXPECT_EQ(fails("search.local", args), too_long) << c.name;
    } else {
      EXPECT_TRUE(ok("search.local", args).is_array()) << c.name;
    }
  }
  EXPECT_EQ(ok("search.local", R"({"query":"lunch"})").size(), 1u);
}

// Compares the raw answer strings. Parsing them first would hide a difference in key order,
// spacing or escaping.
TEST_F(ViewCommands, ListAndConversationAnswersAreTheirRecordsWritten) {
  folder("a/Projects", "other");
  // T1 to T4 get rising dates, the even ones are seen, and T3 is the one whose body isn't loaded.
  for (int i = 1; i <= 4; ++i)
    put({.id = "a/INBOX#" + std::to_string(i), .uid = i, .thread = "T" + std::to_string(i),
         .date_ms = 1'700'000'000'000 + i, .seen = i % 2 == 0, .body_loaded = i != 3});
  // A second, older message in T1, so that conversation has two senders, one with a quote in the
  // address that must come out escaped.
  put({.id = "a/INBOX#5", .uid = 5, .thread = "T1", .date_ms = 1'699'000'000'000, .from = "bob\"q@example.com"});
  put({.id = "a/Projects#1", .folder = "a/Projects", .thread = "T6", .from = "zed@example.com"});
  // By date T1 is the oldest of the four numbered conversations, so its place at the head of the
  // inbox below can only come from this pin.
  ASSERT_TRUE(db().write([](store::Connection& c) {
    return store::testing::run_sql(c, "INSERT INTO threadState (threadID, pinnedAt) VALUES ('T1', 5)");
  }));
  // Builds the expected text straight from the store, past the dispatcher: the same filter and
  // limit, turned into records and written by their writer.
  auto records_of = [&](const store::ThreadFilter& filter, std::uint64_t limit) {
    auto page = store::list_threads(db(), filter, std::nullopt, limit);
    EXPECT_TRUE(page);
    return page ? records::write_result(collect_thread_list_items(*page)) : std::string();
  };
  struct Case {
    const char* command;
    const char* args;
    store::ThreadFilter filter;
    std::uint64_t limit;
  };
  // Where the arguments give no limit, the case names the command's own: 500 for a list and 200
  // for the local search. SearchesWithoutServers holds the 200 against 210 conversations.
  const Case cases[] = {
      {"threads.list", R"({"mailbox":{"kind":"inbox"}})", store::ThreadFilter::of_view(store::MailboxView::inbox), 500},
      {"threads.list", R"({"mailbox":{"kind":"inbox"},"limit":1})",
       store::ThreadFilter::of_view(store::MailboxView::inbox), 1},
      {"threads.list", R"({"mailbox":{"kind":"folder","id":"a/Projects"}})", store::ThreadFilter::folder("a/Projects"), 500},
      {"threads.list", R"({"mailbox":{"kind":"trash"}})", store::ThreadFilter::of_view(store::MailboxView::trash), 500},
      {"search.local", R"({"query":"lunch"})", store::ThreadFilter::search("lunch"), 200},
      {"search.local", R"({"query":"lunch","limit":2})", store::ThreadFilter::search("lunch"), 2},
      {"search.local", R"({"query":"nothing-matches-this"})", store::ThreadFilter::search("nothing-matches-this"), 200},
  };
  for (const auto& c : cases) {
    auto answer = call(rt, core, c.command, c.args);
    ASSERT_TRUE(answer) << c.args;
    EXPECT_EQ(*answer, records_of(c.filter, c.limit)) << c.command << " " << c.args;
  }
  EXPECT_EQ(*call(rt, core, "threads.list", R"({"mailbox":{"kind":"trash"}})"), "[]");
  const Json inbox = Json::parse(*call(rt, core, "threads.list", R"({"mailbox":{"kind":"inbox"}})"));
  ASSERT_FALSE(inbox.empty());
  EXPECT_EQ(inbox[0]["id"], "T1");
  EXPECT_EQ(inbox[0]["isPinned"], true);

  // T1 has two messages and the escaped address, T3 the body that isn't loaded.
  for (const char* id : {"T1", "T3"}) {
    auto thread = store::thread_messages(db(), id);
    // The first test is for the read itself, the second for whether there is such a conversation.
    ASSERT_TRUE(thread && *thread) << id;
    records::ThreadView view{(*thread)->threadID, (*thread)->subject, {}};
    for (const auto& entry : (*thread)->messages) view.messages.push_back(thread_message_view(entry));
    EXPECT_EQ(*call(rt, core, "thread.open", std::string(R"({"id":")") + id + "\"}"), records::write_result(view)) << id;
  }
}

TEST_F(ViewCommands, MessageBodyRendersWhatIsStored) {
  // An HTML body of nothing but white space counts as none, so the page has to show the text body.
  put({.id = "a/INBOX#1", .body_text = "Plain words.", .body_html = " \n\t "});
  put({.id = "a/INBOX#2", .uid = 2, .thread = "T2", .body_text = std::nullopt, .body_loaded = false});
  put({.id = "a/INBOX#3", .uid = 3, .thread = "T3", .body_html = "<p>Hi <b>there</b></p>"});

  const Json plain = ok("message.body", R"({"id":"a/INBOX#1","loadImages":false,"dark":false})");
  EXPECT_NE(plain["html"].get<std::string>().find("Plain words."), std::string::npos);
  EXPECT_EQ(plain["incomplete"], false);
  EXPECT_EQ(plain["senderCanBeTrusted"], true);
  // No worker can fetch the body: the snippet stands in and the page says it is incomplete.
  const Json missing = ok("message.body", R"({"id":"a/INBOX#2","loadImages":false,"dark":true})");
  EXPECT_NE(missing["html"].get<std::string>().find("Hello snippet"), std::string::npos);
  EXPECT_EQ(missing["incomplete"], true);
  // The theme's CSS goes into the page with its "<" characters taken out, so it can't close the
  // style element: "</style><script>" arrives as "/style>script>".
  const Json themed = ok("message.body",
                         R"({"id":"a/INBOX#3","loadImages":false,"dark":false,"themeCss":"x{}</style><script>"})");
  const std::string html = themed["html"];
  EXPECT_NE(html.find("x{}/style>script>"), std::string::npos);
  EXPECT_EQ(html.find("</style><script>"), std::string::npos);
  EXPECT_EQ(fails("message.body", R"({"id":"b/INBOX#1","loadImages":false,"dark":false})"),
            "This message isn't here any more.");
}

// Remote pictures that load, whoever allowed them, carry a permission token; pictures that
// don't load never get one.
TEST_F(ViewCommands, PicturesThatLoadCarryAPermission) {
  const std::string remote = R"(<p>Hi</p><img src="https://pictures.example/a.png" width="300" height="200">)";
  // The message id is what an allowance for a single message is stored under, not the row's id.
  put({.id = "a/INBOX#1", .from = "ann@example.com", .body_html = remote, .message_id = "<one@example.com>"});
  put({.id = "a/Junk#1", .folder = "a/Junk", .thread = "T2", .body_html = remote, .message_id = "<two@example.com>"});
  struct Case {
    const char* name;
    records::RemoteImagesMode mode;
    std::vector<std::string> allowed_messages;
    std::vector<std::string> trusted_senders;
    const char* id;
    bool load_images;
    bool loads;
  };
  using M = records::RemoteImagesMode;
  // Any one of four things loads the picture in the inbox: the call, the mode, the sender or an
  // earlier allowance. In Junk the mode and the trusted sender no longer do, but an allowance for
  // that very message still does.
  const Case cases[] = {
      {"asked for by the call", M::ask, {}, {}, "a/INBOX#1", true, true},
      {"mode always", M::always, {}, {}, "a/INBOX#1", false, true},
      {"trusted sender", M::ask, {}, {"ann@example.com"}, "a/INBOX#1", false, true},
      {"allowed earlier", M::ask, {"<one@example.com>"}, {}, "a/INBOX#1", false, true},
      {"mode ask", M::ask, {}, {}, "a/INBOX#1", false, false},
      {"trusted mode, a stranger", M::trusted, {}, {}, "a/INBOX#1", false, false},
      {"always, but in Junk", M::always, {}, {}, "a/Junk#1", false, false},
      {"trusted sender, but in Junk", M::ask, {}, {"ann@example.com"}, "a/Junk#1", false, false},
      {"allowed earlier, in Junk", M::ask, {"<two@example.com>"}, {}, "a/Junk#1", false, true},
  };
  for (const auto& c : cases) {
    {
      // Held only for this block. It has to be free again when message.body runs below, because
      // that command reads these settings.
      std::lock_guard lock(core->remote_images.mu);
      core->remote_images.record.remoteImages = c.mode;
      core->remote_images.record.remoteContentMessages = c.allowed_messages;
      core->remote_images.record.remoteContentSenders = {c.trusted_senders.begin(), c.trusted_senders.end()};
    }
    // The registry keeps the tokens of earlier cases, so each case compares with the size just
    // before its own call: one more when the picture loads, none when it is held back.
    const std::size_t tokens = core->pictures.size();
    const Json view = ok("message.body", std::string(R"({"id":")") + c.id + R"(","loadImages":)" +
                                             (c.load_images ? "true" : "false") + R"(,"dark":false})");
    const std::string html = view["html"];
    EXPECT_EQ(has_token_address(html), c.loads) << c.name << "\n" << html;
    EXPECT_EQ(core->pictures.size(), tokens + (c.loads ? 1 : 0)) << c.name;
    EXPECT_EQ(view["blockedImages"], c.loads ? 0 : 1) << c.name;
    // Depends on the folder alone: true in the inbox even for a sender already trusted, false in
    // Junk. The id is made a std::string because comparing two char pointers would compare
    // addresses.
    EXPECT_EQ(view["senderCanBeTrusted"], std::string(c.id) == "a/INBOX#1") << c.name;
  }
  // Both messages had pictures held back at some showing: each counts once in the week.
  std::lock_guard lock(core->privacy.mu);
  // Four of the nine showings held the picture back, two for each message, yet the record has two
  // entries and not four.
  EXPECT_EQ(core->privacy.record.seen.size(), 2u);
  ASSERT_EQ(core->privacy.record.days.size(), 1u);
  EXPECT_EQ(core->privacy.record.days.begin()->second.imageMessages, 2u);
}

TEST(PictureTokens, PrefixesAndTheRegistryBounds) {
  // The token goes in right before "u=" when that is a parameter, after "?" or "&". A prefix where
  // "u=" follows a slash or stands alone, and an empty one, come back unchanged.
  const struct {
    const char* prefix;
    const char* expected;
  } prefixes[] = {
      {"qm-img://localhost/?u=", "qm-img://localhost/?m=TOKEN&u="},
      {"qm-img://localhost/?x=1&u=", "qm-img://localhost/?x=1&m=TOKEN&u="},
      {"qm-img://localhost/u=", "qm-img://localhost/u="},
      {"?u=", "?m=TOKEN&u="},
      {"u=", "u="},
      {"", ""},
  };
  for (const auto& p : prefixes) EXPECT_EQ(prefix_with_token(p.prefix, "TOKEN"), p.expected) << p.prefix;

  PictureRegistry registry;
  // The registry is given the time with each call, so half an hour can pass here without waiting.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::string first = registry.register_token(start);
  EXPECT_TRUE(is_token(first));
  // Makes 300 tokens in all, one per second, more than the registry keeps.
  for (int i = 1; i < 300; ++i) registry.register_token(start + std::chrono::seconds(i));
  EXPECT_EQ(registry.size(), PictureRegistry::max_permissions);
  EXPECT_FALSE(registry.holds(first));  // the oldest made room
  // The newest of the others was registered at second 299, so it is exactly 1800 seconds old now
  // and already gone: the limit itself counts as expired.
  const std::string late = registry.register_token(start + std::chrono::seconds(299 + 1800));
  EXPECT_EQ(registry.size(), 1u);  // every other one was 1800 seconds old
  EXPECT_TRUE(registry.holds(late));
}

TEST_F(ViewCommands, FolderCountAndTheFolderChecksOfEmptying) {
  put({.id = "a/Trash#1", .folder = "a/Trash"});
  // Neither the waiting action nor the uid of 0 in the next row keeps a message out of
  // folder.count, hence the 3 below.
  put({.id = "a/Trash#2", .folder = "a/Trash", .uid = 2, .pending = "restore"});
  put({.id = "a/Trash#0", .folder = "a/Trash", .uid = 0});
  const std::pair<const char*, int> counts[] = {
      {R"({"id":"a/Trash"})", 3}, {R"({"id":"a/Nowhere"})", 0}, {R"({"id":"b/Trash"})", 0}, {R"({"id":"a/Tr\u0007ash"})", 0}};
  for (const auto& [args, n] : counts) EXPECT_EQ(ok("folder.count", args), n) << args;

  // The inbox gets the same answer as the trash, as the missing connection is found before
  // anything looks at the role.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"id":"a/Nowhere"})", "This folder isn't here any more."},
      {R"({"id":"b/Trash"})", "This folder isn't here any more."},
      {R"({"id":"a/Tr\u0000ash\r\n"})", "This folder isn't here any more."},
      // No worker runs: the account is reported before the folder's role.
      {R"({"id":"a/Trash"})", "This account isn't connected. Sign in again first."},
      {R"({"id":"a/INBOX"})", "This account isn't connected. Sign in again first."},
  };
  // Subscribed before the calls, so an event sent by a refused one would show up below.
  auto events = core->subscribe_events();
  for (const auto& [args, text] : refusals) EXPECT_EQ(fails("folder.empty", args), text) << args;
  EXPECT_TRUE(take_ready_events(events).empty());
  EXPECT_EQ(ok("folder.count", R"({"id":"a/Trash"})"), 3);
}

TEST_F(ViewCommands, SearchesWithoutServers) {
  // Ten more conversations than the search gives without a limit, all matching by their subject.
  for (int i = 1; i <= 210; ++i)
    put({.id = "a/INBOX#" + std::to_string(i), .uid = i, .thread = "T" + std::to_string(i)});
  EXPECT_EQ(ok("search.local", R"({"query":"lunch"})").size(), 200u);
  EXPECT_EQ(ok("search.local", R"({"query":"lunch","limit":3})").size(), 3u);
  EXPECT_EQ(ok("search.local", R"({"query":"nothing-like-this"})").size(), 0u);
  // Nothing a server can search for: 0 at once. Something, but no account connected: null.
  EXPECT_EQ(ok("search.server", R"({"query":"has:attachment in:trash"})"), 0);
  EXPECT_EQ(ok("search.server", R"({"query":"   "})"), 0);
  // Null and 0 mean different things: null says that no server could be asked, 0 that there was
  // nothing to ask for.
  EXPECT_EQ(ok("search.server", R"({"query":"lunch"})"), Json());
}

TEST(ServerSearchCriteria, RolesAndEmptiness) {
  using F = core::SearchFolder;
  using R = store::FolderRole;
  // No folder named means inbox, sent and archive. "all" adds trash and junk, and trash isn't
  // listed twice when it is named as well. Folders named one by one keep their order, and also
  // their duplicates.
  const struct {
    std::vector<F> in;
    std::vector<R> roles;
  } roles[] = {
      {{}, {R::inbox, R::sent, R::archive}},
      {{F::trash, F::all}, {R::inbox, R::sent, R::archive, R::trash, R::junk}},
      {{F::junk, F::drafts, F::junk}, {R::junk, R::drafts, R::junk}},
  };
  for (const auto& r : roles) EXPECT_EQ(search_roles(r.in), r.roles);
  // Attachment, folder and file name terms alone leave nothing to send to a server. A single
  // excluded word, a flag, a date, a sender or a subject is enough.
  const struct {
    const char* query;
    bool empty;
  } queries[] = {{"", true},          {"has:attachment", true}, {"in:inbox", true},      {"filename:a.pdf", true},
                 {"lunch", false},    {"-lunch", false},         {"from:ann", false},     {"is:unread", false},
                 {"is:starred", false}, {"after:2024-01-01", false}, {"subject:plans", false}};
  for (const auto& q : queries)
    EXPECT_EQ(criteria_empty(server_criteria(core::parse_search_query(q.query))), q.empty) << q.query;
}

TEST_F(ViewCommands, SyncRequestsWithoutWorkersAnswerAtOnce) {
  EXPECT_EQ(ok("sync.refresh", "{}"), Json());
  // An unknown account is no error, and neither is the folder id with control characters below:
  // both answer null.
  EXPECT_EQ(ok("sync.refresh", R"({"accountId":"nobody"})"), Json());
  EXPECT_EQ(ok("sync.folder", R"({"id":"a/INBOX"})"), Json());
  EXPECT_EQ(ok("sync.folder", R"({"id":"a/\u0001\u001b[2J"})"), Json());
  // 100,000 folder ids none of which can load: skipped, the answer 0.
  Json many = Json::array();
  for (int i = 0; i < 100'000; ++i) many.push_back("a/Folder " + std::to_string(i));
  // The one real folder comes last, after all the unknown ones. It has no worker either, so it
  // adds nothing to the answer.
  many.push_back("a/INBOX");
  EXPECT_EQ(ok("sync.loadOlder", Json{{"folderIds", many}}.dump()), 0);
}

TEST_F(ViewCommands, LinkOpen) {
  std::vector<std::string> opened;
  // Holds a reference to the local vector while core belongs to the fixture and outlives the test
  // body, so the opener must not be called after the body ends.
  core->link_opener = [&](const std::string& url) { opened.push_back(url); };
  auto events = core->subscribe_events();

  // A mail address goes to the app's own composer as an event and not to the opener. The scheme is
  // recognised in any case, the blanks and the line break around the address are dropped, and its
  // spelling is kept.
  EXPECT_EQ(ok("link.open", R"({"url":"  MailTo:Ann@Example.com?subject=Hi \n"})"), Json());
  std::vector<std::string> sent;
  for (const auto& e : take_ready_events(events)) sent.push_back(to_json(e));
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"kind":"composeMailto","url":"MailTo:Ann@Example.com?subject=Hi"})"}));

  EXPECT_EQ(ok("link.open", R"({"url":"https://example.com/page?utm_source=news&id=7"})"), Json());
  EXPECT_EQ(ok("link.open", R"({"url":"tel:+441234567"})"), Json());
  // Two and not three: the mail address above never reached the opener.
  ASSERT_EQ(opened.size(), 2u);
  // The utm_source parameter is taken out and the id parameter stays.
  EXPECT_EQ(opened[0], "https://example.com/page?id=7");
  EXPECT_EQ(opened[1], "tel:+441234567");

  // The javascript case needs the delimiter j because its text contains a bracket followed by a
  // quote, which would end a plain raw string early.
  for (const char* bad : {R"({"url":"ftp://example.com/file"})", R"j({"url":"javascript:alert(1)"})j",
                          R"({"url":"file:///etc/passwd"})", R"({"url":""})", R"({"url":"https://exa\u0000mple.com/"})"})
    EXPECT_EQ(fails("link.open", bad), "That link can't be opened.") << bad;
  EXPECT_EQ(opened.size(), 2u);

  // Without an opener even a good address fails, with a message of its own.
  core->link_opener = nullptr;
  EXPECT_EQ(fails("link.open", R"({"url":"https://example.com/"})"), "Links can't be opened from here.");
}

TEST(LinkOpenTestOnly, OpensNothing) {
  runtime::Runtime rt{1};
  TestMode mode;
  // In test mode link.open still checks the address and refuses a bad scheme, but answers null for
  // a good one without calling the opener.
  mode.active = true;
  mode.scratch = std::filesystem::temp_directory_path();
  auto core = ApiCore::open(mode, std::nullopt, std::filesystem::temp_directory_path(), nullptr, SyncSettings{},
                            OpenOptions{std::make_shared<sync::MemorySecrets>(), {}});
  ASSERT_TRUE(core);
  int opened = 0;
  (*core)->link_opener = [&](const std::string&) { ++opened; };
  EXPECT_EQ(call(rt, *core, "link.open", R"({"url":"https://example.com/"})").value(), "null");
  EXPECT_EQ(call(rt, *core, "link.open", R"({"url":"ftp://example.com/"})").error().message,
            "That link can't be opened.");
  // Stays 0 although an opener was set, which is what tells this mode from the normal one.
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace qm::api
