// Command answers, one table per family: the handler's record (given as JSON, read in any order)
// and the exact text the command answers with: keys in byte order at every depth (the
// intelligence view's in its fields' order), absent optional values as null, the one left-out
// key ("summary" of a conversation row), tagged values by "kind" or "state".
#include "records/results.hpp"

#include <gtest/gtest.h>

#include <set>

#include "records/catalog.hpp"

namespace qm::api::records {
namespace {

// One row of a table: the command to look up, the JSON text handed to its writer and the text
// expected back. The answer also takes the message of a failed read, so a refused record needs no
// separate kind of case. For example, a thread row holding only an id expects the message about
// the missing `subject`. Nothing but the text itself tells which of the two a row expects.
struct AnswerCase {
  // A view is enough because the tables below pass string literals, which outlive the case. A
  // command name built at run time would have to stay alive for the whole expect_answers call.
  std::string_view command;
  // Holds its own text, so a table can mix plain literals with strings joined by + at run time.
  // Columns in expected error messages count the characters of this text from 1, so adding or
  // dropping one ahead of the failing spot changes the expected answer.
  std::string record;
  // Compared as one string, not as parsed JSON, so spacing and escaping have to match as well as
  // the values.
  std::string answer;
};

// Looks up each command with find_result, hands the record to that entry's write function and
// compares what comes back. It has to return void, because the ASSERT macro inside leaves the
// function with a plain return.
void expect_answers(std::initializer_list<AnswerCase> cases) {
  for (const AnswerCase& c : cases) {
    const ResultEntry* entry = find_result(c.command);
    // An unknown command ends this helper and skips the rest of its table; going on would call
    // write through a null entry. A mismatch in the text below is only recorded, so the cases
    // after it still run.
    ASSERT_NE(entry, nullptr) << c.command;
    auto written = entry->write(c.record);
    // Success and failure are folded into one string: the written answer if there is one,
    // otherwise the error's message. A case that should succeed therefore shows the reader's own
    // complaint when it is refused. The record is printed next to the command because one command
    // can fill several rows, as threads.list does.
    EXPECT_EQ(written ? *written : written.error().message, c.answer) << c.command << " " << c.record;
  }
}

// Fields of one thread row, with both braces left to the caller so that another key can be added
// at the end. messageCount is 4294967295, the largest unsigned 32-bit value, and dateMs is
// negative, so a signed 32-bit count or an unsigned date could not carry this row. There is no
// `summary` here, so the row also covers reading that key as absent.
const std::string row_fields =
    R"("id":"t1","subject":"Hi","participants":[{"name":"","address":"a@x"}],"snippet":"s","dateMs":-5,)"
    R"("messageCount":4294967295,"unreadCount":0,"isFlagged":false,"hasAttachments":true,"isPinned":false,)"
    R"("snoozedUntilMs":null,"accountIds":["a1"],"latestMessageId":"m","signInCode":null,"isPhishing":false,)"
    R"("hygiene":null)";
// The same row as it is answered, with the participant's address moved ahead of its name. Unlike
// row_fields it includes the opening brace and lacks only the closing one. It has to end in
// `"unreadCount":0`, because the second threads.list case cuts a fixed number of characters from
// its end.
const std::string row_answer =
    R"({"accountIds":["a1"],"dateMs":-5,"hasAttachments":true,"hygiene":null,"id":"t1","isFlagged":false,)"
    R"("isPhishing":false,"isPinned":false,"latestMessageId":"m","messageCount":4294967295,)"
    R"("participants":[{"address":"a@x","name":""}],"signInCode":null,"snippet":"s","snoozedUntilMs":null,)"
    R"("subject":"Hi","unreadCount":0)";

// Records are given here both as objects and as arrays by position. The 17 elements of the
// positional thread row follow the 16 fields in the order row_fields lists them, then a null
// summary, which the answer leaves out. Nested values may be arrays too: ["imap.x",993,"tls"]
// becomes host, port and security, and the state ["syncing","Inbox"] becomes kind `syncing` with
// step `Inbox`.
TEST(Answers, MailboxAndAccounts) {
  // The summary case drops the last 15 characters of row_answer, exactly `"unreadCount":0`, and
  // puts them back after `summary`, which sorts between `subject` and `unreadCount`. An empty
  // summary is thus written out, while an absent one leaves no key. In the last case,
  // `[{"id":"t"}]`, character 11 is the object's closing brace, the first point at which `subject`
  // is known to be missing.
  expect_answers({
      {"threads.list", "[{" + row_fields + "}]", "[" + row_answer + "}]"},
      {"threads.list", "[{" + row_fields + R"(,"summary":""}])",
       "[" + row_answer.substr(0, row_answer.size() - 15) + R"("summary":"","unreadCount":0}])"},
      {"search.local", "[]", "[]"},
      {"threads.list",
       R"([["t","s",[],"",0,1,1,true,true,true,9,[],"m",{"code":"123456","display":"123 456","expiresAtMs":null},)"
       R"(true,{"categoryId":"c","userCategoryIds":[],"isMuted":true,"waitingSinceMs":7},null]])",
       R"([{"accountIds":[],"dateMs":0,"hasAttachments":true,"hygiene":{"categoryId":"c","isMuted":true,)"
       R"("userCategoryIds":[],"waitingSinceMs":7},"id":"t","isFlagged":true,"isPhishing":true,"isPinned":true,)"
       R"("latestMessageId":"m","messageCount":1,"participants":[],"signInCode":{"code":"123456",)"
       R"("display":"123 456","expiresAtMs":null},"snippet":"","snoozedUntilMs":9,"subject":"s","unreadCount":1}])"},
      {"accounts.list",
       R"([{"id":"a","name":"N","address":"n@x","provider":"fastmail","color":null,"state":{"kind":"idle"}},)"
       R"({"id":"b","name":"M","address":"m@x","provider":"custom","color":"#fff","state":["syncing","Inbox"]},)"
       R"({"id":"c","name":"O","address":"o@x","provider":"gmail","color":null,)"
       R"("state":{"kind":"needsSignIn","message":"Sign in again."}}])",
       R"([{"address":"n@x","color":null,"id":"a","name":"N","provider":"fastmail","state":{"kind":"idle"}},)"
       R"({"address":"m@x","color":"#fff","id":"b","name":"M","provider":"custom",)"
       R"("state":{"kind":"syncing","step":"Inbox"}},{"address":"o@x","color":null,"id":"c","name":"O",)"
       R"("provider":"gmail","state":{"kind":"needsSignIn","message":"Sign in again."}}])"},
      {"sidebar.get",
       R"({"accounts":[],"folders":[{"id":"a/Inbox","accountId":"a","name":"Inbox","role":"inbox","unread":2,)"
       R"("olderOnServer":false}],"inboxUnread":2,"flagged":0,"snoozed":0,"drafts":0,"waitingOn":null})",
       R"({"accounts":[],"drafts":0,"flagged":0,"folders":[{"accountId":"a","id":"a/Inbox","name":"Inbox",)"
       R"("olderOnServer":false,"role":"inbox","unread":2}],"inboxUnread":2,"snoozed":0,"waitingOn":null})"},
      {"thread.open",
       R"({"id":"t","subject":"s","messages":[{"id":"a/Inbox#1","accountId":"a","folderId":"a/Inbox",)"
       R"("folderRole":"other","subject":"s","from":{"name":"A","address":"a@x"},"to":[],"cc":[],"replyTo":null,)"
       R"("dateMs":1,"isSeen":true,"isFlagged":false,"snippet":"","bodyLoaded":false,"attachments":[],)"
       R"("authentication":null,"isBulk":false,"unsubscribeUrl":null,"isFromMe":false,"isDraft":false}]})",
       R"({"id":"t","messages":[{"accountId":"a","attachments":[],"authentication":null,"bodyLoaded":false,)"
       R"("cc":[],"dateMs":1,"folderId":"a/Inbox","folderRole":"other","from":{"address":"a@x","name":"A"},)"
       R"("id":"a/Inbox#1","isBulk":false,"isDraft":false,"isFlagged":false,"isFromMe":false,"isSeen":true,)"
       R"("replyTo":null,"snippet":"","subject":"s","to":[],"unsubscribeUrl":null}],"subject":"s"})"},
      {"message.body",
       R"({"messageId":"m","html":"<p>","blockedImages":0,"trackers":[],"hasRemoteContent":false,)"
       R"("incomplete":false,"senderCanBeTrusted":true})",
       R"({"blockedImages":0,"hasRemoteContent":false,"html":"<p>","incomplete":false,"messageId":"m",)"
       R"("senderCanBeTrusted":true,"trackers":[]})"},
      {"accounts.settings",
       R"({"id":"a","name":"N","address":"n@x","provider":"icloud","color":null,"signsInWithMicrosoft":false,)"
       R"("username":"n","imap":["imap.x",993,"tls"],"smtp":["smtp.x",587,"startTls"]})",
       R"({"address":"n@x","color":null,"id":"a","imap":{"host":"imap.x","port":993,"security":"tls"},)"
       R"("name":"N","provider":"icloud","signsInWithMicrosoft":false,"smtp":{"host":"smtp.x","port":587,)"
       R"("security":"startTls"},"username":"n"})"},
      {"accounts.presets",
       R"([["custom","Other","s",["i",993,"tls"],["o",465,"tls"],[],"Password","h",null,null,[],true]])",
       R"([{"asksUsername":true,"domains":[],"helpTitle":null,"imap":{"host":"i","port":993,"security":"tls"},)"
       R"("name":"Other","passwordHelp":"h","passwordHelpUrl":null,"passwordLabel":"Password",)"
       R"("provider":"custom","smtp":{"host":"o","port":465,"security":"tls"},"steps":[],"summary":"s"}])"},
      {"triage.move", R"({"rowIds":["r"],"description":"Moved","kind":"archive","count":1,"folderName":null})",
       R"({"count":1,"description":"Moved","folderName":null,"kind":"archive","rowIds":["r"]})"},
      {"threads.list", R"([{"id":"t"}])", "missing field `subject` at line 1 column 11"},
  });
}

// Puts records, lists and bare strings side by side, several of them also in their empty or null
// form. attachment.saveAs answers with a string or null instead of an object, and the quotes
// inside its path must come back escaped. outbox.list runs with no rows and with one, so an empty
// list is seen to stay [] and not turn into null.
TEST(Answers, ComposeOutboxAndAttachments) {
  // A key that is the beginning of another sorts first, so `smtp` comes before `smtpUsername` in
  // identities.list. In outbox.list `sendAtMs` and `sendAttempts` agree through `sendAt`; then M
  // (byte 77) comes before t (byte 116).
  expect_answers({
      {"compose.send", R"({"draftId":"d","sendAtMs":10,"scheduled":false,"archive":null})",
       R"({"archive":null,"draftId":"d","scheduled":false,"sendAtMs":10})"},
      {"compose.undoSend", "null", "null"},
      {"outbox.list", "[]", "[]"},
      {"outbox.list",
       R"([{"draftId":"d","accountId":"a","subject":"s","to":[],"state":"failed","sendAtMs":null,)"
       R"("lastError":"No.","sendAttempts":3,"threadId":null,"preview":"p"}])",
       R"([{"accountId":"a","draftId":"d","lastError":"No.","preview":"p","sendAtMs":null,"sendAttempts":3,)"
       R"("state":"failed","subject":"s","threadId":null,"to":[]}])"},
      {"settings.compose", R"({"undoSendSeconds":10,"checksOff":[],"replyAllLimit":10,"quietCount":0})",
       R"({"checksOff":[],"quietCount":0,"replyAllLimit":10,"undoSendSeconds":10})"},
      {"identities.list",
       R"([{"id":"i","accountId":"a","name":"n","address":"x@y","replyTo":null,"signatureHtml":"",)"
       R"("isDefault":true,"smtp":null,"smtpUsername":null}])",
       R"([{"accountId":"a","address":"x@y","id":"i","isDefault":true,"name":"n","replyTo":null,)"
       R"("signatureHtml":"","smtp":null,"smtpUsername":null}])"},
      {"attachment.open", R"({"opened":false,"caution":"This file can run programs."})",
       R"({"caution":"This file can run programs.","opened":false})"},
      {"attachment.saveAs", "null", "null"},
      {"attachment.saveAs", R"("/home/u/Downloads/a \"b\".pdf")", R"("/home/u/Downloads/a \"b\".pdf")"},
      {"thread.print",
       R"({"subject":"s","csp":"c","stylesheet":"css","messages":[{"messageId":"m","designed":true,"content":"x"}]})",
       R"({"csp":"c","messages":[{"content":"x","designed":true,"messageId":"m"}],"stylesheet":"css","subject":"s"})"},
      {"compose.checks", R"([{"check":"replyAll","title":"t","detail":"d","recipients":["a@x"]}])",
       R"([{"check":"replyAll","detail":"d","recipients":["a@x"],"title":"t"}])"},
  });
}

// Tagged values are nested inside records and lists here. The tag gets no special place when keys
// are sorted: the move action answers with `folderId` ahead of `kind`, and the waiting sorting
// with `byDescription` ahead of `kind`. A variant without fields may be given as a one-element
// array, so ["sorting"] is answered as an object holding only `kind`. The condition
// ["from","endsWith","@x"] is read by position into field, match and value.
TEST(Answers, Hygiene) {
  // Becomes the value of `moved` in the triage.mute case, so unlike row_fields it is a complete
  // object with both braces.
  const std::string token = R"({"rowIds":[],"description":"d","kind":"archive","count":0,"folderName":null})";
  // Sorted on its own, apart from the object around it: these keys run from `count` to `rowIds`,
  // while the outer ones run `addresses`, `kind`, `moved`, `threadIds`. A value changed in token
  // has to be changed here too.
  const std::string token_answer = R"({"count":0,"description":"d","folderName":null,"kind":"archive","rowIds":[]})";
  // The last case fails inside a nested value, because the waiting variant requires
  // `byDescription`. Character 124 is the closing brace of the sorting object and 125 that of the
  // whole record, so the column shows that the inner object is the one reported. Negative numbers,
  // such as the correction id -3 and lastReceivedMs -1, come through unchanged, and
  // senders.notifications is a list of plain strings.
  expect_answers({
      {"triage.mute", R"({"kind":"mute","threadIds":["t"],"addresses":[],"moved":)" + token + "}",
       R"({"addresses":[],"kind":"mute","moved":)" + token_answer + R"(,"threadIds":["t"]})"},
      {"subscriptions.unsubscribe", R"({"outcome":"emailSent","archive":null})",
       R"({"archive":null,"outcome":"emailSent"})"},
      {"subscriptions.archiveAll", "null", "null"},
      {"subscriptions.forThread", "null", "null"},
      {"subscriptions.list",
       R"([{"key":"k","accountId":"a","accountAddress":null,"name":"n","address":"x@y","messageCount":2,)"
       R"("lastReceivedMs":-1,"method":"oneClick","unsubscribedAtMs":null}])",
       R"([{"accountAddress":null,"accountId":"a","address":"x@y","key":"k","lastReceivedMs":-1,)"
       R"("messageCount":2,"method":"oneClick","name":"n","unsubscribedAtMs":null}])"},
      {"categories.list",
       R"([{"id":"c","name":"N","shortName":"n","definition":null,"isBuiltIn":true,"symbol":"*","unread":0,)"
       R"("sorting":{"kind":"waiting","byDescription":true}},{"id":"d","name":"N","shortName":"n",)"
       R"("definition":"x","isBuiltIn":false,"symbol":"*","unread":1,"sorting":["sorting"]}])",
       R"([{"definition":null,"id":"c","isBuiltIn":true,"name":"N","shortName":"n","sorting":{"byDescription":true,)"
       R"("kind":"waiting"},"symbol":"*","unread":0},{"definition":"x","id":"d","isBuiltIn":false,"name":"N",)"
       R"("shortName":"n","sorting":{"kind":"sorting"},"symbol":"*","unread":1}])"},
      {"categories.editor",
       R"({"category":null,"field":"listId","value":"v","otherRules":0,"canSortByDescription":false})",
       R"({"canSortByDescription":false,"category":null,"field":"listId","otherRules":0,"value":"v"})"},
      {"categories.remove",
       R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":[-3]})",
       R"({"categoryId":"c","correctionIds":[-3],"excludedThreadIds":[],"messageIds":[],"threadIds":[]})"},
      {"rules.list", "[]", "[]"},
      {"rules.fromSender",
       R"({"id":"r","name":"n","isEnabled":true,"accountId":null,"conditions":[["from","endsWith","@x"]],)"
       R"("matchAll":true,"actions":[{"kind":"markRead"},{"kind":"move","folderId":"a/F"}]})",
       R"({"accountId":null,"actions":[{"kind":"markRead"},{"folderId":"a/F","kind":"move"}],)"
       R"("conditions":[{"field":"from","match":"endsWith","value":"@x"}],"id":"r","isEnabled":true,)"
       R"("matchAll":true,"name":"n"})"},
      {"rules.preview", R"({"total":1,"messages":[{"id":"m","from":"f","subject":"s","dateMs":3}]})",
       R"({"messages":[{"dateMs":3,"from":"f","id":"m","subject":"s"}],"total":1})"},
      {"settings.hygiene", R"({"waitingOnDays":3})", R"({"waitingOnDays":3})"},
      {"waiting.stop", R"({"rowIds":[]})", R"({"rowIds":[]})"},
      {"senders.notifications", R"(["a@x","b@x"])", R"(["a@x","b@x"])"},
      {"categories.save",
       R"({"id":"c","name":"N","shortName":"n","definition":null,"isBuiltIn":true,"symbol":"*","unread":0,)"
       R"("sorting":{"kind":"waiting"}})",
       "missing field `byDescription` at line 1 column 124"},
  });
}

// thread.detections runs once with nothing found and once with a phishing finding, an invitation
// and an item. Nulls and empty lists are thereby checked at the top level and again inside list
// elements. The two are kept apart: the item without a start answers with a null `startMs`, while
// a reason without values answers with [].
TEST(Answers, DetectionCalendarAndPrivacy) {
  expect_answers({
      {"thread.detections",
       R"({"threadId":"t","phishing":null,"signInCode":null,"magicLink":null,"invitations":[],"items":[]})",
       R"({"invitations":[],"items":[],"magicLink":null,"phishing":null,"signInCode":null,"threadId":"t"})"},
      {"thread.detections",
       R"({"threadId":"t","phishing":{"reasons":[{"code":"lookalike","values":[]}],"impersonating":null},)"
       R"("signInCode":null,"magicLink":"https://x","invitations":[{"messageId":"m","uid":"u","summary":"s",)"
       R"("startMs":1,"endMs":null,"isAllDay":false,"location":null,"organizer":null,"expectsReply":true,)"
       R"("isCancellation":false,"response":null,"replyStatus":"failed","addedAtMs":null}],)"
       R"("items":[{"id":"i","kind":"carRental","title":"Car","startMs":null,"endMs":null,"isAllDay":false,)"
       R"("timeZone":null,"location":null,"videoLink":null,"deliveryStatus":null,"details":["d"],)"
       R"("messageId":"m","addedAtMs":null}]})",
       R"({"invitations":[{"addedAtMs":null,"endMs":null,"expectsReply":true,"isAllDay":false,)"
       R"("isCancellation":false,"location":null,"messageId":"m","organizer":null,"replyStatus":"failed",)"
       R"("response":null,"startMs":1,"summary":"s","uid":"u"}],"items":[{"addedAtMs":null,"deliveryStatus":null,)"
       R"("details":["d"],"endMs":null,"id":"i","isAllDay":false,"kind":"carRental","location":null,)"
       R"("messageId":"m","startMs":null,"timeZone":null,"title":"Car","videoLink":null}],)"
       R"("magicLink":"https://x","phishing":{"impersonating":null,"reasons":[{"code":"lookalike","values":[]}]},)"
       R"("signInCode":null,"threadId":"t"})"},
      {"calendar.add", R"({"path":"/t/a.ics","opened":true,"addedAtMs":5,"previouslyAddedMs":null})",
       R"({"addedAtMs":5,"opened":true,"path":"/t/a.ics","previouslyAddedMs":null})"},
      {"invite.respond", R"({"told":false,"organizer":null,"draftId":null})",
       R"({"draftId":null,"organizer":null,"told":false})"},
      {"privacy.week", "[0,0,0,0]", R"({"failedSenders":0,"imageMessages":0,"links":0,"trackers":0})"},
      {"settings.remoteImages", R"({"load":"ask"})", R"({"load":"ask"})"},
  });
}

// Two tagged values, the default mail app and the update state, appear inside the desktop view,
// and updates.check answers with an update state alone. Its rows cover variants with fields, such
// as `failed` with step and detail, and `upToDate`, which has none. The version given to
// `upToDate` is dropped without an error, so a field the variant does not have is ignored on
// reading.
TEST(Answers, DesktopApplicationAndUpdates) {
  // Shared by desktop.get and desktop.set as the value of `settings`; it is a whole object, so the
  // text around it adds only the key and the comma that follows.
  const std::string settings =
      R"({"keepRunning":true,"openAtSignIn":false,"notifyNewMail":true,"checkForUpdates":true})";
  // The same four switches as answered: `checkForUpdates` moves from last to first, and
  // `notifyNewMail` passes `openAtSignIn`. The outer answers place this object between
  // `openAtSignInBlocked` and `systemAccent`, where `settings` sorts.
  const std::string settings_answer =
      R"({"checkForUpdates":true,"keepRunning":true,"notifyNewMail":true,"openAtSignIn":false})";
  // Two updates.check rows are refused. In `{"kind":"done"}` column 14 is the closing quote of the
  // unknown name, and the message lists the known variants in a fixed order, so adding or renaming
  // one changes this text. A bare "idle" is refused at column 6, its last character, although that
  // variant has no fields; the array form ["chooseInSystemSettings"] in desktop.set is accepted.
  expect_answers({
      {"desktop.get",
       R"({"settings":)" + settings + R"(,"keepRunningBlocked":null,"openAtSignInBlocked":null,)"
       R"("notificationsBlocked":null,"defaultMailApp":{"kind":"blocked","reason":"testOnly"},)"
       R"("update":{"kind":"ready","version":"1.2.0","notes":null},"version":"1.1.0","systemTextScale":100,)"
       R"("systemAccent":null})",
       R"({"defaultMailApp":{"kind":"blocked","reason":"testOnly"},"keepRunningBlocked":null,)"
       R"("notificationsBlocked":null,"openAtSignInBlocked":null,"settings":)" +
           settings_answer +
           R"(,"systemAccent":null,"systemTextScale":100,"update":{"kind":"ready","notes":null,"version":"1.2.0"},)"
           R"("version":"1.1.0"})"},
      {"desktop.set",
       R"({"settings":)" + settings + R"(,"keepRunningBlocked":"noTray","openAtSignInBlocked":"testOnly",)"
       R"("notificationsBlocked":"notHere","defaultMailApp":["chooseInSystemSettings"],"update":{"kind":"idle"},)"
       R"("version":"1.1.0","systemTextScale":125,"systemAccent":"#0078d4"})",
       R"({"defaultMailApp":{"kind":"chooseInSystemSettings"},"keepRunningBlocked":"noTray",)"
       R"("notificationsBlocked":"notHere","openAtSignInBlocked":"testOnly","settings":)" +
           settings_answer +
           R"(,"systemAccent":"#0078d4","systemTextScale":125,"update":{"kind":"idle"},"version":"1.1.0"})"},
      {"updates.check", R"({"kind":"failed","step":"verify","detail":"Bad signature."})",
       R"({"detail":"Bad signature.","kind":"failed","step":"verify"})"},
      {"updates.check", R"({"kind":"unavailable","reason":"testOnly"})", R"({"kind":"unavailable","reason":"testOnly"})"},
      {"updates.check", R"(["downloading","1.2.0"])", R"({"kind":"downloading","version":"1.2.0"})"},
      {"updates.check", R"({"kind":"upToDate","version":"x"})", R"({"kind":"upToDate"})"},
      {"updates.check", R"({"kind":"done"})",
       "unknown variant `done`, expected one of `idle`, `checking`, `upToDate`, `downloading`, `ready`, "
       "`installing`, `failed`, `unavailable` at line 1 column 14"},
      {"updates.check", R"("idle")", "invalid type: string \"idle\", expected internally tagged enum UpdateState at "
                                     "line 1 column 6"},
      {"app.info",
       R"({"version":"1.1.0","platform":"linux","testOnly":true,"launchMailto":null,"launchShare":null,)"
       R"("launchThread":null})",
       R"({"launchMailto":null,"launchShare":null,"launchThread":null,"platform":"linux","testOnly":true,)"
       R"("version":"1.1.0"})"},
      {"app.about", R"({"version":"1.1.0","notices":[]})", R"({"notices":[],"version":"1.1.0"})"},
  });
}

// intelligence.status is the one row here whose answer is not sorted; the other rows follow byte
// order. The test therefore also guards against one command's way of writing spreading to the
// others.
TEST(Answers, IntelligenceBriefAndAsk) {
  // Keys stand in another order than in the answer at each level that has several. `dailyLimit`
  // comes first here and last there, `host` opens the custom object here and closes it there, and
  // the model gives `name` before `id`. Neither echoing this order nor sorting the keys would
  // produce the expected text.
  const std::string cloud =
      R"({"dailyLimit":200,"provider":"custom","hasKey":true,"hasSavedKey":false,)"
      R"("custom":{"host":"x.test","name":"Lab","address":"http://x.test/v1"},"model":"","defaultModel":"",)"
      R"("modelOnItsOwn":"","defaultModelOnItsOwn":"","models":[{"name":"M","id":"m"}],"allowed":["summarize"],)"
      R"("onItsOwn":[],"agreed":[],"excludedAccounts":[]})";
  // In today.get `itemThreadIds` precedes `items`, because uppercase T (byte 84) is below
  // lowercase s (byte 115); ignoring case would swap them. Only keys are sorted, never list
  // elements: the brief's thread ids stay t2, t1. The receipt row fills nine fields by position,
  // starting with a null provider, and ["noFolderNamed","Work"] becomes a `kind` and a `name`. The
  // seconds value 0.25 is exact in binary, so its text does not depend on rounding.
  expect_answers({
      {"intelligence.status",
       R"({"uses":[{"writer":null,"use":"morningBrief"}],"settings":{"engine":"localServer",)"
       R"("serverAddress":"http://127.0.0.1:11434/v1","model":"","writesSummaries":true,"suggestsReplies":true,)"
       R"("writingInstructions":""},"cloud":)" +
           cloud + R"(,"problem":"The key was refused.","engineAvailable":false,)"
                   R"("presets":[{"address":"http://127.0.0.1:11434/v1","name":"Ollama"}]})",
       // The intelligence view keeps the order of its members at every depth.
       R"({"settings":{"engine":"localServer","serverAddress":"http://127.0.0.1:11434/v1","model":"",)"
       R"("writesSummaries":true,"suggestsReplies":true,"writingInstructions":""},"cloud":{"provider":"custom",)"
       R"("hasKey":true,"hasSavedKey":false,"custom":{"name":"Lab","address":"http://x.test/v1","host":"x.test"},)"
       R"("model":"","defaultModel":"","modelOnItsOwn":"","defaultModelOnItsOwn":"","models":[{"id":"m","name":"M"}],)"
       R"("allowed":["summarize"],"onItsOwn":[],"agreed":[],"excludedAccounts":[],"dailyLimit":200},)"
       R"("problem":"The key was refused.","engineAvailable":false,)"
       R"("uses":[{"use":"morningBrief","writer":null}],"presets":[{"name":"Ollama","address":"http://127.0.0.1:11434/v1"}]})"},
      {"ai.insights", "null", "null"},
      {"ai.summarize",
       R"({"threadId":"t","oneLine":null,"bullets":[],"suggestedReplies":["Yes"],"writer":"openAI","isCurrent":true})",
       R"({"bullets":[],"isCurrent":true,"oneLine":null,"suggestedReplies":["Yes"],"threadId":"t","writer":"openAI"})"},
      {"rules.suggest", R"({"rule":null,"problems":[{"kind":"noAction"},["noFolderNamed","Work"]]})",
       R"({"problems":[{"kind":"noAction"},{"kind":"noFolderNamed","name":"Work"}],"rule":null})"},
      {"intelligence.receipt", R"({"rows":[[null,1,1,0,0,0,0,0,0]],"isOnItsOwnOn":false})",
       R"({"isOnItsOwnOn":false,"rows":[{"briefs":0,"count":1,"drafts":0,"provider":null,"questions":0,)"
       R"("read":0,"rules":0,"sent":0,"summaries":1}]})"},
      {"today.get",
       R"({"sections":[{"kind":"parcels","threads":[],"items":[],"itemThreadIds":[],"total":0}],"trips":[],)"
       R"("summary":{"state":"notWritten"},"builtAtMs":1})",
       R"({"builtAtMs":1,"sections":[{"itemThreadIds":[],"items":[],"kind":"parcels","threads":[],"total":0}],)"
       R"("summary":{"state":"notWritten"},"trips":[]})"},
      {"today.writeBrief",
       R"({"state":"ready","lines":[{"text":"Reply","threadIds":["t2","t1"]}],"writer":null,"writtenAtMs":7})",
       R"({"lines":[{"text":"Reply","threadIds":["t2","t1"]}],"state":"ready","writer":null,"writtenAtMs":7})"},
      {"today.writeBrief", R"({"state":"failed"})", R"({"state":"failed"})"},
      {"settings.morningBrief", R"({"enabled":true,"minute":480})", R"({"enabled":true,"minute":480})"},
      {"cloud.test", R"({"model":"m","seconds":0.25})", R"({"model":"m","seconds":0.25})"},
      {"cloud.test", R"({"model":"m","seconds":null})", R"({"model":"m","seconds":null})"},
      {"ai.ask",
       R"({"answer":{"state":"written","text":"x","citations":[],"isAnswered":true,"writer":"modelServer"},)"
       R"("sources":[{"index":1,"threadId":"t","subject":"s","from":"f","dateMs":2}]})",
       R"({"answer":{"citations":[],"isAnswered":true,"state":"written","text":"x","writer":"modelServer"},)"
       R"("sources":[{"dateMs":2,"from":"f","index":1,"subject":"s","threadId":"t"}]})"},
      {"ai.ask", R"({"answer":{"state":"unavailable"},"sources":[]})",
       R"({"answer":{"state":"unavailable"},"sources":[]})"},
      {"ai.ask", R"({"answer":{"state":"nothingFound","cloud":null},"sources":[]})",
       R"({"answer":{"cloud":null,"state":"nothingFound"},"sources":[]})"},
      {"intelligence.serverModels", "[]", "[]"},
  });
}

// assistants.mark runs with null and with a record, covering both outcomes of an optional answer.
// In assistants.get the snippet is a string that happens to contain {}, so it has to come back in
// quotes and not as an empty object.
TEST(Answers, Assistants) {
  expect_answers({
      {"assistants.get",
       R"({"supported":true,"isOn":false,"excludedAccounts":[],"startProblem":null,"snippet":"{}","week":[],)"
       R"("lastConnectedMs":null,"totalReads":0})",
       R"({"excludedAccounts":[],"isOn":false,"lastConnectedMs":null,"snippet":"{}","startProblem":null,)"
       R"("supported":true,"totalReads":0,"week":[]})"},
      {"assistants.mark", "null", "null"},
      {"assistants.mark", R"({"client":"Claude","neverWrittenTo":["n@x"]})",
       R"({"client":"Claude","neverWrittenTo":["n@x"]})"},
  });
}

// Walks the whole table instead of chosen cases, so an entry added later is checked without any
// change here. A sample fails if its keys are not in the order that its own writer uses, or if it
// spells out a null that the writer leaves out. The expected field values are not checked here;
// the family tables above do that for their cases.
TEST(Answers, EveryCommandOnceWithASampleThatReadsBack) {
  std::set<std::string_view> seen;
  for (const ResultEntry& entry : results()) {
    // insert gives false as its second value when the command is already in the set, which is how
    // a repeated entry shows up. The loop goes on afterwards, so the repeated entry's sample is
    // still checked.
    EXPECT_TRUE(seen.insert(entry.command).second) << entry.command;
    const std::string sample = entry.sample();
    // The sample is itself an answer: written again it comes out the same.
    auto again = entry.write(sample);
    // Ends the whole test at the first sample that cannot be read, because the comparison below
    // dereferences the result. The error is only asked for its message when the assertion fails,
    // so a successful result is never treated as an error.
    ASSERT_TRUE(again) << entry.command << ": " << again.error().message;
    EXPECT_EQ(*again, sample) << entry.command;
  }
  // A miss has to give null; expect_answers depends on this to catch a misspelt command.
  EXPECT_EQ(find_result("no.such"), nullptr);
}

}  // namespace
}  // namespace qm::api::records
