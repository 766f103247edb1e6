/*
 * Checks the command catalogue as data, then sends commands through dispatch as JSON text and
 * compares the text or error that comes back. The first test needs no core: it walks the rows for
 * unique names, known argument records and fixed tallies. The others share a fixture that gives
 * them a runtime and an open core, and follow a call in the order dispatch handles it: the name is
 * looked up, the argument is read, then the handler runs. Two of them loop over the catalogue
 * itself, so a new row is exercised there without being listed.
 */
#include "api/commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "records/catalog.hpp"
#include "api/test_support.hpp"

namespace qm::api {
namespace {

using testing::call;
using testing::open_core;

// Exact totals are pinned on purpose, so adding, removing or retyping a row has to be repeated
// here. The loop checks rules that hold for a row on its own, the tallies catch a changed argument
// or form, and the spot checks tie particular names to their full shape.
TEST(CommandCatalogue, EveryNameOnceWithItsArgumentAndResultForm) {
  const auto catalogue = command_catalogue();
  ASSERT_EQ(catalogue.size(), 131u);
  std::set<std::string_view> names;
  std::map<std::string_view, int> by_argument;
  std::map<ResultForm, int> by_form;
  for (const auto& entry : catalogue) {
    // insert reports false in second when the name is already in the set, so the later of two
    // equal names is the one that fails and gets printed.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // The bounds are the real extremes of the table: ai.ask has 6 characters and
    // identities.setRelayPassword has 27. A shorter or longer name needs these limits moved.
    EXPECT_GE(entry.name.size(), 6u) << entry.name;
    EXPECT_LE(entry.name.size(), 27u) << entry.name;
    EXPECT_NE(entry.name.find('.'), std::string_view::npos) << entry.name;
    // Compares addresses, not contents: lookup has to return this very row. Were a name used
    // twice, one of the two rows could not be the one found.
    EXPECT_EQ(find_command(entry.name), &entry);
    // Rows declared with NoArgs report "none" here, so the commands that take only null are
    // counted together under that key. A counter starts at 0 the first time its key is used.
    ++by_argument[entry.arguments];
    ++by_form[entry.result.form];
    // Every argument record is one the records library reads.
    if (entry.arguments != "none") {
      EXPECT_NE(records::find_in_catalog(entry.arguments), nullptr) << entry.name;
    }
    // The rule runs both ways. A form that answers a record must name it, as triage.move names
    // UndoToken, and any other form must leave the name empty, as folder.count does.
    const bool names_record = entry.result.form == ResultForm::record || entry.result.form == ResultForm::record_list ||
                              entry.result.form == ResultForm::record_or_null;
    EXPECT_EQ(names_record, !entry.result.record.empty()) << entry.name;
  }
  // Retyping a row shifts two tallies at once: moving a command from null to an IdArgs record
  // would give 28 and 30. A record that no row uses any more reads as 0, because operator[]
  // creates the missing key.
  EXPECT_EQ(by_argument["none"], 29);
  EXPECT_EQ(by_argument["IdArgs"], 29);
  EXPECT_EQ(by_argument["ThreadsArgs"], 3);
  EXPECT_EQ(by_form[ResultForm::null], 44);
  // The five are folder.count, folder.empty, sync.loadOlder, rules.applyToInbox and
  // categories.applyRules.
  EXPECT_EQ(by_form[ResultForm::number], 5);
  EXPECT_EQ(by_form[ResultForm::number_or_null], 2);
  EXPECT_EQ(by_form[ResultForm::text], 2);

  struct Spot {
    std::string_view name, arguments;
    ResultForm form;
    std::string_view record;
  };
  // Between them these rows cover the nine result forms used in the table, including text_or_null
  // and text_list, which have no tally above.
  const Spot spots[] = {
      {"app.info", "none", ResultForm::record, "AppInfoView"},
      {"accounts.list", "none", ResultForm::record_list, "AccountView"},
      {"triage.move", "MoveArgs", ResultForm::record, "UndoToken"},
      {"triage.undo", "UndoToken", ResultForm::null, ""},
      {"folder.count", "IdArgs", ResultForm::number, ""},
      {"search.server", "SearchArgs", ResultForm::number_or_null, ""},
      {"rules.save", "RulesArgs", ResultForm::number_or_null, ""},
      {"attachment.save", "IdArgs", ResultForm::text, ""},
      {"attachment.saveAs", "IdArgs", ResultForm::text_or_null, ""},
      {"compose.undoSend", "IdArgs", ResultForm::record_or_null, "ComposeDraft"},
      {"intelligence.serverModels", "ServerArgs", ResultForm::text_list, ""},
      {"privacy.week", "none", ResultForm::record, "PrivacyWeekView"},
  };
  for (const auto& spot : spots) {
    const auto* entry = find_command(spot.name);
    // This has to be an ASSERT: the pointer is dereferenced right below, so a missing name must
    // end the test here.
    ASSERT_NE(entry, nullptr) << spot.name;
    EXPECT_EQ(entry->arguments, spot.arguments) << spot.name;
    EXPECT_EQ(entry->result.form, spot.form) << spot.name;
    EXPECT_EQ(entry->result.record, spot.record) << spot.name;
  }
  // Pins both ends of the fixed order. A row appended after privacy.week has to be named here,
  // while two rows swapped in the middle would go unnoticed.
  EXPECT_EQ(catalogue.front().name, "app.info");
  EXPECT_EQ(catalogue.back().name, "privacy.week");
}

// GoogleTest builds a new fixture object for each test, so accounts, launch data or a client id
// set in one test don't reach the next. Within a single test the calls share one core, and what an
// earlier command changed stays visible to later ones.
class Dispatch : public ::testing::Test {
 protected:
  // Declared before the core so that it is destroyed after it: members go in reverse order, and
  // the fixture lets go of its core while the runtime still exists.
  runtime::Runtime rt{2};
  std::shared_ptr<ApiCore> core = open_core();
};

TEST_F(Dispatch, CommandsWithoutArgumentsTakeOnlyNull) {
  ASSERT_TRUE(core);
  for (const auto& entry : command_catalogue()) {
    if (entry.arguments != "none") continue;
    const std::string name(entry.name);
    // One value of each JSON kind other than null: object, array, number, string and boolean. Even
    // an empty object is refused, so a caller can't send {} to mean no arguments.
    for (std::string_view refused : {"{}", "[]", "0", "\"\"", "false"}) {
      const auto answer = call(rt, core, name, refused);
      ASSERT_FALSE(answer) << name << " " << refused;
      EXPECT_FALSE(answer.error().help);
      // The full wording is checked for the object alone, where the reader calls the value a map
      // and the expected type a unit. For the other kinds the common start of the message is
      // enough.
      if (refused == "{}") {
        EXPECT_EQ(answer.error().message, name + ": invalid type: map, expected unit");
      }
      EXPECT_TRUE(answer.error().message.starts_with(name + ": invalid type: ")) << answer.error().message;
    }
    // Null reaches the handler: an answer, or the handler's own error, never an argument error.
    const auto answer = call(rt, core, name, "null");
    // The handlers really run here, desktop.quit and updates.restart among them, one after another
    // on the same core. A new command without arguments joins this loop by itself, so its handler
    // must cope with a test core. It may fail, as long as its message doesn't begin with its own
    // name and a colon, which is how argument errors are told apart.
    if (!answer) {
      EXPECT_FALSE(answer.error().message.starts_with(name + ":")) << answer.error().message;
    }
  }
}

// The argument is deliberately broken JSON. If dispatch parsed it before looking up the name, the
// error would be about the text and not about the command.
TEST_F(Dispatch, UnknownNamesAnswerNoSuchCommandWithoutReadingTheValue) {
  // Near misses of real names: different case, a trailing space, another separator, nothing at
  // all, a bare prefix, an extra letter and an extra part. The last one is longer than the longest
  // name in the table. Lookup has to match exactly, with no trimming or case folding.
  for (std::string_view name : {"App.info", "app.info ", "app_info", "", "app", "app.infox", "accounts.list.x",
                                "a.very.long.name.that.matches.nothing"}) {
    const auto answer = call(rt, core, name, "{not json at all");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::plain("No such command: " + std::string(name)));
  }
}

TEST_F(Dispatch, ArgumentErrorsCarryTheNameAndRunNoHandler) {
  struct Case {
    std::string_view name, args, message;
  };
  // Three ways a record argument fails: a field of the wrong type, a required field left out, and
  // null where an object is needed. The reader's own message follows the command name and a colon,
  // so {"id":5} for accounts.remove gives "accounts.remove: invalid type: integer `5`, expected a
  // string". Whole errors are compared, so a change in the reader's wording shows up here.
  const Case cases[] = {
      {"accounts.remove", R"({"id":5})", "accounts.remove: invalid type: integer `5`, expected a string"},
      {"threads.list", "{}", "threads.list: missing field `mailbox`"},
      {"accounts.remove", "null", "accounts.remove: invalid type: null, expected struct IdArgs"},
  };
  for (const auto& c : cases) {
    const auto answer = call(rt, core, c.name, c.args);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), ApiError::plain(std::string(c.message)));
  }
}

TEST_F(Dispatch, CommandsNotBuiltYetReadTheirArgumentsThenAnswerOneError) {
  // Any row still waiting for its command area will do: the first one that takes no arguments.
  const CommandEntry* waiting = nullptr;
  // A row without arguments is convenient because null is known to be valid for it. A row with a
  // record would need a well-formed argument of its own before the second half of the test could
  // get past reading.
  for (const auto& entry : command_catalogue())
    if (!entry.built && entry.arguments == "none") {
      waiting = &entry;
      break;
    }
  // GTEST_SKIP returns from the test body, so the null pointer is not used below, and the run
  // reports a skip with its reason instead of a pass.
  if (!waiting) GTEST_SKIP() << "every command is built";
  // An object is the wrong kind for a command without arguments, so this call must fail while the
  // argument is read, before the answer for commands that are not built.
  const auto wrong = call(rt, core, waiting->name, R"({"id":"a"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error(), ApiError::plain(std::string(not_built_text))) << "its argument is read first";
  const auto answer = call(rt, core, waiting->name, "null");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), ApiError::plain(std::string(not_built_text)));
}

TEST_F(Dispatch, BuiltCommandsAnswerWithSortedKeys) {
  // The whole JSON text is compared, not parsed values, so key order and spacing count, and a null
  // field must be written out, not dropped. A new AppInfoView field or a new version number means
  // editing the expected text.
  const auto info = call(rt, core, "app.info");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info,
            R"({"launchMailto":null,"launchShare":null,"launchThread":null,"platform":"linux","testOnly":false,)"
            R"("version":"1.1.0"})");
  {
    // The inner block gives the mutex back before the next call, so it isn't held while app.info
    // looks at the same launch data.
    std::lock_guard lock(core->launch.mu);
    core->launch.mailto = "mailto:a@b.test";
  }
  // Reading the intent also uses it up: this call must return the address, and the next one must
  // show null again.
  EXPECT_NE(call(rt, core, "app.info")->find(R"("launchMailto":"mailto:a@b.test")"), std::string::npos);
  // Each launch intent is answered once.
  EXPECT_NE(call(rt, core, "app.info")->find(R"("launchMailto":null)"), std::string::npos);
  EXPECT_TRUE(core->info_asked);

  const auto accounts = call(rt, core, "accounts.list");
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, "[]");
  // Account b is stored before a, yet the expected list starts with a, so an answer in insertion
  // order would fail. The last argument, 2 for b and 1 for a, agrees with the expected order.
  ASSERT_TRUE(testing::add_account(*core->opened->store, "b", "b@example.test", 2));
  ASSERT_TRUE(testing::add_account(*core->opened->store, "a", "a@example.test", 1));
  EXPECT_EQ(*call(rt, core, "accounts.list"),
            R"([{"address":"a@example.test","color":null,"id":"a","name":"Name","provider":"custom",)"
            R"("state":{"kind":"idle"}},{"address":"b@example.test","color":null,"id":"b","name":"Name",)"
            R"("provider":"custom","state":{"kind":"idle"}}])");
}

TEST_F(Dispatch, PresetsLeaveOutMicrosoftWithoutAClientId) {
  // Despite its name this returns a yes or no: whether the presets text contains the outlook
  // provider. A failed call also gives false, but the EXPECT inside reports it, so the first check
  // below can't pass quietly on an error.
  auto count_outlook = [&] {
    const auto answer = call(rt, core, "accounts.presets");
    EXPECT_TRUE(answer);
    return answer && answer->find(R"("provider":"outlook")") != std::string::npos;
  };
  EXPECT_FALSE(count_outlook());
  // Set on the live core between two calls, so the presets must be worked out from the current
  // client id on each request and not kept from the first one.
  core->microsoft.client_id = "client";
  EXPECT_TRUE(count_outlook());
}

TEST_F(Dispatch, CommandsWithoutTheStartedPartAnswerNotReady) {
  // Drops the part of the core that holds the store, leaving the rest in place. accounts.list
  // needs the store and must say it isn't ready, while app.info and accounts.presets must still
  // answer from what remains.
  core->opened.reset();
  EXPECT_EQ(call(rt, core, "accounts.list").error(), not_ready_error());
  EXPECT_TRUE(call(rt, core, "app.info"));
  EXPECT_TRUE(call(rt, core, "accounts.presets"));
}

// Any argument text at all, for every command: an answer or an error, never a crash.
TEST_F(Dispatch, AnyArgumentTextForEveryCommandGivesAnAnswerOrAnError) {
  // The fixed seed makes a failure repeatable: std::mt19937 yields the same sequence everywhere,
  // and the plain % avoids library distributions, whose results may differ between
  // implementations. The draws are shared by the whole loop, so adding a row changes the texts
  // given to the rows after it.
  std::mt19937 random(20261214);
  // The first seed has fields that real argument records use, so some calls get past reading and
  // into a handler. The others bring mixed types, a huge number, an escaped null character, an
  // empty key, unknown nested fields and arrays 200 levels deep.
  const std::string seeds[] = {R"({"id":"x","threadIds":["a"],"mailbox":{"kind":"inbox"},"accountId":null})",
                               R"([["a"],1,-1,1.5e300,"\u0000",{"":[]}])",
                               R"({"a":{"b":{"c":[true,false,null]}}})",
                               std::string(200, '[') + std::string(200, ']')};
  for (const auto& entry : command_catalogue()) {
    // The rounds take turns: 0, 3, 6 and 9 send a seed whole, 1, 4, 7 and 10 cut it short, and 2,
    // 5, 8 and 11 overwrite bytes. With 131 commands that makes 1572 calls on one core, so state
    // left by one call is there for the next.
    for (int round = 0; round < 12; ++round) {
      std::string text = seeds[random() % std::size(seeds)];
      // Adding 1 lets the cut fall anywhere from 0 to the full length, so the empty text and the
      // untouched seed are both possible.
      if (round % 3 == 1) text.resize(random() % (text.size() + 1));  // cut short
      // Up to three bytes get a value from 0 to 255, so the text may stop being valid UTF-8 as
      // well as valid JSON. The same position can be drawn twice. The check for empty text keeps
      // the % from dividing by zero.
      if (round % 3 == 2)
        for (int flips = 0; flips < 3 && !text.empty(); ++flips) text[random() % text.size()] = char(random() % 256);
      const auto answer = call(rt, core, entry.name, text);
      // Success is as acceptable as failure here, since a changed text can still be a valid
      // argument. What is required of a failure is that it says something.
      if (!answer) {
        EXPECT_FALSE(answer.error().message.empty());
      }
    }
  }
}

}  // namespace
}  // namespace qm::api
