/*
 * Checks how the argument records, and the Mailbox and Destination values inside them, are read
 * from JSON and written back. Each case holds a type's name, an input text and one expected text,
 * which is either the value written out again or the message the input is refused with. A value
 * may arrive as an object with keys or as an array by position, and is written as an object either
 * way. The tests share no changing state, only the two constant lists of kind names, so their
 * order does not matter.
 */
#include "records/mailbox_args.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

// The end of the message for an unknown mailbox kind, with the names in the order the message
// gives them. Two tests append it to their expected texts, so a kind that is added, renamed or
// moved is changed here once.
const std::string mailboxes =
    "one of `inbox`, `flagged`, `snoozed`, `sent`, `drafts`, `archive`, `junk`, `trash`, `folder`, `waitingOn`, "
    "`category`";
// A shorter list than the one for mailboxes: "sent" is a mailbox kind but no destination, so a
// move may name it as its source and is refused when it names it as its target.
const std::string destinations = "one of `archive`, `trash`, `inbox`, `junk`, `folder`";

// Kinds match by exact case, so "Inbox" is refused. The kinds "folder" and "category" need an id,
// while "waitingOn" and "trash" drop one that is sent along: the id "x" does not come back in the
// written text.
TEST(MailboxRecords, MailboxesAndDestinations) {
  // In the array form the first element is the kind and is taken off before the rest is counted,
  // so ["folder"] is reported as length 0 where 1 element is expected. In the object form the kind
  // need not come first, and a key that is not known is passed over: "folderId" in place of "id"
  // ends as a missing field, not as an unknown one.
  const Case cases[] = {
      {"Mailbox", R"({"kind":"folder","id":"a1/Work"})", R"({"kind":"folder","id":"a1/Work"})"},
      {"Mailbox", R"({"kind":"folder","folderId":"f"})", "missing field `id`"},
      {"Mailbox", R"({"kind":"category","id":"c"})", R"({"kind":"category","id":"c"})"},
      {"Mailbox", R"({"kind":"category"})", "missing field `id`"},
      {"Mailbox", R"({"kind":"Inbox"})", "unknown variant `Inbox`, expected " + mailboxes},
      {"Mailbox", R"({"kind":"waitingOn","id":"x"})", R"({"kind":"waitingOn"})"},
      {"Mailbox", R"("inbox")", "invalid type: string \"inbox\", expected internally tagged enum Mailbox"},
      {"Mailbox", R"(["folder"])", "invalid length 0, expected struct variant Mailbox::Folder with 1 element"},
      {"Mailbox", R"(["category","c"])", R"({"kind":"category","id":"c"})"},
      {"Destination", R"({"id":"f","kind":"folder"})", R"({"kind":"folder","id":"f"})"},
      {"Destination", R"({"kind":"folder","folderId":"f"})", "missing field `id`"},
      {"Destination", R"({"kind":"folder","id":7})", "invalid type: integer `7`, expected a string"},
      {"Destination", R"({"kind":"Archive"})", "unknown variant `Archive`, expected " + destinations},
      {"Destination", R"({"kind":"sent"})", "unknown variant `sent`, expected " + destinations},
      {"Destination", R"({"kind":"trash","id":"x"})", R"({"kind":"trash"})"},
      {"Destination", R"(["folder","f"])", R"({"kind":"folder","id":"f"})"},
      {"Destination", R"(["folder"])", "invalid length 0, expected struct variant Destination::Folder with 1 element"},
  };
  expect_cases(cases);
}

// An array is filled strictly by position. In [["t"],{"kind":"junk"}] the object lands in "from"
// at position 1, so "to" at position 2 is missing and length 2 is reported. [["t"]] gives the same
// number with one element, because the absent "from" may be skipped and the reading again stops at
// position 2.
TEST(MailboxRecords, ListsMarksMovesAndBodies) {
  // An optional value declared with field may be missing from an object but not from an array:
  // without "limit" the object form gives null, while the array form stops at length 1 of 2. One
  // declared with defaulted may be missing from both, so ["m",true,false] is a full BodyArgs. An
  // initializer in the struct does not make a key optional: "seen" starts false and must still be
  // sent. Nothing is converted either, so "true" is no boolean and 1 is no string.
  const Case cases[] = {
      {"ListArgs", R"({"mailbox":{"kind":"inbox"}})", R"({"mailbox":{"kind":"inbox"},"limit":null})"},
      {"ListArgs", R"([{"kind":"inbox"}])", "invalid length 1, expected struct ListArgs with 2 elements"},
      {"ListArgs", R"([{"kind":"inbox"},null])", R"({"mailbox":{"kind":"inbox"},"limit":null})"},
      {"ListArgs", R"({"mailbox":["folder","f"],"limit":50})", R"({"mailbox":{"kind":"folder","id":"f"},"limit":50})"},
      {"ListArgs", R"({"mailbox":{"kind":"inbox"},"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"ListArgs", R"({"limit":5})", "missing field `mailbox`"},
      {"ListArgs", R"({"mailbox":null})", "invalid type: null, expected internally tagged enum Mailbox"},
      {"SeenArgs", R"({"threadIds":["t"]})", "missing field `seen`"},
      {"SeenArgs", R"({"threadIds":[],"seen":true})", R"({"threadIds":[],"seen":true})"},
      {"SeenArgs", R"({"threadIds":"t","seen":true})", "invalid type: string \"t\", expected a sequence"},
      {"FlagArgs", R"({"threadIds":["t"],"flagged":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"FlagArgs", R"({"threadIds":[1],"flagged":true})", "invalid type: integer `1`, expected a string"},
      {"PinArgs", R"([["t"],false])", R"({"threadIds":["t"],"pinned":false})"},
      {"FoldersArgs", R"({"folderIds":["a1/INBOX"]})", R"({"folderIds":["a1/INBOX"]})"},
      {"LinkArgs", R"({"url":"  MAILTO:a@b"})", R"({"url":"  MAILTO:a@b"})"},
      {"BodyArgs", R"({"id":"m","loadImages":true,"dark":false})",
       R"({"id":"m","loadImages":true,"dark":false,"themeCss":null})"},
      {"BodyArgs", R"({"id":"m","loadImages":true,"dark":false,"themeCss":null})",
       R"({"id":"m","loadImages":true,"dark":false,"themeCss":null})"},
      {"BodyArgs", R"(["m",true,false])", R"({"id":"m","loadImages":true,"dark":false,"themeCss":null})"},
      {"BodyArgs", R"(["m",true,false,":root{}"])", R"({"id":"m","loadImages":true,"dark":false,"themeCss":":root{}"})"},
      {"BodyArgs", R"(["m",true])", "invalid length 2, expected struct BodyArgs with 4 elements"},
      {"MoveArgs", R"({"threadIds":["t"],"to":{"kind":"archive"}})",
       R"({"threadIds":["t"],"from":null,"to":{"kind":"archive"}})"},
      {"MoveArgs", R"({"threadIds":["t"],"from":null,"to":{"kind":"archive"}})",
       R"({"threadIds":["t"],"from":null,"to":{"kind":"archive"}})"},
      {"MoveArgs", R"({"threadIds":["t"],"from":{"kind":"sent"},"to":["folder","f"]})",
       R"({"threadIds":["t"],"from":{"kind":"sent"},"to":{"kind":"folder","id":"f"}})"},
      {"MoveArgs", R"({"threadIds":["t"]})", "missing field `to`"},
      {"MoveArgs", R"({"to":{"kind":"trash"}})", "missing field `threadIds`"},
      {"MoveArgs", R"({})", "missing field `threadIds`"},
      {"MoveArgs", R"([["t"],null,{"kind":"junk"}])", R"({"threadIds":["t"],"from":null,"to":{"kind":"junk"}})"},
      // The count is the position of the first field that must be there.
      {"MoveArgs", R"([["t"]])", "invalid length 2, expected struct MoveArgs with 3 elements"},
      {"MoveArgs", R"([["t"],{"kind":"junk"}])", "invalid length 2, expected struct MoveArgs with 3 elements"},
      {"SnoozeArgs", R"({"threadIds":["t"]})", R"({"threadIds":["t"],"untilMs":null})"},
      {"SnoozeArgs", R"([["t"]])", "invalid length 1, expected struct SnoozeArgs with 2 elements"},
      {"SnoozeArgs", R"([["t"],1700000000000])", R"({"threadIds":["t"],"untilMs":1700000000000})"},
      {"ThreadsArgs", R"({"threadIds":"t"})", "invalid type: string \"t\", expected a sequence"},
  };
  expect_cases(cases);
}

// A default stands in for a missing key, not for a null one: "count" and "kind" may be left out,
// yet null is refused for both because their members are not optional. "folderName" is, so it
// takes null as well.
TEST(MailboxRecords, UndoTokens) {
  // 4294967296 is one more than the largest 32-bit unsigned value, 4294967295, and is refused
  // rather than wrapped to 0. The array form needs its first two elements and takes up to five; a
  // sixth is refused even when it is null.
  const Case cases[] = {
      {"UndoToken", R"({"rowIds":[],"description":""})",
       R"({"rowIds":[],"description":"","kind":"","count":0,"folderName":null})"},
      {"UndoToken", R"(["r",""])", "invalid type: string \"r\", expected a sequence"},
      {"UndoToken", R"([["r"],"Archived 1 conversation"])",
       R"({"rowIds":["r"],"description":"Archived 1 conversation","kind":"","count":0,"folderName":null})"},
      {"UndoToken", R"([["r"]])", "invalid length 1, expected struct UndoToken with 5 elements"},
      {"UndoToken", R"([["r"],"d","folder",1,"Work",null])", "invalid length 6, expected fewer elements in array"},
      {"UndoToken", R"({"rowIds":[],"description":"","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"UndoToken", R"({"rowIds":[],"description":"","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"UndoToken", R"({"rowIds":[],"description":"","count":null})", "invalid type: null, expected u32"},
      {"UndoToken", R"({"rowIds":[],"description":"","kind":null})", "invalid type: null, expected a string"},
      {"UndoToken", R"({"rowIds":[],"description":"","folderName":null})",
       R"({"rowIds":[],"description":"","kind":"","count":0,"folderName":null})"},
      {"UndoToken", R"({"description":""})", "missing field `rowIds`"},
  };
  expect_cases(cases);
}

// The same gap in an array has two outcomes here: ["q"] is refused because "limit" is declared
// with field, while [["t"]] is a full SilenceArgs because "from" is declared with defaulted.
TEST(MailboxRecords, SearchRefreshAndSilence) {
  // For AccountArgs, {} and [null] both give a null account, but [] is refused since its one
  // position must be filled. A fault inside a nested value comes out with its own message: the
  // kind "bogus" is reported as an unknown mailbox kind, with no mention of SilenceArgs.
  const Case cases[] = {
      {"SearchArgs", R"({"query":"from:ann"})", R"({"query":"from:ann","limit":null})"},
      {"SearchArgs", R"(["q"])", "invalid length 1, expected struct SearchArgs with 2 elements"},
      {"SearchArgs", R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"SearchArgs", R"({"query":"q","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"AccountArgs", "{}", R"({"accountId":null})"},
      {"AccountArgs", "[]", "invalid length 0, expected struct AccountArgs with 1 element"},
      {"AccountArgs", "[null]", R"({"accountId":null})"},
      {"AccountArgs", R"(["a1"])", R"({"accountId":"a1"})"},
      {"SilenceArgs", R"({"threadIds":["t"]})", R"({"threadIds":["t"],"from":null})"},
      {"SilenceArgs", R"({"threadIds":["t"],"from":null})", R"({"threadIds":["t"],"from":null})"},
      {"SilenceArgs", R"({"from":{"kind":"inbox"}})", "missing field `threadIds`"},
      {"SilenceArgs", R"({"threadIds":[]})", R"({"threadIds":[],"from":null})"},
      {"SilenceArgs", R"([["t"]])", R"({"threadIds":["t"],"from":null})"},
      {"SilenceArgs", R"([["t"],{"kind":"bogus"}])", "unknown variant `bogus`, expected " + mailboxes},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qm::api::records
