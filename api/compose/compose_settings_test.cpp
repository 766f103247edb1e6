// The compose preferences, identities, templates and contact suggestions through the
// dispatcher.
#include <fstream>
#include <sstream>

#include "api/compose/compose_settings.hpp"
#include "api/compose/compose_test_rig.hpp"
#include "api/compose/identity_handlers.hpp"
#include "records/settings_compose.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api::compose {
namespace {

using testing::ComposeRig;
using testing::Json;
using testing::Row;

// The rig gets a fresh folder, so these tests can compare the written compose.json with the record
// in memory.
class ComposeSettingsTest : public ComposeRig {
 protected:
  ComposeSettingsTest() : ComposeRig(fresh_folder()) {}
  // Reads the file anew on each call; a file that can't be opened gives an empty string.
  std::string file_text() {
    std::ifstream in(*data_folder / "compose.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ComposeSettingsTest, SetComposeHoldsItsValuesAndWritesTheWholeFile) {
  // Two issues go in, but only the first names recipients. Quieted entries are kept per recipient,
  // so the count that follows is 2 because of the two addresses, not because of the two issues.
  ok("compose.quietChecks", {{"issues", Json::array({{{"check", "recipients"}, {"title", "t"}, {"detail", "d"},
                                                       {"recipients", {"Ann@Example.com", "BO@example.com"}}},
                                                      {{"check", "sensitive"}, {"title", "t"}, {"detail", "d"},
                                                       {"recipients", Json::array()}}})}});
  EXPECT_EQ(ok("settings.compose")["quietCount"], 2);
  // The cases run in order on the same record. Quiet counts 3 and 1 leave both entries in place,
  // so the answer stays 2 until the last case sends 0 and clears them. The delay is held between 5
  // and 30: 0 becomes 5, 120 becomes 30 and 12 passes. Repeated checks collapse into one, and they
  // come back in the set's order rather than the order sent.
  struct Case {
    Json set;
    Json answer;
  } cases[] = {
      {{{"undoSendSeconds", 0}, {"checksOff", Json::array()}, {"replyAllLimit", 0}, {"quietCount", 3}},
       {{"undoSendSeconds", 5}, {"checksOff", Json::array()}, {"replyAllLimit", 1}, {"quietCount", 2}}},
      {{{"undoSendSeconds", 120}, {"checksOff", {"duplicate", "attachment", "duplicate"}}, {"replyAllLimit", 7}, {"quietCount", 1}},
       {{"undoSendSeconds", 30}, {"checksOff", {"attachment", "duplicate"}}, {"replyAllLimit", 7}, {"quietCount", 2}}},
      {{{"undoSendSeconds", 12}, {"checksOff", Json::array()}, {"replyAllLimit", 10}, {"quietCount", 0}},
       {{"undoSendSeconds", 12}, {"checksOff", Json::array()}, {"replyAllLimit", 10}, {"quietCount", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("settings.setCompose", c.set), Json());
    EXPECT_EQ(ok("settings.compose"), c.answer) << c.set;
    // Parsing the file and comparing whole records catches a field that changed in memory but
    // didn't reach the disk, which the answer of settings.compose alone couldn't show.
    auto reread = records::read_compose_prefs(file_text());
    EXPECT_EQ(reread.record, core->compose.record) << "the file holds what memory holds";
  }
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(*data_folder))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(ComposeSettingsTest, QuietChecksLowerCaseTheRecipients) {
  ok("compose.quietChecks", {{"issues", Json::array({{{"check", "recipients"}, {"title", "t"}, {"detail", "d"},
                                                       {"recipients", {"Ann@Example.com"}}}})}});
  // The record is inspected directly because the settings view gives only the number of entries,
  // not their keys or checks.
  const auto& quiet = core->compose.record.sendChecks.quiet.entries;
  ASSERT_TRUE(quiet.contains("ann@example.com"));
  EXPECT_TRUE(quiet.at("ann@example.com").kinds.contains(records::SendCheckKind::recipients));
}

TEST(ComposeSettingsView, StoredValuesOutsideTheRangeShowTheDefaults) {
  records::ComposePrefs prefs;
  // The record is filled by hand, bypassing apply_compose_settings, since that would already have
  // corrected the delay on the way in.
  prefs.undoSendSeconds = 2;
  prefs.sendChecks.replyAllLimit.value = -4;
  EXPECT_EQ(compose_settings_view(prefs).undoSendSeconds, 5u);
  EXPECT_EQ(compose_settings_view(prefs).replyAllLimit, 10u);
  // One more than the largest unsigned 32-bit number, so it falls back to 10; the next value is
  // that largest number itself and must come through unchanged.
  prefs.sendChecks.replyAllLimit.value = 4'294'967'296;
  EXPECT_EQ(compose_settings_view(prefs).replyAllLimit, 10u);
  prefs.sendChecks.replyAllLimit.value = 4'294'967'295;
  EXPECT_EQ(compose_settings_view(prefs).replyAllLimit, 4'294'967'295u);
}

// Uses the rig without handing it a folder, so the settings have no compose.json to go to.
class ComposeInMemory : public ComposeRig {};

// Setting must succeed even though there is no folder to write to, and the later read must see the
// new delay.
TEST_F(ComposeInMemory, WithoutADataFolderSettingsLiveInMemory) {
  EXPECT_EQ(ok("settings.setCompose", {{"undoSendSeconds", 20}, {"checksOff", Json::array()}, {"replyAllLimit", 3}, {"quietCount", 0}}),
            Json());
  EXPECT_EQ(ok("settings.compose")["undoSendSeconds"], 20);
}

// ---- Identities ----

Json identity(std::string id, std::string account, std::string address) {
  // The name is padded with spaces so that a save has something to trim, and isDefault is false so
  // that the identity doesn't claim the mark.
  return {{"id", id}, {"accountId", account}, {"name", " Me "}, {"address", address}, {"replyTo", nullptr},
          {"signatureHtml", "<p>sig</p>"}, {"isDefault", false}};
}

TEST_F(ComposeInMemory, IdentityListsAndSaves) {
  const Json listed = ok("identities.list");
  ASSERT_EQ(listed.size(), 2u) << "each account gets its default identity";
  EXPECT_EQ(listed[0]["address"], "me@example.com");
  EXPECT_EQ(listed[0]["isDefault"], true);

  // This save covers the clean-up of typed values. The address, name, host and user name lose
  // their outer spaces but keep their letter case, a blank reply-to is stored as none, and port 0
  // with startTls becomes 587.
  Json alias = identity("ALIAS", "a", "  Alias@Example.com ");
  alias["replyTo"] = "   ";
  alias["smtp"] = {{"host", " relay.example.com "}, {"port", 0}, {"security", "startTls"}};
  alias["smtpUsername"] = "  user ";
  EXPECT_EQ(ok("identities.save", alias), Json());
  auto saved = store::identity(db(), "ALIAS");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->address, "Alias@Example.com");
  EXPECT_EQ((*saved)->name, "Me");
  EXPECT_EQ((*saved)->replyTo, std::nullopt);
  EXPECT_EQ((*saved)->smtpOverride, (core::ServerEndpoint{"relay.example.com", 587, core::Security::startTls}));
  EXPECT_EQ((*saved)->smtpUsername, "user");

  // A reply-to that isn't blank is stored with its spaces, unlike the address. The user name is
  // still in the request here, yet it is dropped because the server it belonged to is gone.
  alias["replyTo"] = " r@example.com ";
  alias.erase("smtp");
  EXPECT_EQ(ok("identities.save", alias), Json());
  saved = store::identity(db(), "ALIAS");
  EXPECT_EQ((*saved)->replyTo, " r@example.com ");
  EXPECT_EQ((*saved)->smtpOverride, std::nullopt);
  EXPECT_EQ((*saved)->smtpUsername, std::nullopt) << "no user name without a server";

  struct Refusal {
    Json view;
    std::string text;
  } refusals[] = {
      {identity("X", "a", "not an address"), "Enter the whole email address, like name@example.com."},
      {[] {
         // Starts from an identity that would otherwise be accepted, so the blank host is what
         // gets refused.
         Json v = identity("X", "a", "x@example.com");
         v["smtp"] = {{"host", "   "}, {"port", 25}, {"security", "tls"}};
         return v;
       }(),
       "Enter the outgoing server's name."},
  };
  for (const auto& r : refusals) EXPECT_EQ(fails("identities.save", r.view), r.text);
  // A refused save must leave no row behind.
  EXPECT_FALSE(*store::identity(db(), "X"));

  // The default mark stays with the default identity until another one takes it.
  Json def = ok("identities.list")[0];
  // Taking the mark off directly is accepted without an error but has no effect, so the account
  // isn't left without a default.
  def["isDefault"] = false;
  EXPECT_EQ(ok("identities.save", def), Json());
  EXPECT_EQ((*store::identity(db(), def["id"].get<std::string>()))->isDefault, true);
}

TEST(ComposeTestOnly, IdentitiesRefuseOutsideServers) {
  // The mode is passed to ApiCore::open, so this test opens a core of its own instead of using the
  // rig, with secrets held in memory.
  TestMode mode;
  mode.active = true;
  OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  auto opened = ApiCore::open(mode, std::nullopt, std::filesystem::temp_directory_path(), nullptr, SyncSettings{},
                              std::move(options));
  ASSERT_TRUE(opened);
  auto core = *opened;
  ASSERT_TRUE(api::testing::add_account(*core->opened->store, "a", "me@example.com", 1));
  runtime::Runtime rt{1};
  Json v = identity("X", "a", "x@example.com");
  v["smtp"] = {{"host", "smtp.example.com"}, {"port", 587}, {"security", "startTls"}};
  auto refused = api::testing::call(rt, core, "identities.save", v.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not smtp.example.com.");
  // Only the host changes between the two saves, which shows that the host alone decided the
  // refusal.
  v["smtp"]["host"] = "127.0.0.1";
  EXPECT_TRUE(api::testing::call(rt, core, "identities.save", v.dump()));
}

TEST_F(ComposeInMemory, APasswordNeverFollowsItsIdentityToAnotherServerOrLogin) {
  auto& secrets = *core->opened->secrets;
  Json v = identity("R", "a", "r@example.com");
  v["smtp"] = {{"host", "one.example.com"}, {"port", 587}, {"security", "startTls"}};
  v["smtpUsername"] = "u1";
  ASSERT_EQ(ok("identities.save", v), Json());
  ASSERT_EQ(ok("identities.setRelayPassword", {{"identityId", "R"}, {"password", "pw"}}), Json());
  // Each step changes the same view, so the changes add up: by the last step the signature, the
  // host's case and the user name have already changed. A step therefore has to be judged against
  // the identity saved just before it, not against the first one.
  struct Step {
    std::string what;
    std::function<void(Json&)> change;
    bool kept;
  } steps[] = {
      {"the signature", [](Json& j) { j["signatureHtml"] = "<p>new</p>"; }, true},
      {"the host's letter case", [](Json& j) { j["smtp"]["host"] = "ONE.example.com"; }, true},
      {"the user name", [](Json& j) { j["smtpUsername"] = "u2"; }, false},
      {"the host", [](Json& j) { j["smtp"]["host"] = "two.example.com"; }, false},
  };
  for (const auto& s : steps) {
    // Put back before each step, because a step that drops the password would otherwise leave
    // nothing for the next one to keep or lose.
    ASSERT_TRUE(secrets.set("identity:R", "pw"));
    s.change(v);
    ASSERT_EQ(ok("identities.save", v), Json()) << s.what;
    auto stored_password = secrets.get("identity:R");
    // The first test asks whether the read worked, the second whether a password was found, so a
    // failed read counts as not kept.
    EXPECT_EQ(stored_password && *stored_password, s.kept) << s.what;
  }
  // An empty password leaves the stored one; an id that names no identity stores anyway.
  ASSERT_TRUE(secrets.set("identity:R", "pw"));
  EXPECT_EQ(ok("identities.setRelayPassword", {{"identityId", "R"}, {"password", ""}}), Json());
  EXPECT_EQ(**secrets.get("identity:R"), "pw");
  // The password is stored exactly as typed, with its outer spaces, since they may be part of it.
  EXPECT_EQ(ok("identities.setRelayPassword", {{"identityId", "nobody"}, {"password", " p "}}), Json());
  EXPECT_EQ(**secrets.get("identity:nobody"), " p ");
}

TEST_F(ComposeInMemory, TheOwnAndTheDefaultAddressStay) {
  ok("identities.list");
  // SAME isn't marked as default and differs from the account's address in letter case, so its
  // refusal below shows that the address is compared without regard to case.
  ASSERT_EQ(ok("identities.save", identity("SAME", "a", "ME@example.COM")), Json());
  ASSERT_EQ(ok("identities.save", identity("ALIAS", "a", "alias@example.com")), Json());
  ASSERT_TRUE(core->opened->secrets->set("identity:ALIAS", "pw"));
  const std::string refused = "The account's own address and the default address stay.";
  EXPECT_EQ(fails("identities.delete", {{"id", "SAME"}}), refused);
  EXPECT_EQ(fails("identities.delete", {{"id", ok("identities.list")[0]["id"]}}), refused);
  // Deleting an identity must take its stored password along; deleting an id that doesn't exist
  // still succeeds.
  EXPECT_EQ(ok("identities.delete", {{"id", "ALIAS"}}), Json());
  EXPECT_FALSE(*store::identity(db(), "ALIAS"));
  EXPECT_FALSE(*core->opened->secrets->get("identity:ALIAS"));
  EXPECT_EQ(ok("identities.delete", {{"id", "nothing"}}), Json());
}

// ---- Templates and contacts ----

TEST_F(ComposeInMemory, TemplatesListByNameAndSaveWhole) {
  // Clears the table first, so that the order and the counts below depend only on the templates
  // saved here.
  ASSERT_TRUE(db().write([](store::Connection& c) { return store::testing::run_sql(c, "DELETE FROM mailTemplate"); }));
  for (const char* name : {"b", "A", "a"})
    ok("templates.save", {{"id", name}, {"name", name}, {"subject", "s"}, {"bodyHtml", "h"}});
  Json names = Json::array();
  for (const auto& t : ok("templates.list")) names.push_back(t["name"]);
  EXPECT_EQ(names, Json::array({"A", "a", "b"}));

  // A blank id asks for a new template under a generated id. The name is trimmed, while the body
  // keeps its spaces.
  ok("templates.save", {{"id", "  "}, {"name", " New "}, {"subject", " 50% off_ "}, {"bodyHtml", " <p>x</p> "}});
  const Json list = ok("templates.list");
  ASSERT_EQ(list.size(), 4u);
  // "New" lands last, after "A", "a" and "b", only because sorting ignores case; in plain byte
  // order it would come second.
  const Json fresh = list[3];
  EXPECT_EQ(fresh["name"], "New");
  EXPECT_EQ(fresh["bodyHtml"], " <p>x</p> ");
  const std::string id = fresh["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  // Saving under an existing id replaces the whole template, and the new name "z" moves it to the
  // end of the list.
  ok("templates.save", {{"id", "a"}, {"name", "z"}, {"subject", "t"}, {"bodyHtml", "u"}});
  EXPECT_EQ(ok("templates.list").back(), (Json{{"id", "a"}, {"name", "z"}, {"subject", "t"}, {"bodyHtml", "u"}}));
  EXPECT_EQ(ok("templates.delete", {{"id", "a"}}), Json());
  EXPECT_EQ(ok("templates.delete", {{"id", "nothing"}}), Json());
  // Four templates less the one deleted; the unknown id removed nothing.
  EXPECT_EQ(ok("templates.list").size(), 3u);
}

TEST_F(ComposeInMemory, ContactSuggestions) {
  // The rows set up the ranking and the limits: one sender seen twice, one without a name, the
  // account's own address in capitals, one person written to from the Sent folder, and sixty more
  // senders so that matches outnumber the largest limit.
  put({.id = "a/INBOX#1", .from_name = "Twice", .from = "twice@example.com"});
  put({.id = "a/INBOX#2", .uid = 2, .from_name = "Twice", .from = "twice@example.com"});
  put({.id = "a/INBOX#3", .uid = 3, .from_name = "", .from = "bare_name@example.com"});
  put({.id = "a/INBOX#4", .uid = 4, .from_name = "Me", .from = "ME@EXAMPLE.COM"});
  put({.id = "a/Sent#1", .folder = "a/Sent", .from = "me@example.com", .to = R"([{"name":"Once","address":"once@example.com"}])"});
  for (int i = 0; i < 60; ++i)
    put({.id = "a/INBOX#x" + std::to_string(i), .uid = 100 + i, .thread = "M", .from_name = "Many",
         .from = "many" + std::to_string(i) + "@example.com"});
  auto addresses = [&](Json args) {
    std::vector<std::string> out;
    for (const auto& p : ok("contacts.search", args)) out.push_back(p["address"]);
    return out;
  };
  // Every address here contains an "o" through its ".com", so the text filters nothing out and the
  // limit of 2 shows purely who ranks first.
  EXPECT_EQ(addresses({{"text", "o"}, {"limit", 2}}), (std::vector<std::string>{"once@example.com", "twice@example.com"}))
      << "written to once weighs more than writing twice";
  EXPECT_TRUE(addresses({{"text", "   "}}).empty());
  EXPECT_TRUE(addresses({{"text", "example"}, {"limit", 0}}).empty());
  // Without a limit 8 suggestions come back, and a request for 500 is cut to 50 although more than
  // sixty addresses match.
  EXPECT_EQ(addresses({{"text", "example"}}).size(), 8u);
  EXPECT_EQ(addresses({{"text", "example"}, {"limit", 500}}).size(), 50u);
  // Lower-cased before comparing because the own address was also stored in capitals, and neither
  // spelling may be suggested.
  for (const auto& a : addresses({{"text", "me"}, {"limit", 50}})) EXPECT_NE(core::to_lower(a), "me@example.com");
  const Json bare = ok("contacts.search", {{"text", "bare_"}});
  ASSERT_EQ(bare.size(), 1u);
  // A sender without a name is shown under the address instead.
  EXPECT_EQ(bare[0]["name"], "bare_name@example.com");
  EXPECT_EQ(addresses({{"text", "tw%ce"}}), std::vector<std::string>{"twice@example.com"}) << "% is the database's wildcard";
}

}  // namespace
}  // namespace qm::api::compose
