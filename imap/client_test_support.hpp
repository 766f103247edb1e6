#pragma once
// Shared set-up of the client tests against the scripted server (header-only; tests only).

#include "imap/client.hpp"
#include "imap/fake_imap_server.hpp"
#include "imap/test_certs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace qm::imap::testing {

// Time runs 30 times faster for the client: its 30-second limit passes in 1 s.
struct ClientRig {
  runtime::ScaledClock clock{30};  // outlives the runtime's threads, which may still cancel its timers
  runtime::Runtime rt{2};
  runtime::Clock* chosen_clock = nullptr;  // the clients' clock instead of `clock`, when set
  ReaderLimits limits;                     // what the clients' readers take

  // The server's TLS settings; `for_other_name`: a certificate that does not name this host.
  std::shared_ptr<asio::ssl::context> server_tls(bool for_other_name = false) {
    const auto& c = test_certs();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(for_other_name ? c.other_cert : c.cert);
    ctx->use_private_key_file(for_other_name ? c.other_key : c.key, asio::ssl::context::pem);
    return ctx;
  }
  runtime::TlsContext trusting_test_ca() { return *runtime::make_tls_client_context(test_certs().ca); }

  std::shared_ptr<ImapClient> client(std::uint16_t port, core::Security security = core::Security::none,
                                     MailCredential credential = {MailCredential::Password{"pa\"ss"}},
                                     core::ProviderKind provider = core::ProviderKind::custom, std::string host = "127.0.0.1",
                                     bool trust_test_ca = true) {
    ImapClientSettings s;
    s.endpoint = {std::move(host), port, security};
    s.username = "user";
    s.address = "user@quillmarch.test";
    s.credential = std::move(credential);
    s.provider = provider;
    ImapClientEnvironment env;
    env.clock = chosen_clock ? chosen_clock : &clock;
    env.limits = limits;
    if (trust_test_ca && security != core::Security::none) env.tls = trusting_test_ca();
    return ImapClient::create(rt.executor(), std::move(s), env);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return runtime::block_on(rt.executor(), std::move(aw));
  }
};

// The labels of the protocol log, without their times.
inline std::vector<std::string> log_labels(const ImapClient& c) {
  std::vector<std::string> out;
  for (const auto& e : c.shared_log()->entries()) out.push_back(e.text ? e.label + " " + *e.text : e.label);
  return out;
}

// The opening of a good session: greeting, LOGIN, CAPABILITY, NOOP (tags a1 to a3).
inline Script signed_in(std::vector<std::string> capabilities = {"IMAP4rev1", "IDLE", "MOVE"}) {
  std::string caps = "* CAPABILITY";
  for (const auto& c : capabilities) caps += " " + c;
  return {send("* OK ready"), expect("a1 LOGIN \"user\" \"pa\\\"ss\""), send("a1 OK logged in"),
          expect("a2 CAPABILITY"), send(caps), send("a2 OK"), expect("a3 NOOP"), send("a3 OK")};
}

inline Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace qm::imap::testing
