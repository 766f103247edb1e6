// "accounts.update" through the dispatcher: the name and colour rules, new servers tried on a
// scripted IMAP server and a scripted SMTP server before anything is saved, and what a failure
// leaves behind.
#include <gtest/gtest.h>

#include "api/accounts/account_edit.hpp"
#include "api/accounts/account_test_rig.hpp"
#include "api/command_helpers.hpp"
#include "smtp/encoding.hpp"
#include "smtp/fake_smtp_server.hpp"
#include "smtp/failure_text.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api {
namespace {

using testing::Json;
using namespace smtp::testing;

std::string plain_auth(std::string_view user, std::string_view pass) {
  return "AUTH PLAIN " + smtp::base64(std::string(1, '\0') + std::string(user) + std::string(1, '\0') + std::string(pass));
}

struct AccountUpdate : testing::AccountRig {
  std::string id;
  void SetUp() override {
    AccountRig::SetUp();
    workers->run_engine = false;  // no worker's own announcements
    id = add(new_account());
  }
  store::Account stored() {
    auto read = core->opened->store->read([&](store::Connection& c) { return store::account_by_id(c, id); });
    EXPECT_TRUE(read && *read);
    return read && *read ? **read : store::Account{};
  }
  // The edit form with new servers: IMAP on the scripted server, SMTP on `smtp_port` in the clear
  // (this computer may be reached so).
  Json with_servers(std::uint16_t smtp_port, Json password = nullptr) {
    return {{"id", id},
            {"name", "Work"},
            {"color", nullptr},
            {"servers",
             {{"username", " alice "},
              {"imap", {{"host", " 127.0.0.2 "}, {"port", 2993}, {"security", "tls"}}},
              {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "none"}}},
              {"password", std::move(password)}}}};
  }
  // An SMTP server that takes `password` for alice with PLAIN and then QUIT.
  Script takes(const std::string& password) {
    return greet({"AUTH LOGIN PLAIN"}) + Script{expect(plain_auth("alice", password)), send("235 ok"), expect("QUIT")};
  }
};

TEST_F(AccountUpdate, NameAndColourRules) {
  struct Case {
    std::string what;
    Json name, color;
    std::string stored_name;
    std::optional<std::string> stored_color;
  };
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const Case cases[] = {
      {"trimmed name, letters digits and hyphens", "  New name \n", "violet-2", "New name", "violet-2"},
      {"a long name keeps its first 100 characters, not bytes", repeat("é", 150), " teal\t", repeat("é", 100), "teal"},
      {"an absent colour clears it", std::string(150, 'x'), nullptr, std::string(100, 'x'), std::nullopt},
      {"blanks keep the stored name; a blank colour clears it", " \t ", "   ", std::string(100, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto events = core->subscribe_events();
    const Json view = ok("accounts.update", {{"id", id}, {"name", c.name}, {"color", c.color}});
    EXPECT_EQ(view["name"], c.stored_name) << c.what;
    EXPECT_EQ(stored().name, c.stored_name) << c.what;
    EXPECT_EQ(stored().color, c.stored_color) << c.what;
    EXPECT_EQ(events_but_states(events), std::vector<AppEvent>{AppEvent{event::MailboxChanged{id}}}) << c.what;
  }
  // Without servers nothing is tried and the worker keeps running.
  EXPECT_TRUE(workers->stopped.empty());
  EXPECT_EQ(workers->started.size(), 1u);
  EXPECT_EQ(secrets->sets, 1);

  ASSERT_TRUE(store::insert_account(*core->opened->store, [&] {
    auto a = stored();
    a.color = "blue";
    return a;
  }()));
  for (const std::string& colour : std::vector<std::string>{std::string("#ff0000"), std::string("red green"), std::string("red\0", 4),
                                   std::string("röd"), std::string(65, 'a')}) {
    EXPECT_EQ(error("accounts.update", {{"id", id}, {"name", "Changed"}, {"color", colour}}), colour_text) << colour;
    EXPECT_EQ(stored().color, "blue");
    EXPECT_EQ(stored().name, std::string(100, 'x'));
  }
  EXPECT_EQ(error("accounts.update", {{"id", "nobody"}, {"name", "n"}, {"color", nullptr}}), account_missing_text);
}

TEST_F(AccountUpdate, NewServersAreTriedThenSavedAndTheWorkerRestarted) {
  FakeSmtpServer smtp(rt.executor(), {takes("pw")});
  auto events = core->subscribe_events();
  const Json view = ok("accounts.update", with_servers(smtp.port()));
  EXPECT_EQ(view["id"], id);
  EXPECT_TRUE(smtp.problems().empty()) << smtp.problems().front();

  // The saved password signed in on both servers and was not written again.
  EXPECT_EQ(secrets->sets, 1);
  {
    std::lock_guard lock(factory->mu);
    // The first connection to the new server is the test's (the restarted worker's come later).
    auto tried_it = std::find_if(factory->made.begin(), factory->made.end(),
                                 [](const auto& m) { return m.settings.endpoint.host == "127.0.0.2"; });
    ASSERT_NE(tried_it, factory->made.end());
    const auto& tried = *tried_it;
    EXPECT_EQ(tried.settings.username, "alice");
    EXPECT_EQ(tried.settings.endpoint, (core::ServerEndpoint{"127.0.0.2", 2993, core::Security::tls}));
    EXPECT_EQ(std::get<imap::MailCredential::Password>(tried.credential.value).text, "pw");
  }
  const auto saved = stored();
  EXPECT_EQ(saved.configuration.username, "alice");
  EXPECT_EQ(saved.configuration.imap, (core::ServerEndpoint{"127.0.0.2", 2993, core::Security::tls}));
  EXPECT_EQ(saved.configuration.smtp, (core::ServerEndpoint{"127.0.0.1", smtp.port(), core::Security::none}));
  EXPECT_EQ(workers->stopped, std::vector<std::string>{id});
  ASSERT_EQ(workers->started.size(), 2u);
  EXPECT_EQ(workers->started[1].imap.host, "127.0.0.2");
  EXPECT_EQ(workers->started_password(1), "pw");
  EXPECT_EQ(events_but_states(events), std::vector<AppEvent>{AppEvent{event::MailboxChanged{id}}});

  // A password of one blank is a password: it is used and saved.
  FakeSmtpServer blank(rt.executor(), {takes(" ")});
  ok("accounts.update", with_servers(blank.port(), " "));
  EXPECT_TRUE(blank.problems().empty()) << blank.problems().front();
  EXPECT_EQ(secrets->value(id), " ");
  EXPECT_EQ(workers->started_password(2), " ");
}

// Every failure before the save leaves the row, the password and the worker as they were.
TEST_F(AccountUpdate, AFailedTestOrCheckChangesNothing) {
  const auto before = stored();
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(stored(), before) << what;
    EXPECT_EQ(secrets->value(id), "pw") << what;
    EXPECT_TRUE(workers->stopped.empty()) << what;
  };
  struct Case {
    std::string what;
    Json patch;
    std::string message;
  };
  const Case checks[] = {
      {"blank IMAP host", {{"servers", {{"imap", {{"host", " "}}}}}}, std::string(server_name_text)},
      {"blank inside the SMTP host", {{"servers", {{"smtp", {{"host", "127.0. 0.1"}}}}}}, std::string(server_name_text)},
      {"IMAP port 0, host first", {{"servers", {{"imap", {{"host", ""}, {"port", 0}}}}}}, std::string(server_name_text)},
      {"SMTP port 0", {{"servers", {{"smtp", {{"port", 0}}}}}}, std::string(server_port_text)},
      {"not a test server", {{"servers", {{"smtp", {{"host", " smtp.example.com "}}}}}},
       "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not "
       "smtp.example.com."},
  };
  for (const auto& c : checks) {
    Json form = with_servers(1);
    form.merge_patch(c.patch);
    EXPECT_EQ(error("accounts.update", form), c.message) << c.what;
    unchanged(c.what);
  }

  refuse_connect = true;
  EXPECT_EQ(error("accounts.update", with_servers(1, "new")), "The incoming server: The server refused the password.");
  unchanged("IMAP refuses");
  refuse_connect = false;

  {
    FakeSmtpServer smtp(rt.executor(), {greet({"AUTH PLAIN"}) + Script{expect(plain_auth("alice", "new")),
                                                                       send("535 5.7.8 Authentication failed")}});
    EXPECT_EQ(error("accounts.update", with_servers(smtp.port(), "new")),
              "The outgoing server: " + smtp::smtp_failure_text("alice", "535 5.7.8 Authentication failed").message);
    unchanged("SMTP refuses");
  }
  {
    Json form = with_servers(1, "new");
    form["servers"]["smtp"]["security"] = "startTls";
    FakeSmtpServer smtp(rt.executor(), {greet({"AUTH PLAIN"})});
    form["servers"]["smtp"]["port"] = smtp.port();
    const core::ServerEndpoint endpoint{"127.0.0.1", smtp.port(), core::Security::startTls};
    EXPECT_EQ(error("accounts.update", form),
              "The outgoing server: " +
                  smtp::smtp_connect_failure_text(endpoint, core::ProviderKind::custom,
                                                  smtp::SmtpError::text(std::string(smtp::kNoStartTls)))
                      .message);
    unchanged("no STARTTLS");
  }

  // A password given nowhere and saved nowhere.
  ASSERT_TRUE(secrets->remove(id));
  EXPECT_EQ(error("accounts.update", with_servers(1)), password_text);
  EXPECT_EQ(stored(), before);

  // The password store refusing the new password comes after both tests and before the row.
  ASSERT_TRUE(secrets->set(id, "pw"));
  secrets->refuse = true;
  FakeSmtpServer smtp(rt.executor(), {takes("new")});
  EXPECT_EQ(error("accounts.update", with_servers(smtp.port(), "new")),
            "The system's password store refused: the keyring said no");
  secrets->refuse = false;
  unchanged("store refuses");
}

// The outgoing test never sends the password in the clear to a server elsewhere.
TEST_F(AccountUpdate, NoPasswordInTheClearToAnotherComputer) {
  core->opened->smtp_transport.is_local = [](const asio::ip::address&) { return false; };
  FakeSmtpServer smtp(rt.executor(), {greet({"AUTH PLAIN LOGIN"}) + Script{stall()}});
  EXPECT_EQ(error("accounts.update", with_servers(smtp.port(), "new")),
            "The outgoing server: Quillmarch won't send your password to 127.0.0.1 over an unencrypted connection. "
            "Choose SSL/TLS or STARTTLS for the outgoing server.");
  const auto received = smtp.received();
  ASSERT_EQ(received.size(), 1u);
  for (const auto& line : received[0]) EXPECT_FALSE(line.starts_with("AUTH")) << line;
  EXPECT_EQ(secrets->value(id), "pw");
}

// Should the row not be written after the new password was saved, the password goes back to
// what it was: the stored servers and the stored password always belong together.
TEST_F(AccountUpdate, ARowThatIsNotWrittenTakesTheNewPasswordBack) {
  ASSERT_TRUE(core->opened->store->write([](store::Connection& c) {
    return store::testing::run_sql(c, "CREATE TRIGGER refuse BEFORE UPDATE ON account BEGIN SELECT RAISE(ABORT, "
                                      "'refused by the test'); END");
  }));
  const auto before = stored();
  {
    FakeSmtpServer smtp(rt.executor(), {takes("new")});
    const auto message = error("accounts.update", with_servers(smtp.port(), "new"));
    EXPECT_TRUE(message.starts_with("The mail database couldn't be read: ")) << message;
    EXPECT_NE(message.find("refused by the test"), std::string::npos) << message;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(secrets->value(id), "pw");
  EXPECT_TRUE(workers->stopped.empty());

  // With no password saved before, none is left behind.
  ASSERT_TRUE(secrets->remove(id));
  FakeSmtpServer smtp(rt.executor(), {takes("new")});
  EXPECT_FALSE(call("accounts.update", with_servers(smtp.port(), "new")));
  EXPECT_EQ(secrets->value(id), std::nullopt);
}

TEST_F(AccountUpdate, AMicrosoftAccountKeepsItsServersButTakesANewName) {
  auto account = stored();
  account.configuration.auth = store::AuthMethod::microsoftOAuth;
  ASSERT_TRUE(store::insert_account(*core->opened->store, account));
  EXPECT_EQ(error("accounts.update", with_servers(1, "new")), microsoft_servers_text);
  EXPECT_EQ(stored(), account);
  EXPECT_EQ(ok("accounts.update", {{"id", id}, {"name", "Renamed"}, {"color", nullptr}})["name"], "Renamed");
  EXPECT_EQ(stored().configuration, account.configuration);
}

}  // namespace
}  // namespace qm::api
