/*
 * Tests how stored messages become conversation records. The first tests call the assembling steps
 * directly on messages built in memory, so order, flags and placeholders can be checked without a
 * database. The ThreadLoader tests store accounts, folders, messages and attachments in a
 * temporary store and load whole conversations from it. Several steps return pointers or views
 * into their input, so the tests keep that input alive and unchanged while they check the result.
 */
#include "store/records/thread_records.hpp"

#include <gtest/gtest.h>

#include "store/mail/test_support.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::store {
namespace {

using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TempFolder;

// These messages all share thread T1 and date 0, so what the step tests see depends on list order,
// not on time.
LoadedMessage loaded(std::string_view id, FolderRole role = FolderRole::inbox) {
  return LoadedMessage{sample_message(id, "T1", 0), role};
}

// The pointers lead into `messages`, so the vector has to outlive them and must not grow after
// this call.
std::vector<const LoadedMessage*> pointers(const std::vector<LoadedMessage>& messages) {
  std::vector<const LoadedMessage*> out;
  for (const auto& m : messages) out.push_back(&m);
  return out;
}

// One string per attachment keeps failures readable. A file name that begins with a space shows up
// as two spaces after the id.
std::vector<std::string> attachment_summary(const std::vector<Attachment>& attachments) {
  std::vector<std::string> out;
  for (const auto& a : attachments) out.push_back(a.id + " " + a.filename);
  return out;
}

TEST(ThreadMessageRecords, PlaceholdersStandForAttachmentsKnownOnlyByName) {
  struct Case {
    std::string name;
    bool body_loaded;
    bool has_attachments;
    std::string names;
    bool stored;  // the message also has a stored attachment row
    std::vector<std::string> expected;
  };
  // With the body fetched, the listed names are ignored and only the stored row remains. In the
  // late.txt case the stored row has another name, so it covers nothing and the placeholder
  // follows it.
  const Case cases[] = {
      {"two names among empty lines",
       false,
       true,
       "first.pdf\n\nsecond.png\n",
       false,
       {"M@pending0 first.pdf", "M@pending1 second.png"}},
      {"body fetched", true, true, "first.pdf\nsecond.png", true, {"X1 stored.pdf"}},
      {"no attachments flag", false, false, "first.pdf", false, {}},
      {"no names", false, true, "", false, {}},
      {"only line feeds", false, true, "\n\n\n", false, {}},
      {"stored rows first", false, true, "late.txt", true, {"X1 stored.pdf", "M@pending0 late.txt"}},
      {"nothing trimmed, equal names kept apart",
       false,
       true,
       " a.pdf\r\nb.pdf\nb.pdf",
       false,
       {"M@pending0  a.pdf\r", "M@pending1 b.pdf", "M@pending2 b.pdf"}},
  };
  for (const auto& c : cases) {
    LoadedMessage m = loaded("M");
    m.message.isBodyLoaded = c.body_loaded;
    m.message.hasAttachments = c.has_attachments;
    m.message.attachmentNames = c.names;
    AttachmentsByMessage stored;
    // The row carries content bytes and a content id, so the full comparison below would notice a
    // field lost on the way.
    if (c.stored)
      stored["M"].push_back(Attachment{"X1", "M", "stored.pdf", "application/pdf", 9, "<c@x>", false,
                                       std::vector<std::byte>{std::byte{1}}, "2", std::nullopt});
    const LoadedMessage* list[] = {&m};
    // Own addresses and draft ids stay empty here, since they have no bearing on attachments.
    const auto records = thread_message_records(list, stored, {}, {});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(attachment_summary(records[0].attachments), c.expected) << c.name;
    // The message itself has to come through unchanged, including its raw list of names.
    EXPECT_EQ(records[0].message, m.message) << c.name;
    if (c.stored) {
      EXPECT_EQ(records[0].attachments.front(), stored["M"].front()) << c.name;
    }
  }
  // Every field of a placeholder.
  LoadedMessage m = loaded("A1/INBOX#5");
  m.message.hasAttachments = true;
  m.message.attachmentNames = "menu.pdf";
  const LoadedMessage* list[] = {&m};
  const auto records = thread_message_records(list, {}, {}, {});
  // The id is the message's id plus @pending and a number. Size 0, the general binary type and the
  // absent content mark what cannot be known from a name alone.
  EXPECT_EQ(records[0].attachments,
            (std::vector<Attachment>{{"A1/INBOX#5@pending0", "A1/INBOX#5", "menu.pdf", "application/octet-stream", 0,
                                      std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}}));
}

// A message stored before its body has rows listed from its structure: each row stands for one
// of its names, and only a name no row covers gets a placeholder (each was listed twice, once
// with its size and once as 0).
TEST(ThreadMessageRecords, ListedRowsTakeThePlaceOfPlaceholders) {
  // One row covers one name, not every equal one. The rows a.pdf and b.txt use up one a.pdf and
  // the b.txt, which leaves one a.pdf to become M@pending0.
  LoadedMessage m = loaded("M");
  m.message.hasAttachments = true;
  m.message.attachmentNames = "a.pdf\na.pdf\nb.txt";
  AttachmentsByMessage stored;
  for (const char* name : {"a.pdf", "b.txt"})
    stored["M"].push_back(Attachment{std::string("M@listed-") + name, "M", name, "application/pdf", 5699, std::nullopt,
                                     false, std::nullopt, "2", std::nullopt});
  const LoadedMessage* list[] = {&m};
  const auto records = thread_message_records(list, stored, {}, {});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(attachment_summary(records[0].attachments),
            (std::vector<std::string>{"M@listed-a.pdf a.pdf", "M@listed-b.txt b.txt", "M@pending0 a.pdf"}));
}

// The two flags are independent. Whether a message is the user's own depends on the sender address
// alone, not on the folder. It is a draft if it lies in a drafts folder or if its Message-ID is in
// the given set.
TEST(ThreadMessageRecords, SenderAndDraftFlags) {
  // Both sides of the own-address test are lower-cased the same way, so a capital outside
  // ASCII in a stored own address matches too.
  const OwnAddresses own{own_address_key("Me@Example.com"), own_address_key("ÅSA@EXAMPLE.COM")};
  // Holds the Message-ID of a draft, so that a copy of it lying in another folder is flagged as
  // well.
  const TextSet drafts{"<draft@x>"};
  struct Case {
    std::string from;
    FolderRole role;
    std::optional<std::string> message_id;
    bool from_me;
    bool draft;
  };
  // The fifth case is a draft by its Message-ID although it lies in the inbox, the sixth by its
  // folder although it has no Message-ID. The last address ends in a space and must not match,
  // because addresses are not trimmed.
  const Case cases[] = {
      {"me@example.com", FolderRole::inbox, std::nullopt, true, false},
      {"ME@EXAMPLE.COM", FolderRole::sent, "<a@x>", true, false},
      {"åsa@example.com", FolderRole::inbox, "<b@x>", true, false},
      {"Åsa@Example.com", FolderRole::inbox, "<b@x>", true, false},
      {"other@example.com", FolderRole::inbox, "<draft@x>", false, true},
      {"other@example.com", FolderRole::drafts, std::nullopt, false, true},
      {"other@example.com", FolderRole::archive, "<c@x>", false, false},
      {"me@example.com ", FolderRole::inbox, std::nullopt, false, false},
  };
  std::vector<LoadedMessage> messages;
  for (const auto& c : cases) {
    // The vector's size before the push gives the ids M0, M1 and so on. Pointers are taken only
    // after the loop, since a push may move the elements.
    LoadedMessage m = loaded("M" + std::to_string(messages.size()), c.role);
    m.message.fromAddress = c.from;
    m.message.messageID = c.message_id;
    messages.push_back(std::move(m));
  }
  const auto records = thread_message_records(pointers(messages), {}, own, drafts);
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].isFromMe, cases[i].from_me) << cases[i].from;
    EXPECT_EQ(records[i].isDraft, cases[i].draft) << cases[i].from;
    EXPECT_EQ(records[i].folderRole, cases[i].role);
  }
  // The first case counted as the user's own above; without any own address it must not.
  EXPECT_FALSE(thread_message_records(pointers(messages), {}, {}, {})[0].isFromMe);
}

// Splitting happens at commas only. ",a,,c," gives a and c, while "c, a" gives "c" and " a" with
// its space. Ids repeated across messages stay repeated; sorting and removing duplicates is left
// to a later step.
TEST(MessageListSteps, UserCategoryIdsAreSplitInOrderWithoutEmptyPieces) {
  std::vector<LoadedMessage> messages{loaded("M1"), loaded("M2"), loaded("M3"), loaded("M4")};
  messages[0].message.userCategoryIDs = "b,a";
  messages[1].message.userCategoryIDs = ",a,,c,";
  messages[2].message.userCategoryIDs = "";
  messages[3].message.userCategoryIDs = "c, a";
  EXPECT_EQ(thread_user_category_ids(pointers(messages)), (std::vector<std::string>{"b", "a", "a", "c", "c", " a"}));
}

// The set is both input and output: ids already in it suppress a message, and ids of kept messages
// are added to it.
TEST(MessageListSteps, FirstCopyOfEachMessageId) {
  std::vector<LoadedMessage> messages{loaded("M1"), loaded("M2"), loaded("M3"), loaded("M4"), loaded("M5")};
  messages[0].message.messageID = "<a@x>";
  messages[1].message.messageID = "<a@x>";  // a copy in another folder
  messages[3].message.messageID = "<b@x>";
  messages[4].message.messageID = "<c@x>";
  // Holding this id beforehand drops M5, though no other message in the list shares its
  // Message-ID.
  TextSet met{"<c@x>"};
  const auto kept = first_copy_per_message_id(pointers(messages), met);
  ASSERT_EQ(kept.size(), 3u);
  // Comparing addresses shows that the very same objects are kept, not equal copies.
  EXPECT_EQ(kept[0], &messages[0]);
  EXPECT_EQ(kept[1], &messages[2]);  // no Message-ID: always kept
  EXPECT_EQ(kept[2], &messages[3]);
  EXPECT_EQ(met, (TextSet{"<a@x>", "<b@x>", "<c@x>"}));
}

// Duplicates are judged within one account, so the same Message-ID in A1 and A2 is kept twice.
// Messages without a Message-ID are never duplicates of each other.
TEST(MessageListSteps, FirstCopyPerAccountAndMessageIdCountsOnlyKeptMessages) {
  auto message = [](std::string id, std::string account, std::optional<std::string> message_id) {
    Message m = sample_message(id, "T1", 0);
    m.accountID = std::move(account);
    m.messageID = std::move(message_id);
    return m;
  };
  const std::vector<Message> candidates{message("A1/INBOX#1", "A1", "<a@x>"), message("A1/Archive#1", "A1", "<a@x>"),
                                        message("A2/INBOX#1", "A2", "<a@x>"), message("A1/INBOX#2", "A1", std::nullopt),
                                        message("A1/INBOX#3", "A1", std::nullopt),
                                        // An account id that ends the way another begins must not make two keys equal.
                                        message("A", "A1", "<b@x>"), message("B", "A", "1<b@x>")};
  // The kept pointers lead into `candidates`, which has to stay alive while the ids are read.
  auto ids = [](const std::vector<const Message*>& kept) {
    std::vector<std::string> out;
    for (const Message* m : kept) out.push_back(m->id);
    return out;
  };
  // The last two candidates would both give "A1<b@x>" if account and Message-ID were simply
  // joined, yet both A and B must be kept.
  EXPECT_EQ(ids(first_copy_per_account_message_id(std::span(candidates), 100)),
            (std::vector<std::string>{"A1/INBOX#1", "A2/INBOX#1", "A1/INBOX#2", "A1/INBOX#3", "A", "B"}));
  // The second candidate is a duplicate and uses up no place, so a limit of 2 reaches on to the
  // third.
  EXPECT_EQ(ids(first_copy_per_account_message_id(std::span(candidates), 2)),
            (std::vector<std::string>{"A1/INBOX#1", "A2/INBOX#1"}));
  EXPECT_TRUE(first_copy_per_account_message_id(std::span(candidates), 0).empty());
}

TEST(MessageListSteps, BulkFlagsAndLoadedIds) {
  std::vector<Message> messages{sample_message("M1", "T1", 0), sample_message("M2", "T1", 0),
                                sample_message("M3", "T1", 0)};
  // M1 is left out of the map on purpose: a missing entry has to read as false, just like the
  // explicit false of M3.
  const TextMap<bool> bulk{{"M2", true}, {"M3", false}};
  const auto paired = with_bulk_flags(messages, bulk);
  ASSERT_EQ(paired.size(), 3u);
  EXPECT_EQ(paired[0], std::pair(messages[0], false));
  EXPECT_EQ(paired[1], std::pair(messages[1], true));
  EXPECT_EQ(paired[2], std::pair(messages[2], false));

  const std::vector<LoadedMessage> all{loaded("M1"), loaded("M2")};
  // The ids are valid only as long as `all` and its strings stay unchanged.
  const auto ids = loaded_message_ids(all);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], "M2");
  EXPECT_EQ(ids[1].data(), all[1].message.id.data());  // views, not copies
}

// Gives each test a fresh store with two accounts, three folders and two identities, plus helpers
// to add messages and load conversations. The account addresses are stored in mixed case and one
// identity has no address, so the tests can see how own addresses are normalised and that the
// empty one adds nothing.
class ThreadLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    // A fatal failure during SetUp keeps GoogleTest from running the test body, so the tests can
    // use the store without checking it.
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    exec(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
        "('A1', 'Me', 'Me@Example.com', 0, '{}', 0), ('A2', 'Bo', 'BO@example.com', 1, '{}', 0)");
    exec(
        "INSERT INTO identity (id, accountID, payload) VALUES "
        "('I1', 'A1', '{\"id\":\"I1\",\"accountId\":\"A1\",\"name\":\"Åsa\",\"address\":\"ÅSA@EXAMPLE.COM\"}'), "
        "('I2', 'A1', '{\"id\":\"I2\",\"accountId\":\"A1\",\"name\":\"No address\"}')");
    exec(
        "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
        "('A1/Drafts', 'A1', 'Drafts', 'drafts'), ('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test is still marked
  // as failed.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void insert(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << m.id << ": " << r.error().text();
  }

  // Folder ids must begin with a two-character account id, because the account is cut from them:
  // "A1/Drafts" gives A1. Each call uses the next uid, so no two messages of a test share one.
  Message message(std::string id, std::string thread, std::int64_t date, std::string folder = "A1/INBOX") {
    Message m = sample_message(id, thread, date, folder, ++uid_);
    m.accountID = folder.substr(0, 2);
    m.isBodyLoaded = true;
    m.bodyText = "Body of " + id;
    return m;
  }

  // The whole load runs inside one store read, with the connection that read provides.
  StoreResult<std::vector<ThreadMessages>> load(std::vector<std::string> ids, bool with_messages) {
    return store_->read([&](Connection& c) { return load_threads(c, ids, with_messages); });
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the folder
  // that holds its database goes away.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
  std::int64_t uid_ = 0;
};

// A1 gets its account address and that of identity I1. Identity I2 has no address and must add no
// entry, not even an empty one. Lower-casing covers letters outside ASCII, such as the Å.
TEST_F(ThreadLoader, OwnAddressesAreLowerCasedInFullByAccount) {
  auto own = store_->read([](Connection& c) { return own_addresses_by_account(c); });
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->size(), 2u);
  EXPECT_EQ(own->at("A1"), (OwnAddresses{"me@example.com", "åsa@example.com"}));
  EXPECT_EQ(own->at("A2"), (OwnAddresses{"bo@example.com"}));
}

// Each message below stands for one rule of the loader, and the expected lists further down show
// their combined effect.
TEST_F(ThreadLoader, AssemblesAConversationWithAttachmentsFlagsAndCategories) {
  // This copy and the draft share a Message-ID. The copy is older, 40 against 50, so it is the one
  // kept, and the draft's category is lost with the draft. The kept copy is still flagged as a
  // draft, because the other one lies in Drafts.
  Message inbox_copy = message("A1/INBOX#copy", "T1", 40);
  inbox_copy.messageID = "<draft@x>";
  inbox_copy.userCategoryIDs = "kept-copy";
  Message draft = message("A1/Drafts#1", "T1", 50, "A1/Drafts");
  draft.messageID = "<draft@x>";
  draft.userCategoryIDs = "dropped-copy";
  Message mine = message("A1/INBOX#mine", "T1", 100);
  mine.fromAddress = "ME@example.COM";
  mine.userCategoryIDs = "c2,c1";
  // This sender matches an identity of the account, not the account's own address.
  Message from_identity = message("A1/INBOX#asa", "T1", 200);
  from_identity.fromAddress = "Åsa@example.com";
  // Neither listed name matches a stored attachment row of this message, so both become
  // placeholders after the stored rows.
  Message pending = message("A1/INBOX#pending", "T1", 300);
  pending.isBodyLoaded = false;
  pending.bodyText.reset();
  pending.hasAttachments = true;
  pending.attachmentNames = "a.pdf\nb.pdf";
  pending.userCategoryIDs = "c1,c3";
  // A message with a pending move is left out altogether, so its category must not turn up either.
  Message moving = message("A1/INBOX#moving", "T1", 400);
  moving.pendingAction = "move";
  moving.userCategoryIDs = "never";
  // A pending restore, unlike a pending move, leaves the message visible.
  Message restoring = message("A1/INBOX#restoring", "T1", 500);
  restoring.pendingAction = "restore";
  Message same_date = message("A1/INBOX#same", "T1", 500);
  Message other = message("A2/INBOX#1", "T2", 10, "A2/INBOX");
  other.fromAddress = "bo@example.com";
  other.userCategoryIDs = "x";
  // The messages are stored out of date order, so the expected order has to come from the loader
  // and not from insertion.
  for (const Message* m :
       {&same_date, &restoring, &inbox_copy, &draft, &mine, &from_identity, &pending, &moving, &other})
    insert(*m);
  exec(
      "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) VALUES "
      "('X2', 'A1/INBOX#pending', 'z.txt', 'text/plain', 3, 0), ('X1', 'A1/INBOX#pending', 'y.txt', 'text/plain', 2, "
      "0)");

  // Results follow the order of the ids asked for, and an id without messages is skipped, so three
  // ids give two conversations.
  auto threads = load({"T2", "missing", "T1"}, true);
  ASSERT_TRUE(threads) << threads.error().text();
  ASSERT_EQ(threads->size(), 2u);
  EXPECT_EQ(threads->at(0).threadID, "T2");
  EXPECT_TRUE(threads->at(0).messages.at(0).isFromMe);
  EXPECT_EQ(threads->at(0).userCategoryIDs, std::vector<std::string>{"x"});

  const ThreadMessages& t1 = threads->at(1);
  EXPECT_EQ(t1.threadID, "T1");
  // Sorted and free of duplicates: c1 is set on two messages and appears once.
  EXPECT_EQ(t1.userCategoryIDs, (std::vector<std::string>{"c1", "c2", "c3", "kept-copy"}));
  std::vector<std::string> summary;
  for (const ThreadMessage& m : t1.messages)
    summary.push_back(m.message.id + (m.isFromMe ? " me" : "") + (m.isDraft ? " draft" : "") + " " +
                      std::string(folder_role_name(m.folderRole)));
  // By date, then seq: "same" was stored before "restoring".
  EXPECT_EQ(summary,
            (std::vector<std::string>{"A1/INBOX#copy draft inbox", "A1/INBOX#mine me inbox", "A1/INBOX#asa me inbox",
                                      "A1/INBOX#pending inbox", "A1/INBOX#same inbox", "A1/INBOX#restoring inbox"}));
  // Stored rows keep the order in which they were inserted, X2 before X1, and the placeholders
  // come last.
  EXPECT_EQ(attachment_summary(t1.messages[3].attachments),
            (std::vector<std::string>{"X2 z.txt", "X1 y.txt", "A1/INBOX#pending@pending0 a.pdf",
                                      "A1/INBOX#pending@pending1 b.pdf"}));
  EXPECT_EQ(t1.messages[1].message.bodyText, "Body of A1/INBOX#mine");

  // Without messages: the light list is read and only the categories come back.
  auto light = load({"T1"}, false);
  ASSERT_TRUE(light) << light.error().text();
  ASSERT_EQ(light->size(), 1u);
  EXPECT_TRUE(light->front().messages.empty());
  EXPECT_EQ(light->front().userCategoryIDs, t1.userCategoryIDs);

  // Neither an empty list nor an unknown id is an error; both give an empty result.
  for (const auto& ids : {std::vector<std::string>{}, std::vector<std::string>{"missing"}}) {
    auto none = load(ids, true);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
  }
}

// Role names are matched with their case, so 'Inbox' is unknown. The folder role is needed even
// without messages, so the light load fails as well.
TEST_F(ThreadLoader, AnUnknownFolderRoleOrAnUnreadableRowFailsTheLoad) {
  insert(message("A1/INBOX#1", "T1", 1));
  exec("UPDATE folder SET role = 'Inbox' WHERE id = 'A1/INBOX'");
  auto threads = load({"T1"}, false);
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().text(), "A value in the mail database couldn't be read: folder role Inbox");

  exec("UPDATE folder SET role = 'inbox' WHERE id = 'A1/INBOX'");
  // SQLite keeps the word 'big' as text even in a numeric column. The error counts columns from
  // zero, which makes size index 4.
  exec(
      "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) VALUES "
      "('X1', 'A1/INBOX#1', 'a', 'b', 'big', 0)");
  EXPECT_TRUE(load({"T1"}, false));  // attachments are read only with the messages
  auto full = load({"T1"}, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "The mail database failed: Invalid column type Text at index: 4, name: size");
}

// Splitting the ids into batches must not show in the result: 600 conversations come back
// complete, in the order asked for, each with its own messages and attachments.
TEST_F(ThreadLoader, ManyConversationsAreReadInBatches) {
  std::vector<std::string> ids;
  auto r = store_->write([&](Connection& c) -> StoreResult<void> {
    for (int i = 0; i < 600; ++i) {
      const std::string thread = "T" + std::to_string(i);
      ids.push_back(thread);
      // Two messages per thread, the second one older, and one attachment each.
      for (int k = 0; k < 2; ++k) {
        // Conversation 0 gets dates 5000 and 2000, conversation 599 gets 4401 and 1401. By date
        // alone, all the older messages come before all the newer ones, so the two messages of a
        // conversation lie far apart until they are grouped.
        Message m = message("A1/INBOX#" + std::to_string(i) + "-" + std::to_string(k), thread, 5000 - i - 3000 * k);
        // Both messages of a conversation share one category, so exactly one is expected after
        // duplicates are removed.
        m.userCategoryIDs = "c" + std::to_string(i % 7);
        if (auto in = insert_message_record(c, m); !in) return in;
        if (auto in = run_sql(c,
                              "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) "
                              "VALUES (?, ?, 'f', 'text/plain', 1, 0)",
                              m.id + "/a", m.id);
            !in)
          return in;
      }
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  // Asking in the reverse of the stored order shows that the result follows the request.
  std::reverse(ids.begin(), ids.end());
  auto threads = load(ids, true);
  ASSERT_TRUE(threads) << threads.error().text();
  ASSERT_EQ(threads->size(), 600u);
  for (std::size_t n = 0; n < threads->size(); ++n) {
    const ThreadMessages& t = threads->at(n);
    ASSERT_EQ(t.threadID, ids[n]);
    ASSERT_EQ(t.messages.size(), 2u) << t.threadID;
    // The newer message was stored first, so an ascending pair proves the sort by date.
    EXPECT_LT(t.messages[0].message.date, t.messages[1].message.date) << t.threadID;
    ASSERT_EQ(t.messages[0].attachments.size(), 1u) << t.threadID;
    // An attachment has to end up with the message that its row names.
    EXPECT_EQ(t.messages[0].attachments[0].messageRowID, t.messages[0].message.id);
    EXPECT_EQ(t.userCategoryIDs.size(), 1u);
  }
}

}  // namespace
}  // namespace qm::store
