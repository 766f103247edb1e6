/*
 * Tests the naming, cleaning and marking of saved files, the privacy tally, and the small text,
 * account and environment helpers that command handlers share. Tests that touch files work in
 * temporary folders of their own, and the account test uses a test core whose store it fills
 * directly. The environment test runs each case in a child process, because the name it checks is
 * read only once per process.
 */
#include "api/command_helpers.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <thread>

#include "api/privacy_tally.hpp"
#include "api/saved_files.hpp"
#include "api/test_support.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::open_core;
using testing::TempFolder;
using testing::write_file;

// The number goes before the last extension only, so "x.tar.gz" becomes "x.tar (2).gz". A leading
// dot starts no extension, which is why ".profile" gets its number at the end.
TEST(UniqueFilePath, NumbersTakenNamesAndNeverReplaceAFile) {
  TempFolder temp;
  struct Case {
    std::vector<std::string> taken;
    std::string name, expected;
  };
  const Case cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt", "a (2).txt"}, "a.txt", "a (3).txt"},
      {{".profile"}, ".profile", ".profile (2)"},
      {{"x.tar.gz"}, "x.tar.gz", "x.tar (2).gz"},
      {{"plain"}, "plain", "plain (2)"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    // Each taken file holds its own name as text, so a replaced or emptied one shows up in the
    // last check.
    for (const auto& t : c.taken) write_file(folder.path() / t, "old " + t);
    auto path = unique_file_path(folder.path(), c.name);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(path->filename(), c.expected);
    EXPECT_TRUE(fs::exists(*path));  // reserved for the caller
    for (const auto& t : c.taken) EXPECT_EQ(store::testing::file_bytes(folder.path() / t), "old " + t);
  }
}

TEST(UniqueFilePath, ALinkOrADanglingLinkCountsAsTakenAndIsNotFollowed) {
  TempFolder temp;
  // The target doesn't exist, so a test that follows links would take "a.txt" for a free name.
  fs::create_symlink(temp.path() / "nowhere", temp.path() / "a.txt");
  auto created = create_unique_file(temp.path(), "a.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path().filename(), "a (2).txt");
  // Creating the file through the link would have made "nowhere".
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));
}

TEST(UniqueFilePath, OnlyExistingNamesMoveOnOtherFailuresAndAFullRangeAreErrors) {
  TempFolder temp;
  // A missing folder isn't a taken name: no other number would help, so its own error has to come
  // back.
  auto missing = unique_file_path(temp.path() / "missing", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  write_file(temp.path() / "f", "");
  // With the plain "f" this takes up all 999 names that may be tried, so the search has to give up
  // with file_exists.
  for (int n = 2; n <= 999; ++n) write_file(temp.path() / ("f (" + std::to_string(n) + ")"), "");
  auto full = unique_file_path(temp.path(), "f");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), std::errc::file_exists);
}

TEST(UniqueFilePath, SaversRacingForOneNameEachGetTheirOwnFile) {
  TempFolder temp;
  constexpr int savers = 8;
  std::vector<std::string> names(savers);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it. Each thread writes only its own
  // element of `names`, so no lock is needed, and the elements are read only after the joins.
  for (int i = 0; i < savers; ++i)
    threads.emplace_back([&, i] {
      auto file = create_unique_file(temp.path(), "report.pdf");
      // A saver without a file leaves its name empty, and the checks after the joins then fail in
      // the main thread.
      if (!file) return;
      names[i] = file->path().filename();
      (void)file->write_all("saver " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  // Distinct names show that no two savers were given the same file; the contents below show that
  // none wrote into another's.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(savers));
  for (int i = 0; i < savers; ++i)
    EXPECT_EQ(store::testing::file_bytes(temp.path() / names[i]), "saver " + std::to_string(i));
}

// Only the part after the last slash or backslash is kept, and a missing extension comes from the
// MIME type if that is known. U+202E, which would show the end of a name reversed, is dropped.
// Windows device names get an underscore, but "COM10" isn't one and stays.
TEST(AttachmentFileName, OfferedNamesBecomeSafeFileNames) {
  struct Case {
    std::string offered, mime, expected;
  };
  const Case cases[] = {
      {"a/b\\c/report.pdf", "application/pdf", "report.pdf"},
      {"photo", "image/jpeg", "photo.jpeg"},
      {"photo.", "image/png", "photo.png"},
      {"in\u202Efdp.exe", "application/octet-stream", "infdp.exe"},
      {" . . ", "text/plain", "attachment.txt"},
      {"", "application/x-unknown-thing", "attachment"},
      {"con.txt", "text/plain", "_con.txt"},
      {"a\x01<b>:c?.txt", "text/plain", "abc.txt"},
      {"COM10", "application/x-unknown-thing", "COM10"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_file_name(c.offered, c.mime), c.expected) << c.offered;
  EXPECT_EQ(safe_file_name("../../boot.ini"), "boot.ini");
  EXPECT_EQ(safe_file_name("report.pdf."), "report.pdf");
  EXPECT_EQ(safe_file_name("COM1"), "_COM1");
}

TEST(MarkFileFromInternet, SetsTheOriginAttributeOrQuietlyDoesNothing) {
  TempFolder temp;
  const auto path = temp.path() / "saved.bin";
  write_file(path, "x");
  mark_file_from_internet(path, "mid:abc@example.test");
  char value[64] = {};
  const auto n = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  if (n < 0) GTEST_SKIP() << "this file system keeps no user attributes";
  // getxattr adds no terminating null, so the string is built from the returned length.
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "mid:abc@example.test");
  mark_file_from_internet(temp.path() / "missing");  // dropped
}

TEST(PrivacyTally, CountsEachMessageOnceAndKeepsSevenDays) {
  TempFolder temp;
  SettingsSlot<records::PrivacyTally> slot;
  slot.path = temp.path() / "privacy.json";
  const CalendarDate day{2026, 12, 14};
  count_message(slot, "m1", {2, 0, false, false}, day);
  count_message(slot, "m1", {2, 0, false, false}, day);
  EXPECT_EQ(slot.record.days[day].trackers, 2u);
  count_message(slot, "quiet", {0, 0, false, false}, day);
  // A message with nothing to count isn't remembered, so "m1" is still the only one seen.
  EXPECT_EQ(slot.record.seen.size(), 1u);
  count_message(slot, "failed", {0, 0, false, true}, day);
  EXPECT_EQ(slot.record.days[day].failedSenders, 1u);
  EXPECT_EQ(slot.record.days[day].trackers, 2u);
  // Pins the exact bytes of the saved file. The message keys are hexadecimal without padding: the
  // one for "m1" has 15 digits, the one for "failed" 16.
  EXPECT_EQ(store::testing::file_bytes(*slot.path),
            R"({"days":{"2026-12-14":{"trackers":2,"links":0,"imageMessages":0,"failedSenders":1}},)"
            R"("seen":{"8a98b07b5509b6b":"2026-12-14","d7338946b42394f4":"2026-12-14"}})");
  EXPECT_EQ(records::tally_message_key("m1"), "8a98b07b5509b6b");
  // Eight days on, the first day and its messages are gone, so m1 counts again.
  for (unsigned d = 15; d <= 22; ++d) count_message(slot, "x" + std::to_string(d), {1, 0, false, false}, {2026, 12, d});
  EXPECT_EQ(slot.record.days.size(), 7u);
  // With the 22nd as the newest day, seven days reach back to the 16th, so both the 14th and the
  // 15th are dropped.
  EXPECT_EQ(slot.record.days.begin()->first, (CalendarDate{2026, 12, 16}));
  count_message(slot, "m1", {2, 0, false, false}, {2026, 12, 22});
  // One tracker from "x22" and two from "m1" make three.
  EXPECT_EQ((slot.record.days[CalendarDate{2026, 12, 22}].trackers), 3u);
  // Month and year ends.
  SettingsSlot<records::PrivacyTally> year;
  count_message(year, "a", {1, 0, false, false}, {2026, 12, 28});
  count_message(year, "b", {1, 0, false, false}, {2027, 1, 3});
  // 28 December to 3 January is exactly seven days, counting both ends, so both entries stay.
  EXPECT_EQ(year.record.days.size(), 2u);
  count_message(year, "c", {1, 0, false, false}, {2027, 1, 4});
  // On 4 January the range starts at 29 December: "a" drops out as "c" comes in, and the count
  // stays at two.
  EXPECT_EQ(year.record.days.size(), 2u);
  EXPECT_EQ(records::tally_message_key(""), "cbf29ce484222325");
  // A count at its maximum stays there rather than wrapping round to a small number.
  SettingsSlot<records::PrivacyTally> full;
  // Adding 5 to this value would wrap round to 3 in 32 bits.
  full.record.days[day].links = UINT32_MAX - 1;
  count_message(full, "many", {0, 5, true, false}, day);
  EXPECT_EQ(full.record.days[day].links, UINT32_MAX);
  EXPECT_EQ(full.record.days[day].imageMessages, 1u);
}

TEST(SharedHelpers, TextsAndIds) {
  EXPECT_EQ(fill_text_placeholder("%1$@ and %1$@", "x"), "x and x");
  EXPECT_EQ(fill_text_placeholder("%1$@ and %@", "x"), "x and %@");
  EXPECT_EQ(fill_text_placeholder("%@!", "x"), "x!");
  EXPECT_EQ(fill_text_placeholder("none", "x"), "none");

  EXPECT_EQ(non_blank_text(std::string(" a ")), " a ");
  // U+3000, the ideographic space, shows that white space beyond ASCII counts as blank too.
  EXPECT_FALSE(non_blank_text(std::string(" \t\r\n\u3000")));
  EXPECT_FALSE(non_blank_text(std::nullopt));

  std::array<unsigned char, 16> bytes{};
  // The bytes run from 0xA0 to 0xAF, so each place has its own value and the letters show the
  // lower case.
  for (unsigned i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
  EXPECT_EQ(uuid_text(bytes), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  const auto id = new_uuid_text();
  ASSERT_EQ(id.size(), 36u);
  // Position 14 is the first digit of the third group (8 + 1 + 4 + 1), the high half of byte 6,
  // where the version stands.
  EXPECT_EQ(id[14], '4');
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);

  EXPECT_FALSE(problem_to_api_error(std::nullopt));
  EXPECT_EQ(problem_to_api_error(Problem{"Only test accounts.", "detail"}), ApiError::plain("Only test accounts."));
}

TEST(SharedHelpers, AccountsAddressesAndAnnouncements) {
  auto core = open_core();
  ASSERT_TRUE(core);
  auto& db = *core->opened->store;
  ASSERT_TRUE(testing::add_account(db, "a", "Ann@Example.test", 1));
  ASSERT_TRUE(testing::add_account(db, "b", "ann@example.TEST", 2));
  ASSERT_TRUE(testing::add_account(db, "c", "\u00C9mile@example.test", 3));
  auto own = own_address_set(*core);
  ASSERT_TRUE(own);
  // Three accounts give two addresses: the first two differ only in ASCII case, and the capital É
  // is lowered as well.
  EXPECT_EQ(*own, (std::set<std::string>{"ann@example.test", "\u00E9mile@example.test"}));

  auto accounts = store::accounts(db);
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(find_account_by_address(*accounts, "ANN@example.test"));
  EXPECT_FALSE(find_account_by_address(*accounts, " ann@example.test"));
  EXPECT_FALSE(find_account_by_address(*accounts, "\u00E9mile@example.test"));

  // Subscribed before the announcements, so that their events are there to be taken below.
  auto events = core->subscribe_events();
  announce_mailbox_changed_all(*core);
  // An unknown item must add no event, so exactly the three from the call above are expected.
  announce_detected_item_change(*core, "no such item");
  std::vector<std::string> texts;
  for (const auto& e : take_ready_events(events)) texts.push_back(to_json(e));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"kind":"mailboxChanged","accountId":"a"})",
                                             R"({"kind":"mailboxChanged","accountId":"b"})",
                                             R"({"kind":"mailboxChanged","accountId":"c"})"}));

  const auto view = account_summary((*accounts)[0], std::nullopt);
  EXPECT_EQ(view.state, SyncState::idle());
  // The connection keeps the address as it was stored; lower-casing belongs to own_address_set
  // alone.
  EXPECT_EQ(connection_settings((*accounts)[0]).address, "Ann@Example.test");

  // `db` was reached through the opened parts, so it isn't used from here on.
  core->opened.reset();
  EXPECT_TRUE(account_ids(*core).empty());
  EXPECT_EQ(own_address_set(*core).error(), not_ready_error());
}

TEST(SharedHelpers, BorrowedOperations) {
  EXPECT_FALSE(folder_error_message(std::nullopt));
  EXPECT_EQ(folder_error_message(std::string("no file manager"))->message,
            "Its folder couldn't be shown: no file manager");

  core::json::Value text;
  text.kind = core::json::Kind::string;
  text.string = "a@x.test";
  // Only the kind is set: that alone must be enough for the element to be refused.
  core::json::Value number;
  number.kind = core::json::Kind::unsigned_integer;
  EXPECT_EQ(address_list_element(text, "to").value(), "a@x.test");
  EXPECT_EQ(address_list_element(number, "to").error(), "to must be a list of addresses.");
}

// The name is read once per process, so each case runs in a child of its own.
TEST(SharedHelpers, UserNameFromEnvironment) {
  struct Case {
    const char* username;
    const char* user;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Ann Lee", "ann", "Ann Lee"},
      {"", "ann", "ann"},             // empty counts as unset
      {nullptr, "ann", "ann"},        // Linux desktops rarely set USERNAME
      {"\xff\xfe", nullptr, std::nullopt},  // not UTF-8
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // The child exits with 0 only if the first answer is right and a second one, after USERNAME
    // has changed, is still the same. Its changes to the environment don't reach the parent or the
    // next case.
    EXPECT_EXIT(
        {
          c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
          c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
          const bool right = user_name_from_env() == c.expected;
          ::setenv("USERNAME", "changed later", 1);
          std::_Exit(right && user_name_from_env() == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.username ? c.username : "(unset)") << " / " << (c.user ? c.user : "(unset)");
  }
}

}  // namespace
}  // namespace qm::api
