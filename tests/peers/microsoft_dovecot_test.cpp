// The IMAP client signing in with Microsoft access tokens (XOAUTH2) against a real Dovecot whose
// oauth2 passdb asks the local sign-in authority whose token it is (dovecot.sh's oauth2 variant).
// The tokens come from an account's token source, as the sync worker's connections get them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "api/microsoft/token_source.hpp"
#include "dovecot_peer.hpp"
#include "runtime/test_support.hpp"
#include "store/db/test_support.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "sync/engine.hpp"

namespace qm::imap::peers {
namespace {

using api::microsoft::AccountTokenSource;
using api::microsoft::OAuthTokens;

// Each test runs with a client id of its own, so the counts it reads on the shared authority
// are its own even when the other peer tests use the authority at the same time.
std::string own_client_id() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("peer-") + info->name() + "-" + std::to_string(::getpid());
}

struct MicrosoftDovecot : ::testing::Test {
  Peer p = peer("oauth2");
  Rig rig;
  std::string client_id = own_client_id();
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();

  void SetUp() override { control("add-client-id", client_id); }

  std::string authority() const { return p.env.at("QM_PEER_AUTHORITY"); }

  nlohmann::json http(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto client = api::http::HttpClient::create();
    if (!client) throw std::runtime_error("no HTTP client");
    api::http::HttpRequest request{method, authority() + path, {}, body.is_null() ? "" : body.dump()};
    auto answer = rig.run((*client)->send(std::move(request)));
    if (!answer || answer->status != 200) throw std::runtime_error("the authority refused " + path);
    return nlohmann::json::parse(answer->body);
  }
  void control(const std::string& what, const nlohmann::json& value) { http("POST", "/control/" + what, value); }
  nlohmann::json stats() { return http("GET", "/control/stats?client_id=" + client_id); }

  // A token the authority vouches for, as issued to the peer's user.
  std::string issued(const std::string& name) {
    const std::string token = name + "-" + client_id;
    control("add-access-token", {{"access_token", token}, {"username", p.user()}});
    return token;
  }
  std::string issued_refresh(const std::string& name) {
    const std::string token = name + "-" + client_id;
    control("add-refresh-token", {{"refresh_token", token}, {"username", p.user()}});
    return token;
  }

  std::shared_ptr<AccountTokenSource> source(OAuthTokens tokens) {
    api::microsoft::MicrosoftOAuthConfig config;
    config.client_id = client_id;
    config.authority = authority();
    config.test_only = true;
    return std::make_shared<AccountTokenSource>(config, std::string("acct-1"), secrets, std::move(tokens));
  }

  std::shared_ptr<ImapClient> client(std::shared_ptr<MicrosoftTokenSource> tokens, core::Security security = core::Security::tls) {
    ImapClientSettings s;
    const bool tls = security == core::Security::tls;
    s.endpoint = {"127.0.0.1", p.port(tls ? "QM_PEER_PORT_IMAPS" : "QM_PEER_PORT_IMAP"), security};
    s.username = p.user();
    s.address = p.user();
    s.provider = core::ProviderKind::outlook;
    s.test_only = true;
    s.credential = {MailCredential::AccessToken{std::move(tokens)}};
    ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"));
    return ImapClient::create(rig.rt.executor(), s, env);
  }
};

core::Instant in(std::int64_t seconds) {
  auto t = core::now();
  t.seconds += seconds;
  return t;
}

TEST_F(MicrosoftDovecot, SignsInWithTheCachedTokenOverTlsAndStartTls) {
  auto tokens = source(OAuthTokens{issued("at"), "rt-unused", in(3600)});
  for (auto security : {core::Security::tls, core::Security::startTls}) {
    auto c = client(tokens, security);
    auto signed_in = rig.run(c->ensure_connected());
    ASSERT_TRUE(signed_in.has_value()) << imap_error_display(signed_in.error()) << "\n" << c->protocol_log();
    auto folders = rig.run(c->list_folders());
    ASSERT_TRUE(folders.has_value());
    EXPECT_FALSE(folders->empty());
  }
  // A fresh cached token is used as it is: the authority's token endpoint is never asked.
  EXPECT_EQ(stats()["token_requests"], 0);
  EXPECT_TRUE(secrets->keys().empty());
}

// A token the server no longer honours and a renewal the authority refuses both end in a
// sign-in refusal, the kind that makes the account's state "needs sign-in"; a temporary failure
// of the authority does not.
TEST_F(MicrosoftDovecot, RefusedTokensAskTheUserToSignInAgain) {
  const std::string revoked = issued("revoked");
  control("revoke", revoked);
  {
    auto c = client(source(OAuthTokens{revoked, "rt-unused", in(3600)}));
    auto signed_in = rig.run(c->ensure_connected());
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(),
              (ImapError{ImapError::SignInRefused{"Microsoft rejected the sign-in. Sign in again.", std::nullopt}}));
  }
  {
    // Expired, and its refresh token is unknown to the authority (invalid_grant, AADSTS70008).
    auto c = client(source(OAuthTokens{issued("expired"), "rt-revoked", in(-60)}));
    auto signed_in = rig.run(c->ensure_connected());
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error(),
              (ImapError{ImapError::SignInRefused{"Microsoft sign-in has expired. Sign in again.", std::nullopt}}));
  }
  {
    control("token-reply", {{"client_id", client_id}, {"status", 503}, {"body", R"({"error":"temporarily_unavailable"})"}});
    auto c = client(source(OAuthTokens{issued("expired2"), issued_refresh("rt"), in(-60)}));
    auto signed_in = rig.run(c->ensure_connected());
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_TRUE(signed_in.error().is<ImapError::Failed>()) << imap_error_display(signed_in.error());
  }
}

TEST_F(MicrosoftDovecot, RenewsAnExpiringTokenAndSignsInWithTheNewOne) {
  const std::string old_token = issued("old");
  const std::string refresh = issued_refresh("rt");
  auto tokens = source(OAuthTokens{old_token, refresh, in(100)});  // under the 300 s a connection needs
  control("revoke", old_token);  // the server would refuse the old one: only the renewed token works
  auto first = client(tokens);
  auto signed_in = rig.run(first->ensure_connected());
  ASSERT_TRUE(signed_in.has_value()) << imap_error_display(signed_in.error());
  EXPECT_EQ(stats()["refresh_requests"], 1);

  // The renewed set, with the old refresh token kept, is what the password store holds now.
  auto held = rig.run(tokens->current_tokens());
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->accessToken, old_token);
  EXPECT_EQ(held->refreshToken, refresh);
  EXPECT_EQ(OAuthTokens::from_json(secrets->get("acct-1").value().value_or("")), held);

  // A second connection of the account (its folder watcher) uses the renewed token as it is.
  auto second = client(tokens);
  ASSERT_TRUE(rig.run(second->ensure_connected()).has_value());
  EXPECT_EQ(stats()["refresh_requests"], 1);
}

// The account's sync worker with a Microsoft credential, as the account commands start it: a
// good token syncs the inbox; a token the server refuses makes the account "needs sign-in"
// with the server's refusal.
TEST_F(MicrosoftDovecot, TheSyncWorkerSyncsOrNeedsSignIn) {
  using sync::SyncState;
  struct Case {
    bool good;
    SyncState expected;
  };
  for (const auto& c : {Case{true, {SyncState::Kind::idle, ""}},
                        Case{false, {SyncState::Kind::needsSignIn, "Microsoft rejected the sign-in. Sign in again."}}}) {
    SCOPED_TRACE(c.good ? "good token" : "refused token");
    store::testing::TempStore temp;
    ASSERT_TRUE(temp->write([](store::Connection& conn) { return store::testing::insert_account(conn, "a"); }));
    auto sync_store = std::make_shared<store::StoreFolderSync>(temp.store());
    // Shared with the engine's announcements, which may come after the test's locals are gone.
    struct Seen {
      std::mutex mu;
      std::optional<SyncState> last;
    };
    auto seen = std::make_shared<Seen>();
    ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"));
    auto factory = std::make_shared<ImapClientFactory>(rig.rt.executor(), true, false, std::nullopt, env);
    auto core = std::make_shared<sync::SyncEngineCore>(
        sync::SyncSettings{}, sync_store, factory,
        [seen](sync::SyncEvent e) {
          if (auto* t = std::get_if<sync::SyncEvent::AccountStates>(&e.value); t && t->table.contains("a")) {
            std::lock_guard lock(seen->mu);
            seen->last = t->table.at("a");
          }
        },
        rig.rt.executor());
    sync::SyncEngine engine(core);
    store::AccountConnection account;
    account.id = "a";
    account.address = account.username = p.user();
    account.imap = {"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    account.signIn = store::AuthMethod::microsoftOAuth;
    account.provider = core::ProviderKind::outlook;
    const std::string token = issued(c.good ? "sync-good" : "sync-refused");
    if (!c.good) control("revoke", token);
    engine.start_account(account, MailCredential{MailCredential::AccessToken{source(OAuthTokens{token, "rt-unused", in(3600)})}});

    auto state = [&] {
      std::lock_guard lock(seen->mu);
      return seen->last;
    };
    auto inbox_count = [&] {
      auto n = sync_store->message_count("a/INBOX");
      return n ? *n : 0u;
    };
    // Waits on the outcome, not on time: the bound only ends a run that went wrong.
    EXPECT_TRUE(runtime::testing::eventually(
        [&] { return state() == c.expected && (!c.good || inbox_count() >= 2); }, std::chrono::seconds(120)))
        << (state() ? static_cast<int>(state()->kind) : -1) << " " << (state() ? state()->text : "");
    rig.run(engine.stop_account("a"));
  }
}

}  // namespace
}  // namespace qm::imap::peers
