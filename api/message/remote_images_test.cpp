/*
 * Runs the picture and privacy commands by name against a back end on a temporary data folder,
 * then compares their answers with the preferences in memory and with reader.json on disk. Each
 * fixture test starts from three stored messages; some then drop the store, reopen the folder or
 * switch to a back end without one. The weekly tally is also tested directly on plain values.
 */
#include "api/message/remote_images.hpp"

#include <gtest/gtest.h>

#include "api/message/privacy.hpp"
#include "api/message/test_rig.hpp"
#include "api/view_pictures.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using store::testing::file_bytes;

class RemotePictures : public testing::MessageRig {
 protected:
  // open() must come first, since it creates the account and folders the rows refer to. m1 is
  // ordinary, junk has a padded, mixed-case sender in the Junk folder, and blank has neither a
  // usable sender nor a usable Message-ID.
  void SetUp() override {
    open();
    put({.id = "m1", .message_id = "<one@example.com>"});
    put({.id = "junk", .folder = "a/Junk", .thread = "T2", .from = "  Shop@Example.COM ", .message_id = "<junk@x>"});
    put({.id = "blank", .thread = "T3", .from = " ", .message_id = "   "});
  }
  // Copies the record under its lock, so a test can inspect it while holding nothing; a caller
  // already holding the lock would take it twice.
  records::RemoteImagesPrefs prefs() {
    std::lock_guard lock(core->remote_images.mu);
    return core->remote_images.record;
  }
  std::string reader_json() { return file_bytes(temp.path() / "data" / "reader.json"); }
};

TEST_F(RemotePictures, LoadMessageAllowsOneMessageAlsoInJunk) {
  EXPECT_EQ(run("images.loadMessage", R"({"id":"junk"})"), "null");
  EXPECT_EQ(run("images.loadMessage", R"({"id":"blank"})"), "null");  // a blank Message-ID: the record id
  EXPECT_EQ(prefs().remoteContentMessages, (std::vector<std::string>{"<junk@x>", "blank"}));
  EXPECT_EQ(reader_json(),
            "{\n  \"remoteImages\": \"trusted\",\n  \"reader.remoteContentMessages\": [\n    \"<junk@x>\",\n    \"blank\"\n"
            "  ],\n  \"reader.remoteContentSenders\": []\n}");
  // Allowing it again changes nothing but the file is rewritten.
  fs::remove(temp.path() / "data" / "reader.json");
  EXPECT_EQ(run("images.loadMessage", R"({"id":"junk"})"), "null");
  EXPECT_EQ(prefs().remoteContentMessages.size(), 2u);
  EXPECT_TRUE(fs::exists(temp.path() / "data" / "reader.json"));
  EXPECT_EQ(fails("images.loadMessage", R"({"id":"gone"})"), "This message isn't here any more.");
}

TEST_F(RemotePictures, AlwaysForSenderRefusesJunkAndTrustsTheTrimmedAddress) {
  EXPECT_EQ(fails("images.alwaysForSender", R"({"id":"junk"})"),
            "Images in Junk and in suspected spam or phishing load one message at a time, when you ask.");
  EXPECT_TRUE(prefs().remoteContentSenders.empty());
  EXPECT_EQ(fails("images.alwaysForSender", R"({"id":"blank"})"), "This message has no sender to trust.");
  // Same sender as junk but in the default inbox, so the folder alone decides between refusal and
  // trust.
  put({.id = "shop", .thread = "T4", .from = "  Shop@Example.COM "});
  EXPECT_EQ(run("images.alwaysForSender", R"({"id":"shop"})"), "null");
  EXPECT_EQ(prefs().remoteContentSenders, (records::TextSet{"shop@example.com"}));
}

TEST_F(RemotePictures, TheModeIsReadAndWrittenWithoutTheStore) {
  EXPECT_EQ(ok("settings.remoteImages"), nlohmann::json::parse(R"({"load":"trusted"})"));
  core->opened.reset();
  EXPECT_EQ(run("settings.setRemoteImages", R"({"load":"ask"})"), "null");
  EXPECT_EQ(ok("settings.remoteImages"), nlohmann::json::parse(R"({"load":"ask"})"));
  // Only the 25 characters of the command name and its colon are compared, not the wording after
  // them.
  EXPECT_EQ(fails("settings.setRemoteImages", R"({"load":"never"})").substr(0, 25), "settings.setRemoteImages:");
  EXPECT_EQ(fails("images.loadMessage", R"({"id":"m1"})"), "This part of Quillmarch isn't ready yet.");
}

TEST_F(RemotePictures, TheNewest2000AllowedMessagesAreKept) {
  {
    // The block frees the lock before the command below runs, which needs it to change the list.
    std::lock_guard lock(core->remote_images.mu);
    for (int i = 0; i < 2000; ++i) core->remote_images.record.remoteContentMessages.push_back("k" + std::to_string(i));
  }
  EXPECT_EQ(run("images.loadMessage", R"({"id":"m1"})"), "null");
  const auto list = prefs().remoteContentMessages;
  ASSERT_EQ(list.size(), 2000u);
  // k0 to k1999 plus the new key make 2001 entries, so the oldest, k0, is dropped.
  EXPECT_EQ(list.front(), "k1");
  EXPECT_EQ(list.back(), "<one@example.com>");
}

TEST_F(RemotePictures, DamagedReaderJsonIsKeptAsideAndTheModeIsTheStricter) {
  // One text repeats a key, the other breaks off inside a string; the mode they ask for must not
  // take effect.
  for (const char* text : {R"({"remoteImages": "always", "remoteImages": "always"})", R"({"remoteImages": "alw)"}) {
    SCOPED_TRACE(text);
    core.reset();
    // Also clears the reader.json.bad-1 of the previous pass, or the last check could succeed on a
    // leftover.
    for (const auto& e : fs::directory_iterator(temp.path() / "data"))
      if (e.path().filename().string().starts_with("reader.json")) fs::remove(e.path());
    testing::write_file(temp.path() / "data" / "reader.json", text);
    reopen();
    EXPECT_NE(prefs().remoteImages, records::RemoteImagesMode::always);
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "reader.json.bad-1"));
  }
}

TEST_F(RemotePictures, WithoutADataFolderNothingIsWritten) {
  core = testing::open_core();
  ASSERT_TRUE(core);
  EXPECT_EQ(run("settings.setRemoteImages", R"({"load":"always"})"), "null");
  EXPECT_FALSE(core->remote_images.path.has_value());
}

TEST(PrivacyWeek, AddsTheLastSevenDaysAndWraps) {
  records::PrivacyTally tally;
  const CalendarDate today{2026, 3, 7};
  EXPECT_EQ(privacy_week(tally, today), (records::PrivacyWeek{}));
  tally.days[{2026, 2, 28}] = {100, 100, 100, 100};  // seven days ago: out
  tally.days[{2026, 3, 1}] = {1, 2, 3, 4};            // six days ago: in
  // The first count is 32 bits wide and wraps: 1 + 4294967295 gives 0, and the 1 of 9 March makes
  // it 1.
  tally.days[{2026, 3, 7}] = {4'294'967'295u, 0, 0, 1};
  tally.days[{2026, 3, 9}] = {1, 0, 0, 0};  // after today (the clock was set back): in
  EXPECT_EQ(privacy_week(tally, today), (records::PrivacyWeek{1, 2, 3, 5}));
  // Crosses a month end in a year without 29 February.
  EXPECT_EQ(date_minus_six_days({2026, 3, 2}), (CalendarDate{2026, 2, 24}));
  EXPECT_EQ(date_minus_six_days({0, 1, 3}), (CalendarDate{0, 1, 3}));  // before the first date: itself
}

TEST_F(RemotePictures, PrivacyWeekAnswersWithoutTheStore) {
  core->opened.reset();
  EXPECT_EQ(ok("privacy.week"), nlohmann::json::parse(R"({"failedSenders":0,"imageMessages":0,"links":0,"trackers":0})"));
}

}  // namespace
}  // namespace qm::api
