// The settings files' readers and writers: the layouts byte for byte, each file's fall-backs,
// and the reading rules every file shares (one value, nesting, repeated keys, numbers).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "records/settings_assistants.hpp"
#include "records/settings_compose.hpp"
#include "records/settings_desktop.hpp"
#include "records/settings_intelligence.hpp"
#include "core/source_dir.hpp"

namespace qm::api::records {
namespace {

// Opens in binary mode so that no platform translates line ends before the byte-for-byte
// comparison. A file that can't be opened gives an empty string, so a missing golden file shows up
// as a mismatch with the written text.
std::string golden(const std::string& name) {
  std::ifstream in(core::source_dir() + "/records/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A depth of 3 gives "[[[]]]". Callers put the result inside an object, which is a level of its
// own: with 126 arrays the text is 127 levels deep and is still read, with 127 it is 128 deep and
// is refused as a whole.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Short names for the last column of the tables. They shadow nothing in the readers and keep each
// case to a text, a record and one word.
constexpr auto whole = Completeness::whole;
constexpr auto part = Completeness::part;
constexpr auto none = Completeness::none;

// One reading case: the file text, what the record holds afterwards (written compactly in
// field order) and how much of the text was used.
struct ReadCase {
  std::string text;
  // Holds every field, those left at their defaults too, so a case also proves that a fault did
  // not leak a half-read value into another field.
  std::string record;
  Completeness completeness;
};

// R has to be named at the call, since it appears in no parameter; Read is deduced from the reader
// passed in. Records are compared as compact text, so a mismatch prints both sides legibly, and
// the input text is added to tell which row failed.
template <class R, class Read>
void expect_reads(Read read, std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    const Parsed<R> parsed = read(c.text);
    // write_ordered gives the compact layout, not the indented one of the settings files, so the
    // expected records stay on one line whatever layout the file itself has.
    EXPECT_EQ(write_ordered(parsed.record), c.record) << c.text;
    EXPECT_EQ(parsed.completeness, c.completeness) << c.text;
  }
}

// The record that a fault gives and that "{}" gives as well. Only the completeness tells the two
// apart: none for the fault, whole for the empty object.
const std::string compose_defaults = R"({"undoSendSeconds":10,"sendChecks":{"off":[],"replyAllLimit":10,"quiet":{}}})";

TEST(ComposeFile, GoldenExampleIsWrittenByteForByteAndReadsBack) {
  ComposePrefs prefs;
  // One check switched off shows how a filled list is laid out, while "quiet" stays empty and
  // shows the "{}" form.
  prefs.sendChecks.off.kinds = {SendCheckKind::replyAll};
  const std::string text = write_compose_prefs(prefs);
  EXPECT_EQ(text, golden("compose.json"));
  // Reading back must give an equal record and also report whole: a fall-back to the defaults
  // would differ in "off", and the completeness would say none.
  const auto back = read_compose_prefs(text);
  EXPECT_EQ(back.completeness, whole);
  EXPECT_EQ(back.record, prefs);
}

TEST(ComposeFile, SetsInCheckOrderQuietInByteOrderStringsEscaped) {
  ComposePrefs prefs;
  prefs.undoSendSeconds = 0;
  // Given in the reverse of the expected order. The set sorts by the enumerators' values, so
  // "attachment" is written before "duplicate" however the checks were put in.
  prefs.sendChecks.off.kinds = {SendCheckKind::duplicate, SendCheckKind::attachment};
  // A negative limit goes through unchanged in both directions; neither the writer nor the reader
  // clamps it.
  prefs.sendChecks.replyAllLimit.value = -4;
  prefs.sendChecks.quiet.entries["z\xC3\xA9@x"].kinds = {SendCheckKind::sensitive};
  prefs.sendChecks.quiet.entries["a\"b\\c\x01@x"].kinds = {SendCheckKind::unfinished, SendCheckKind::replyAll};
  EXPECT_EQ(write_compose_prefs(prefs),
            "{\n  \"undoSendSeconds\": 0,\n  \"sendChecks\": {\n    \"off\": [\n      \"attachment\",\n"
            "      \"duplicate\"\n    ],\n    \"replyAllLimit\": -4,\n    \"quiet\": {\n"
            "      \"a\\\"b\\\\c\\u0001@x\": [\n        \"replyAll\",\n        \"unfinished\"\n      ],\n"
            "      \"z\xC3\xA9@x\": [\n        \"sensitive\"\n      ]\n    }\n  }\n}");
  EXPECT_EQ(read_compose_prefs(write_compose_prefs(prefs)).record, prefs);
}

// Two rules meet here. A fault in a plain field drops the whole file: a limit of "10" in quotes
// also loses the 30 seconds beside it. The check lists never report a fault: "off" as a string, or
// with a 5 in it, becomes the empty set, the seconds stay and the file counts as whole. In "quiet"
// one value of the wrong shape empties the whole map, so "b@x" goes with "a@x":5, whereas a list
// with only unknown names drops just its own address.
TEST(ComposeFile, ReadsAllOrNothingWithLenientCheckLists) {
  // Differs from the defaults in the seconds alone, so it shows both that the value was used and
  // that the missing section was filled in.
  const std::string undo5 = R"({"undoSendSeconds":5,"sendChecks":{"off":[],"replyAllLimit":10,"quiet":{}}})";
  // A record may also be an array of its fields in order, so "[5]" sets the seconds; three items
  // for two fields are a fault. A repeated key is a fault in a record, but in "quiet" the later
  // list replaces the earlier one, because that codec walks the keys itself and assigns each in
  // turn. A null limit reads as 10, but a null "sendChecks" is a fault. A byte order mark before
  // the object is refused too.
  expect_reads<ComposePrefs>(read_compose_prefs,
                             {
                                 {R"({"undoSendSeconds": 5})", undo5, whole},
                                 {R"(  {"undoSendSeconds": 5}  )", undo5, whole},
                                 {R"({"undoSendSeconds": 5)", compose_defaults, none},
                                 {R"({"undoSendSeconds": 5, "undoSendSeconds": 6})", compose_defaults, none},
                                 {R"({"undoSendSeconds": 5.0})", compose_defaults, none},
                                 {R"({"undoSendSeconds": -1})", compose_defaults, none},
                                 {R"({"undoSendSeconds": 5} {})", compose_defaults, none},
                                 {"\xEF\xBB\xBF{}", compose_defaults, none},
                                 {"{}", compose_defaults, whole},
                                 {"", compose_defaults, none},
                                 {"[5]", undo5, whole},
                                 {"[5, [], 1]", compose_defaults, none},
                                 {R"({"x":)" + nested_arrays(126) + "}", compose_defaults, whole},
                                 {R"({"x":)" + nested_arrays(127) + "}", compose_defaults, none},
                                 {R"({"sendChecks":{"off":["replyAll","replyAll","attachment","nope"]}})",
                                  R"({"undoSendSeconds":10,"sendChecks":{"off":["attachment","replyAll"],)"
                                  R"("replyAllLimit":10,"quiet":{}}})",
                                  whole},
                                 {R"({"undoSendSeconds":30,"sendChecks":{"off":"replyAll"}})",
                                  R"({"undoSendSeconds":30,"sendChecks":{"off":[],"replyAllLimit":10,"quiet":{}}})",
                                  whole},
                                 {R"({"undoSendSeconds":30,"sendChecks":{"off":["duplicate",5]}})",
                                  R"({"undoSendSeconds":30,"sendChecks":{"off":[],"replyAllLimit":10,"quiet":{}}})",
                                  whole},
                                 {R"({"undoSendSeconds":30,"sendChecks":{"replyAllLimit":"10"}})", compose_defaults,
                                  none},
                                 {R"({"undoSendSeconds":30,"sendChecks":{"replyAllLimit":2.5}})", compose_defaults,
                                  none},
                                 {R"({"sendChecks":{"replyAllLimit":null}})", compose_defaults, whole},
                                 {R"({"sendChecks":{"replyAllLimit":-3}})",
                                  R"({"undoSendSeconds":10,"sendChecks":{"off":[],"replyAllLimit":-3,"quiet":{}}})",
                                  whole},
                                 {R"({"sendChecks":{"off":[],"off":[]}})", compose_defaults, none},
                                 {R"({"sendChecks":{"quiet":{"b@x":["sensitive"],"a@x":["nope"]}}})",
                                  R"({"undoSendSeconds":10,"sendChecks":{"off":[],"replyAllLimit":10,)"
                                  R"("quiet":{"b@x":["sensitive"]}}})",
                                  whole},
                                 {R"({"sendChecks":{"quiet":{"b@x":["sensitive"],"a@x":5}}})", compose_defaults,
                                  whole},
                                 {R"({"sendChecks":{"quiet":{"a@x":["sensitive"],"a@x":["duplicate"]}}})",
                                  R"({"undoSendSeconds":10,"sendChecks":{"off":[],"replyAllLimit":10,)"
                                  R"("quiet":{"a@x":["duplicate"]}}})",
                                  whole},
                                 {R"({"sendChecks":null})", compose_defaults, none},
                             });
}

TEST(ReaderFile, GoldenExampleIsWrittenByteForByteAndReadsBack) {
  RemoteImagesPrefs prefs;
  // Set away from the record's default, trusted, so that reading back proves the mode came from
  // the text.
  prefs.remoteImages = RemoteImagesMode::ask;
  const std::string text = write_remote_images_prefs(prefs);
  EXPECT_EQ(text, golden("reader.json"));
  EXPECT_EQ(read_remote_images_prefs(text).record, prefs);

  // The messages keep the order in which they were added, as the list is trimmed from its front by
  // age; sorting them would make the wrong ones be dropped. Here "<b@x>" stays before "<a@x>".
  prefs.remoteContentMessages = {"<b@x>", "<a@x>"};
  // Unlike the messages, the senders are a set: "al@x" is given last and written first.
  prefs.remoteContentSenders = {"zo\xC3\xAB@x", "al@x"};
  EXPECT_EQ(write_remote_images_prefs(prefs),
            "{\n  \"remoteImages\": \"ask\",\n  \"reader.remoteContentMessages\": [\n    \"<b@x>\",\n"
            "    \"<a@x>\"\n  ],\n  \"reader.remoteContentSenders\": [\n    \"al@x\",\n    \"zo\xC3\xAB@x\"\n  ]\n}");
}

// An unreadable mode must give "ask", but a missing one gives "trusted", as "{}" shows. So the
// mode depends on whether the key failed, not on whether it holds a value.
TEST(ReaderFile, AnUnreadableModeFallsBackToAskAndEachListStandsAlone) {
  // In the array form the two lists stand at positions 1 and 2, and null is turned into an empty
  // list only there; the mode at position 0 gets no such help. A repeated "remoteImages" fails
  // that key alone, so the result is part, with "ask" even though the later value was "always". A
  // text that can't be parsed, by an open brace or too much nesting, is none, and its "always" is
  // lost; so is 42, which offers no key to read.
  expect_reads<RemoteImagesPrefs>(
      read_remote_images_prefs,
      {
          {"{}", R"({"remoteImages":"trusted","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})",
           whole},
          {R"({"remoteImages":"always","reader.remoteContentSenders":["b","a","b"]})",
           R"({"remoteImages":"always","reader.remoteContentMessages":[],"reader.remoteContentSenders":["a","b"]})",
           whole},
          // A null list is the empty list, as a missing one.
          {R"({"remoteImages":"ask","reader.remoteContentMessages":null,"reader.remoteContentSenders":null})",
           R"({"remoteImages":"ask","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})", whole},
          {R"(["always",null,["a"]])",
           R"({"remoteImages":"always","reader.remoteContentMessages":[],"reader.remoteContentSenders":["a"]})", whole},
          // A sender list nested in a "reader" object is an unknown key: nobody is trusted.
          {R"({"remoteImages":"trusted","reader":{"remoteContentSenders":["a"]}})",
           R"({"remoteImages":"trusted","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})",
           whole},
          // Mended: a damaged file never loosens "ask" into "trusted".
          {R"({"remoteImages":"Ask","reader.remoteContentMessages":["m"],"reader.remoteContentSenders":["a"]})",
           R"({"remoteImages":"ask","reader.remoteContentMessages":["m"],"reader.remoteContentSenders":["a"]})", part},
          {R"({"remoteImages":"ask","reader.remoteContentMessages":["m"],"reader.remoteContentSenders":[5]})",
           R"({"remoteImages":"ask","reader.remoteContentMessages":["m"],"reader.remoteContentSenders":[]})", part},
          {R"({"remoteImages":"ask","remoteImages":"always"})",
           R"({"remoteImages":"ask","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})", part},
          {R"({"remoteImages":"ask")",
           R"({"remoteImages":"ask","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})", none},
          {"42", R"({"remoteImages":"ask","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})", none},
          {R"({"remoteImages":"always","x":)" + nested_arrays(127) + "}",
           R"({"remoteImages":"ask","reader.remoteContentMessages":[],"reader.remoteContentSenders":[]})", none},
      });
}

TEST(ReaderFile, LoadingThe2001stMessageDropsTheOldest) {
  RemoteImagesPrefs prefs;
  // Call 2001 makes the list one too long, and 2001 - 2000 = 1 entry is erased from the front,
  // which is "<1@x>".
  for (int i = 1; i <= 2001; ++i) allow_message_pictures(prefs, "<" + std::to_string(i) + "@x>");
  allow_message_pictures(prefs, "<2001@x>");  // already there: no repeat
  // An assertion that ends the test, because front() and back() below must not be called on an
  // empty list.
  ASSERT_EQ(prefs.remoteContentMessages.size(), 2000u);
  EXPECT_EQ(prefs.remoteContentMessages.front(), "<2@x>");
  EXPECT_EQ(prefs.remoteContentMessages.back(), "<2001@x>");
}

TEST(DesktopFile, WrittenIndentedAndReadKeyByKey) {
  Kept kept;
  // All switches off, so the two that are on by default, and the update check with them, must
  // really come from the text when it is read back.
  kept.settings = {false, false, false, false};
  const std::string text = write_desktop_kept(kept);
  EXPECT_EQ(text,
            "{\n  \"settings\": {\n    \"keepRunning\": false,\n    \"openAtSignIn\": false,\n"
            "    \"notifyNewMail\": false,\n    \"checkForUpdates\": false\n  },\n  \"lastUpdateCheckMs\": null,\n"
            "  \"toldStillRunning\": false\n}");
  EXPECT_EQ(read_desktop_kept(text).record, kept);

  // What a file gives when it names its settings but leaves every switch out: the update check is
  // on.
  const std::string defaults =
      R"({"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":true},)"
      R"("lastUpdateCheckMs":null,"toldStillRunning":false})";
  // The same record with the update check off, for texts that tell nothing readable about the
  // user's choice.
  const std::string strict =
      R"({"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false},)"
      R"("lastUpdateCheckMs":null,"toldStillRunning":false})";
  // The line between the two fall-backs is whether "settings" is there and readable.
  // {"settings":{}} names the section and gives the defaults; "{}" and "[]" do not, so they give
  // the strict record. Those two are part and not none, because only the settings count as failed
  // while the other two keys were merely absent. "{" can't be parsed and is none. A
  // "lastUpdateCheckMs" of 1.5 loses only itself, and -5 is kept, as the reader checks no range.
  expect_reads<Kept>(
      read_desktop_kept,
      {
          {R"({"settings":{}})", defaults, whole},
          {R"({"settings":{"openAtSignIn":true}})",
           R"({"settings":{"keepRunning":true,"openAtSignIn":true,"notifyNewMail":true,"checkForUpdates":true},)"
           R"("lastUpdateCheckMs":null,"toldStillRunning":false})",
           whole},
          {R"([[false,true,false,false],-5,true])",
           R"({"settings":{"keepRunning":false,"openAtSignIn":true,"notifyNewMail":false,"checkForUpdates":false},)"
           R"("lastUpdateCheckMs":-5,"toldStillRunning":true})",
           whole},
          // Mended: settings that can't be read keep the update check off and lose nothing else.
          {R"({"settings":null,"toldStillRunning":true})",
           R"({"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false},)"
           R"("lastUpdateCheckMs":null,"toldStillRunning":true})",
           part},
          {R"({"settings":{"checkForUpdates":false},"lastUpdateCheckMs":1.5})",
           R"({"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false},)"
           R"("lastUpdateCheckMs":null,"toldStillRunning":false})",
           part},
          {"{", strict, none},
          // A file without its settings keeps the update check off too, and the rest it gives.
          {R"({"toldStillRunning":true})",
           R"({"settings":{"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":false},)"
           R"("lastUpdateCheckMs":null,"toldStillRunning":true})",
           part},
          {"{}", strict, part},
          {"[]", strict, part},
      });
}

// Joins the reader and waiting_on_days_after: the file's value is clamped to 1 to 14, so 0 and -4
// give 1 and 30 gives 14. A damaged file reads as a record without a value, hence it leaves the
// current days alone just as null or a missing key does.
TEST(HygieneFile, ClampsTheDaysAndLeavesThemWhenTheFileGivesNone) {
  EXPECT_EQ(write_hygiene_prefs(7), "{\n  \"waitingOnDays\": 7\n}");
  const struct {
    std::string text;
    // No row has 3 in its text, so a result of 3 can only be the current value passed through.
    std::int64_t days;  // starting from 3
  } cases[] = {
      {R"({"waitingOnDays":0})", 1},     {R"({"waitingOnDays":30})", 14},  {R"({"waitingOnDays":-4})", 1},
      {R"({"waitingOnDays":null})", 3},  {"{}", 3},                         {R"({"other":1})", 3},
      {"[7]", 7},                        {R"({"waitingOnDays":5.0})", 3},  {R"({"waitingOnDays":5,"waitingOnDays":6})", 3},
      {R"({"waitingOnDays":5} x)", 3},   {R"({"waitingOnDays":"5"})", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(waiting_on_days_after(read_hygiene_prefs(c.text).record, 3), c.days) << c.text;
}

TEST(PrivacyFile, CompactInKeyOrderAndAllOrNothing) {
  PrivacyTally tally;
  // The later day is put in first; the map sorts by date, so February is written before March. The
  // four numbers are trackers, links, image messages and failed senders.
  tally.days[{2025, 3, 7}] = {1, 2, 3, 4};
  tally.days[{2025, 2, 28}] = {0, 0, 1, 0};
  tally.seen["b1"] = {2025, 3, 7};
  tally.seen["a2"] = {2025, 2, 28};
  const std::string text = write_privacy_tally(tally);
  EXPECT_EQ(text,
            R"({"days":{"2025-02-28":{"trackers":0,"links":0,"imageMessages":1,"failedSenders":0},)"
            R"("2025-03-07":{"trackers":1,"links":2,"imageMessages":3,"failedSenders":4}},)"
            R"("seen":{"a2":"2025-02-28","b1":"2025-03-07"}})");
  // Dates serve as map keys in "days" and as values in "seen", so this reads both forms back.
  EXPECT_EQ(read_privacy_tally(text).record, tally);

  const std::string empty = R"({"days":{},"seen":{}})";
  // All four counts are required by the record, unlike those of the assistants' tally: an entry
  // with "trackers" alone makes the whole file fall back.
  const std::string day = R"({"trackers":1,"links":0,"imageMessages":0,"failedSenders":0})";
  // Dates are checked against the calendar: 30 February 2024 is a fault, 29 February 2024 is a
  // leap day and is read, and "2024-2-29" fails for its missing zero. A missing "seen" is a fault,
  // as both maps are required. A key repeated inside a map is none: the later day wins and the
  // file counts as whole.
  expect_reads<PrivacyTally>(read_privacy_tally,
                             {
                                 {R"({"days":{}})", empty, none},
                                 {R"({"days":{"2024-02-30":)" + day + R"(},"seen":{}})", empty, none},
                                 {R"({"days":{"2024-02-29":)" + day + R"(},"seen":{}})",
                                  R"({"days":{"2024-02-29":)" + day + R"(},"seen":{}})", whole},
                                 {R"({"days":{},"seen":{"k":"2024-2-29"}})", empty, none},
                                 {R"({"days":{"2024-01-01":{"trackers":1}},"seen":{}})", empty, none},
                                 {R"({"days":{},"seen":{"k":"2024-01-01","k":"2024-01-02"}})",
                                  R"({"days":{},"seen":{"k":"2024-01-02"}})", whole},
                             });
}

TEST(PrivacyFile, CountsAShownMessageOnceAndKeepsSevenDays) {
  PrivacyTally tally;
  // Six days back from 7 March is 1 March. That is the cut-off: entries of that day stay and
  // earlier ones go.
  const CalendarDate today{2025, 3, 7};
  tally.days[{2025, 2, 28}] = {9, 9, 9, 9};  // eight days ago: dropped at the next count
  tally.days[{2025, 3, 1}] = {1, 0, 0, 0};   // six days ago: kept
  // The remembered message keys age by the same cut-off as the days, so this one goes at the next
  // count too and "seen" does not grow without end.
  tally.seen["old"] = {2025, 2, 28};
  // A message with nothing to report returns before the tally is touched: no entry for today, no
  // remembered key, and no old days dropped yet.
  EXPECT_FALSE(count_shown_message(tally, "<nothing@x>", {0, 0, false, false}, today));
  // Adds 2 trackers, 1 link, 1 image message and 1 failed sender to today. The two flags count as
  // one each, whatever the number of pictures.
  EXPECT_TRUE(count_shown_message(tally, "<m@x>", {2, 1, true, true}, today));
  EXPECT_FALSE(count_shown_message(tally, "<m@x>", {2, 1, true, true}, today));
  // A failed sender is enough to be counted when nothing else was found; this takes another branch
  // than the message above, and the repeat below checks that it is remembered as well.
  EXPECT_TRUE(count_shown_message(tally, "<failed@x>", {0, 0, false, true}, today));
  EXPECT_FALSE(count_shown_message(tally, "<failed@x>", {0, 0, false, true}, today));
  EXPECT_EQ(tally.days.size(), 2u);
  // The failed senders are 2, one from each counted message; the rest comes from the first message
  // alone.
  EXPECT_EQ(tally.days[today], (TallyCounts{2, 1, 1, 2}));
  EXPECT_EQ(tally.seen.size(), 2u);
  // "seen" holds the hash and not the message key itself, so a look-up has to go through
  // tally_message_key.
  EXPECT_TRUE(tally.seen.contains(tally_message_key("<m@x>")));
  // Without any bytes the result is the hash's starting value. These two values pin the key
  // format: if it changed, keys already saved would no longer match and messages counted before
  // would be counted again.
  EXPECT_EQ(tally_message_key(""), "cbf29ce484222325");
  // One byte is enough to pin the order of the steps, exclusive-or first and then multiply; the
  // reverse order gives another number.
  EXPECT_EQ(tally_message_key("a"), "af63dc4c8601ec8c");
}

TEST(AssistantsFile, WrittenIndentedWithMapsAndSetsInOrder) {
  AssistantsFile file;
  file.settings.isOn = true;
  file.settings.excludedAccounts = {"b", "a"};
  file.tally.days["2025-03-07"]["Claude"] = {1, 2, 0};
  // Seconds since 1970 and nanoseconds: 1741305600 is midnight UTC on 7 March 2025, and
  // 500,000,000 nanoseconds are written as ".5" without trailing zeros. The mark below has no
  // nanoseconds and gets no fraction at all.
  file.tally.lastConnected = core::Instant{1741305600, 500'000'000};
  file.marks.marks["D2"] = {"Claude", {"x@y"}, core::Instant{1741305600, 0}};
  const std::string text = write_assistants_file(file);
  EXPECT_EQ(text,
            "{\n  \"settings\": {\n    \"isOn\": true,\n    \"excludedAccounts\": [\n      \"a\",\n      \"b\"\n"
            "    ]\n  },\n  \"tally\": {\n    \"days\": {\n      \"2025-03-07\": {\n        \"Claude\": {\n"
            "          \"conversations\": 1,\n          \"lookups\": 2,\n          \"drafts\": 0\n        }\n"
            "      }\n    },\n    \"lastConnected\": \"2025-03-07T00:00:00.5Z\"\n  },\n  \"marks\": {\n"
            "    \"marks\": {\n      \"D2\": {\n        \"client\": \"Claude\",\n        \"neverWrittenTo\": [\n"
            "          \"x@y\"\n        ],\n        \"savedAt\": \"2025-03-07T00:00:00Z\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(read_assistants_file(text).record, file);
  // Nothing is left out of an empty record: the maps are written as "{}", the set as "[]" and the
  // missing last contact as null.
  EXPECT_EQ(write_assistants_file(AssistantsFile{}),
            "{\n  \"settings\": {\n    \"isOn\": false,\n    \"excludedAccounts\": []\n  },\n  \"tally\": {\n"
            "    \"days\": {},\n    \"lastConnected\": null\n  },\n  \"marks\": {\n    \"marks\": {}\n  }\n}");
}

// Read all or nothing: a fault anywhere, in a mark or a tally entry too, gives the defaults of the
// whole file (assistants off, nothing excluded, no tally, no marks).
TEST(AssistantsFile, AnyDamageGivesTheDefaultsOfTheWholeFile) {
  // The expected texts are put together from three pieces, one per section, each with the comma or
  // brace that follows it, so a row spells out only the section it changes.
  const std::string off = R"({"settings":{"isOn":false,"excludedAccounts":[]},)";
  const std::string no_tally = R"("tally":{"days":{},"lastConnected":null},)";
  const std::string no_marks = R"("marks":{"marks":{}}})";
  const std::string defaults = off + no_tally + no_marks;
  // The damaged rows mostly switch assistants on and exclude an account, so a reader that kept the
  // sound sections would be caught. Missing counts are filled with 0, but a mark must have all its
  // fields. A time needs a zone: without one it is a fault, and 10:00 at +02:00 is stored as 08:00
  // UTC. "settings" given twice is a fault even when both say the same, and so is a second value
  // after the first.
  expect_reads<AssistantsFile>(
      read_assistants_file,
      {
          {R"({"settings":{"isOn":true}})", R"({"settings":{"isOn":true,"excludedAccounts":[]},)" + no_tally + no_marks,
           whole},
          {R"({"tally":{"days":{"2025-03-07":{"c":{"lookups":4}}},"lastConnected":null}})",
           off + R"("tally":{"days":{"2025-03-07":{"c":{"conversations":0,"lookups":4,"drafts":0}}},)"
                 R"("lastConnected":null},)" +
               no_marks,
           whole},
          // A mark without "savedAt".
          {R"({"settings":{"isOn":true,"excludedAccounts":["a"]},"marks":{"marks":{"d":{"client":"c",)"
           R"("neverWrittenTo":[]}}}})",
           defaults, none},
          {R"({"settings":{"isOn":true,"excludedAccounts":["a"]},"tally":{"lastConnected":"2025-03-07T10:00:00"}})",
           defaults, none},
          {R"({"settings":{"isOn":true,"excludedAccounts":["a"]},"tally":{"days":{"2025-03-07":[]}}})", defaults,
           none},
          {R"({"settings":{"isOn":"yes","excludedAccounts":["a"]}})", defaults, none},
          {R"({"settings":{"isOn":true,"excludedAccounts":[1]}})", defaults, none},
          {R"({"settings":{"isOn":true},"settings":{"isOn":true}})", defaults, none},
          {R"({"settings":{"isOn":true}})" "\n{}", defaults, none},
          {R"({"tally":{"lastConnected":"2025-03-07T10:00:00+02:00"}})",
           off + R"("tally":{"days":{},"lastConnected":"2025-03-07T08:00:00Z"},)" + no_marks, whole},
      });
}

// A draft's Message-ID is expected to start with "<", the draft id and a dot. For "abc-1" the text
// looked for is "<abc-1.", so the "<" and the dot are both needed; without the dot an id could
// match a longer one that merely starts with it.
TEST(AssistantsFile, ADraftInheritsTheMarkOfTheDraftItsMessageCameFrom) {
  const core::Instant at{1741305600, 0};
  struct Case {
    std::string message_id;
    // None means that no mark may be copied, and also that the call must return false.
    std::optional<std::string> client;  // the mark "new" gets
  } cases[] = {
      {"<ABC-1.20250307@quillmarch>", "first"},  // letter case does not matter
      {"<abc-2.x@y>", "second"},
      {"<abc-1>", std::nullopt},  // no "." after the id
      {"<ab", std::nullopt},      // shorter than the prefix
      {"abc-1.x@y", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh state for each row: a mark left under "new" by an earlier row would make a row
    // without a match look like one with a match.
    AssistantsState state;
    state.record.marks.marks["abc-1"] = {"first", {"x@y"}, at};
    state.record.marks.marks["abc-2"] = {"second", {}, at};
    EXPECT_EQ(inherit_draft_mark(state, c.message_id, "new"), c.client.has_value()) << c.message_id;
    // Looked up with find, because operator[] would create an empty mark under "new" and hide that
    // none was copied.
    auto it = state.record.marks.marks.find("new");
    EXPECT_EQ(it == state.record.marks.marks.end() ? std::nullopt : std::optional(it->second.client), c.client)
        << c.message_id;
  }
  // Two marks match: the first in byte order of the draft ids ("ABC-1" < "abc-1").
  AssistantsState both;
  // Both ids become "<abc-1." once lower-cased, so both match, and the map's order decides:
  // upper-case letters come before lower-case ones in byte order.
  both.record.marks.marks["ABC-1"] = {"upper", {}, at};
  both.record.marks.marks["abc-1"] = {"lower", {}, at};
  inherit_draft_mark(both, "<abc-1.x@y>", "new");
  // If nothing had been copied, operator[] would make a mark with an empty client, and the
  // comparison would still fail.
  EXPECT_EQ(both.record.marks.marks["new"].client, "upper");
}

// This file is strict as a whole and lenient in one place. A fault in a section such as the tally
// drops everything, but "ai" is kept as read and turned into settings later by read_ai_settings,
// where a bad member falls back alone.
TEST(IntelligenceFile, WrittenWithSortedSectionsAndReadMemberByMember) {
  IntelligenceFile file;
  // The cloud section is held as a JSON value, not as a record, so it has no field order of its
  // own. Its keys are given here as provider, allowed, dailyLimit and are written sorted: allowed,
  // dailyLimit, provider.
  auto cloud = core::json::parse(R"({"provider":"openAI","allowed":["ask","draft"],"dailyLimit":200})");
  // Ends the test when the text didn't parse, as the value is dereferenced next.
  ASSERT_TRUE(cloud);
  file.cloud = *cloud;
  file.tally.days["2025-03-07"]["openAI.summarize"] = 3;
  file.morningBrief = {true, 420};
  file.briefPosted = "2025-03-07";
  const std::string text = write_intelligence_file(file);
  EXPECT_EQ(text,
            "{\n  \"ai\": {\n    \"engine\": \"localServer\",\n    \"model\": \"\",\n    \"serverAddress\": "
            "\"http://127.0.0.1:11434/v1\",\n    \"suggestsReplies\": true,\n    \"writesSummaries\": true,\n"
            "    \"writingInstructions\": \"\"\n  },\n  \"cloud\": {\n    \"allowed\": [\n      \"ask\",\n"
            "      \"draft\"\n    ],\n    \"dailyLimit\": 200,\n    \"provider\": \"openAI\"\n  },\n  \"tally\": {\n"
            "    \"days\": {\n      \"2025-03-07\": {\n        \"openAI.summarize\": 3\n      }\n    }\n  },\n"
            "  \"morningBrief\": {\n    \"enabled\": true,\n    \"minute\": 420\n  },\n  \"briefPosted\": "
            "\"2025-03-07\"\n}");
  // The record read differs in type from the one written, as its "ai" still has to go through
  // read_ai_settings; therefore the sections are compared one by one.
  const auto back = read_intel_prefs(text);
  ASSERT_EQ(back.completeness, whole);
  EXPECT_EQ(read_ai_settings(back.record.ai), file.ai);
  EXPECT_EQ(back.record.tally, file.tally);
  EXPECT_EQ(back.record.morningBrief, file.morningBrief);
  EXPECT_EQ(back.record.briefPosted, file.briefPosted);

  // "writesSummaries" has a string where a boolean belongs and takes its default, while the engine
  // and the model beside it are kept.
  const auto engine_off = read_intel_prefs(R"({"ai":{"engine":"off","writesSummaries":"no","model":"m"}})");
  IntelligenceSettings expected = default_model_server_settings();
  expected.engine = IntelligenceEngine::off;
  expected.model = "m";
  EXPECT_EQ(read_ai_settings(engine_off.record.ai), expected);
  // Engine names are matched with their letter case, so "OFF" is no engine and the default one is
  // used.
  EXPECT_EQ(read_ai_settings(read_intel_prefs(R"({"ai":{"engine":"OFF"}})").record.ai),
            default_model_server_settings());
  EXPECT_EQ(read_ai_settings(read_intel_prefs(R"({"ai":[]})").record.ai), default_model_server_settings());

  // Any damaged section drops the whole file: a damaged tally must not leave the cloud section
  // in force with its counts gone.
  for (const char* text : {R"({"ai":{"engine":"off"},"morningBrief":{"enabled":true},"briefPosted":"d"})",
                           R"({"tally":{}})", R"({"ai":{})", R"({"ai":{},"ai":{}})", R"({"briefPosted":3})",
                           R"({"tally":{"days":{"d":{"k":4294967296}}}})", R"({} x)"})
    EXPECT_EQ(read_intel_prefs(text).completeness, none) << text;
  // 2000 comes back as it stands: the reader does not limit the minute, so whoever uses it can't
  // rely on a range.
  EXPECT_EQ(read_intel_prefs(R"({"morningBrief":{"enabled":false,"minute":2000}})").record.morningBrief,
            (BriefPrefs{false, 2000}));
  // A null section is accepted like a missing one, and unknown keys are skipped. An empty object
  // is not the same as null: {"tally":{}} is among the faults above.
  EXPECT_EQ(read_intel_prefs(R"({"morningBrief":null,"tally":null,"other":[1]})").completeness, whole);
  // In the array form the fifth item is "briefPosted". "d" is accepted, so the text is not checked
  // to be a date.
  EXPECT_EQ(read_intel_prefs(R"([{"engine":"off"},null,null,null,"d"])").record.briefPosted, "d");
}

TEST(MorningBriefFile, CompactInFieldOrderAndKeptForTodayInItsLanguage) {
  // No language is set at first, which the last checks of this test depend on; the time written is
  // too large for 32 bits.
  BriefSummary brief{"2025-03-07", {{"Reply to Ana", {"t1", "t2"}}}, 1741330000000, std::nullopt};
  const std::string text = write_brief_summary(brief);
  EXPECT_EQ(text,
            R"({"day":"2025-03-07","lines":[{"text":"Reply to Ana","threadIDs":["t1","t2"]}],)"
            R"("writtenAt":1741330000000,"language":null})");
  EXPECT_EQ(read_brief_summary(text).record, brief);
  // Keys are matched with their letter case: "threadIds" is not "threadIDs", so the line lacks a
  // field it must have and the whole brief is refused.
  EXPECT_EQ(read_brief_summary(R"({"day":"d","lines":[{"text":"x","threadIds":[]}],"writtenAt":1})").completeness,
            none);
  // A brief without a language counts when "en" is asked for and not for "de". The day must be the
  // same as well: the next day it no longer counts, whatever the language.
  EXPECT_TRUE(brief_still_counts(brief, "2025-03-07", "en"));
  EXPECT_FALSE(brief_still_counts(brief, "2025-03-07", "de"));
  EXPECT_FALSE(brief_still_counts(brief, "2025-03-08", "en"));
  // With its language stored, the same brief now counts for "de", which it did not two checks
  // earlier.
  brief.language = "de";
  EXPECT_TRUE(brief_still_counts(brief, "2025-03-07", "de"));
}

}  // namespace
}  // namespace qm::api::records
