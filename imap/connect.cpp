// Connecting and signing in: TCP, TLS at once or after STARTTLS, the greeting, LOGIN or
// AUTHENTICATE XOAUTH2, the capabilities, and NOOP as proof that the connection works.
#include <openssl/evp.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/connection_hints.hpp"
#include "core/net_error_text.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "imap/client.hpp"

namespace qm::imap {

using namespace asio::experimental::awaitable_operators;

// What open_and_greet hands to sign_in. It owns the session until imap_connect moves it into the
// finished connection, so an early return on any failure destroys the session with it.
struct ImapClient::Greeted {
  std::unique_ptr<ProtocolSession> wire;
  bool login_disabled = false;  // announced in a greeting that no TLS upgrade came after
};

namespace {

// Base64 on one line, without breaks. The buffer holds 4 characters for each started group of 3
// bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL after the text. It lands on the string's own
  // terminator, so the buffer needs no extra byte. The returned count leaves that NUL out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Accepts whole groups of four with padding only in the last two places. Empty text passes too,
// which matters in sign_in: a server's bare continuation counts as a challenge.
bool is_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '=') {
      // For "a===" the first '=' is at i = 1, and 1 + 2 < 4 rejects it. For "ab==" it is at i = 2,
      // and 2 + 2 < 4 is false, so it stands.
      if (++pad > 2 || i + 2 < s.size()) return false;
      continue;
    }
    // Once padding has begun, nothing but more padding may follow: "ab=c" fails here at the 'c'.
    if (pad || !(std::isalnum(c) || c == '+' || c == '/')) return false;
  }
  return true;
}

// Turns "[::1]" into "::1", since the resolver and the certificate name check take an IPv6 address
// without its URL brackets.
std::string strip_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

std::string xoauth2_initial_response(std::string_view username, std::string_view token) {
  // The control characters are separate literals on purpose: written as "\x01auth", the hex escape
  // would swallow the 'a' as a further digit.
  std::string raw = "user=" + std::string(username) + "\x01" + "auth=Bearer " + std::string(token) + "\x01\x01";
  return base64(raw);
}

// Every connection failure is worded here: the technical text (glibc, Asio, OpenSSL or our
// own) is normalised once, then explained for the endpoint and provider.
ImapError ImapClient::connection_failure(std::string_view technical) const {
  const auto& ep = settings_.endpoint;
  return {ImapError::Failed{
      core::explain_connection_error(core::normalize_network_error(technical), ep.host, ep.port, settings_.provider, false),
      std::nullopt}};
}

// Takes over the connected socket and runs the handshake on it. Both direct TLS and STARTTLS come
// through here, so they share the same name check, time limit and error wording. On failure the
// socket is closed along with the stream that owns it.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, ImapError>> ImapClient::imap_tls_connect(TcpSocket tcp) {
  const std::expected<runtime::TlsContext, std::string> settings =
      env_.tls ? std::expected<runtime::TlsContext, std::string>(*env_.tls) : runtime::tls_client_settings();
  if (!settings) co_return std::unexpected(connection_failure("tls setup: " + settings.error()));
  const std::string name = strip_brackets(settings_.endpoint.host);
  // Tested before the handshake begins, because the same name is then given to prepare_tls_client
  // for the server's identity.
  if (!runtime::is_tls_server_name(name)) co_return std::unexpected(connection_failure("dns: not a host name"));
  auto tls = std::make_unique<TlsStream>(std::move(tcp), **settings);
  if (auto prepared = runtime::prepare_tls_client(tls->native_handle(), name); !prepared)
    co_return std::unexpected(connection_failure("tls setup: " + prepared.error()));
  auto& clock = *env_.clock;
  // The first to finish wins and the other is cancelled: index 0 is the handshake, 1 the timer.
  // With as_tuple a failed handshake arrives as a value, not an exception, so it ends the race at
  // once instead of waiting for the timer. The limit starts afresh here, apart from the time spent
  // connecting.
  auto raced = co_await (tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                         runtime::sleep_until(clock, clock.now() + time_limit_));
  if (raced.index() == 1) co_return std::unexpected(connection_failure("tls handshake response timeout"));
  const auto [ec] = std::get<0>(raced);
  if (ec) co_return std::unexpected(connection_failure("tls handshake: " + runtime::tls_failure_text(ec, tls->native_handle())));
  co_return tls;
}

asio::awaitable<std::expected<ImapClient::Greeted, ImapError>> ImapClient::open_and_greet() {
  auto& clock = *env_.clock;
  const auto& ep = settings_.endpoint;
  // Resolving and connecting together have one time limit.
  const auto deadline = clock.now() + time_limit_;
  // Captures by reference, which holds because the closure and the captured names live in this
  // coroutine's frame until the race below is over.
  auto resolve_and_connect = [&]() -> asio::awaitable<std::expected<TcpSocket, std::string>> {
    asio::ip::tcp::resolver resolver(executor_);
    auto [rec, results] = co_await resolver.async_resolve(strip_brackets(ep.host), std::to_string(ep.port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(rec.message());
    if (results.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
    TcpSocket socket(executor_);
    // Tries the resolved addresses in turn until one accepts. They all draw on the one deadline,
    // so a slow first address leaves less time for the next.
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(cec.message());
    co_return std::move(socket);
  };
  auto raced = co_await (resolve_and_connect() || runtime::sleep_until(clock, deadline));
  if (raced.index() == 1) co_return std::unexpected(connection_failure("connect timed out"));
  auto tcp = std::move(std::get<0>(raced));
  if (!tcp) co_return std::unexpected(connection_failure(tcp.error()));
  error_code ignored;
  // Sends short commands without waiting to fill a packet. It only affects speed, so a failure to
  // set it does not stop the connection.
  tcp->set_option(asio::ip::tcp::no_delay(true), ignored);

  std::unique_ptr<MailStream> stream;
  // STARTTLS takes the plain branch at first, as its greeting and the upgrade command travel in
  // the clear.
  if (ep.security == core::Security::tls) {
    auto tls = co_await imap_tls_connect(std::move(*tcp));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    stream = std::make_unique<MailStream>(std::move(*tls), clock, time_limit_);
  } else {
    stream = std::make_unique<MailStream>(std::move(*tcp), clock, time_limit_);
  }
  Greeted out;
  out.wire = std::make_unique<ProtocolSession>(std::move(stream), 1, env_.limits);

  // Read once per TCP connection. After a STARTTLS upgrade the server sends no second greeting, so
  // the new session goes straight on to signing in.
  auto greeting = co_await out.wire->read_response();
  if (!greeting) {
    using K = ProtocolFailure::Kind;
    const auto& f = greeting.error();
    if (f.kind == K::io_timeout) co_return std::unexpected(connection_failure("greeting timeout"));
    if (f.kind == K::unparsable) co_return std::unexpected(connection_failure("tls: the server's greeting isn't IMAP in the clear"));
    if (f.kind == K::closed) co_return std::unexpected(connection_failure("the server closed the connection"));
    co_return std::unexpected(connection_failure(f.text));
  }
  // A server may refuse a client by greeting it with BYE, which parses as a normal response and so
  // has to be caught separately.
  if (greeting->type == ResponseType::untagged && greeting->status == Status::bye)
    co_return std::unexpected(connection_failure("the server closed the connection"));
  for (const auto& name : capability_names(*greeting))
    if (core::iequals_ascii(name, "LOGINDISABLED")) out.login_disabled = true;

  if (ep.security == core::Security::startTls) {
    log_->note("STARTTLS");
    auto r = co_await out.wire->command("STARTTLS");
    if (!r) {
      using K = ProtocolFailure::Kind;
      const auto& f = r.error();
      if (f.kind == K::no || f.kind == K::bad) co_return std::unexpected(connection_failure("tls: STARTTLS not accepted"));
      if (f.kind == K::io_timeout) co_return std::unexpected(connection_failure("starttls timeout"));
      co_return std::unexpected(connection_failure(f.describe()));
    }
    // Whatever came in the clear after the go-ahead is dropped with the old session: nothing
    // read before the handshake may pass for something said inside TLS.
    const auto next_tag = out.wire->next_tag_number();
    auto plain = out.wire->release_stream();
    auto tcp_again = plain->take_tcp();
    // The same TCP connection goes on under TLS; nothing is resolved or connected again.
    auto tls = co_await imap_tls_connect(std::move(*tcp_again));
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    out.wire = std::make_unique<ProtocolSession>(std::make_unique<MailStream>(std::move(*tls), clock, time_limit_),
                                                 next_tag, env_.limits);
    out.login_disabled = false;  // capabilities from before TLS no longer hold
  }
  co_return out;
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::sign_in(ProtocolSession& wire, bool login_disabled) {
  const auto& ep = settings_.endpoint;
  // A secret never crosses the network unencrypted; a server on this computer may be plain.
  const auto peer = wire.stream().peer_address();
  // An unknown peer address counts as not this computer, so a plain connection is then treated as
  // exposed. The environment's own test, when set, replaces the loopback check.
  const bool here = peer && (env_.is_this_computer ? env_.is_this_computer(*peer) : is_loopback(*peer));
  const bool exposed = !wire.stream().is_tls() && !here;
  auto refuse_plain = [&] {
    return ImapError{ImapError::SignInRefused{
        "Quillmarch won't send your password to " + ep.host +
            " over an unencrypted connection. Choose SSL/TLS or STARTTLS in the server settings.",
        std::nullopt}};
  };
  std::expected<ProtocolSession::Completed, ProtocolFailure> outcome;
  if (auto* password = std::get_if<MailCredential::Password>(&settings_.credential.value)) {
    if (exposed) co_return std::unexpected(refuse_plain());
    if (login_disabled)
      co_return std::unexpected(ImapError{ImapError::SignInRefused{
          ep.host + " doesn't accept a password over this connection. Choose SSL/TLS or STARTTLS in the server settings.",
          std::nullopt}});
    // Quoting escapes what would end the string early: the password pa"ss is sent as "pa\"ss".
    auto user = quoted_exact(settings_.username);
    auto pass = quoted_exact(password->text);
    if (!user || !pass)
      co_return std::unexpected(sign_in_failure_text(settings_.provider, {SignInFailure::ConnectionLost{}}));
    // The log gets the command name alone, without user name or password.
    log_->note("LOGIN");
    // Named, not temporaries: g++ 12 mishandles temporaries with destructors inside co_await.
    const std::string login = "LOGIN " + *user + " " + *pass;
    outcome = co_await wire.command(login);
  } else {
    // The token is fetched before the check for an exposed connection, so an error from the source
    // is reported first. The check still comes before anything is sent. LOGINDISABLED is not
    // looked at here, as it concerns the LOGIN command.
    auto& source = std::get<MailCredential::AccessToken>(settings_.credential.value).source;
    auto token = co_await source->access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (exposed) co_return std::unexpected(refuse_plain());
    const std::string initial = xoauth2_initial_response(settings_.username, *token);
    log_->note("AUTHENTICATE");
    const std::string with_initial = "AUTHENTICATE XOAUTH2 " + initial;
    // On a refused token the server sends its error details as a continuation and waits. The empty
    // line lets it finish with its tagged NO.
    ProtocolSession::OnContinuation empty_line = [](const Response&) { return std::optional<std::string>(""); };
    outcome = co_await wire.command(with_initial, empty_line);
    // BAD suggests the server doesn't take the initial response on the command line, so the
    // exchange is repeated with the response sent after the prompt. NO is a verdict on the token
    // itself and is not retried.
    if (!outcome && outcome.error().kind == ProtocolFailure::Kind::bad) {
      log_->note("AUTHENTICATE");
      bool first = true;
      ProtocolSession::OnContinuation answer = [&](const Response& challenge) -> std::optional<std::string> {
        if (!is_base64(challenge.text)) return std::nullopt;
        // The first challenge gets the credentials; a later one carries error details and gets an
        // empty line, as above.
        if (std::exchange(first, false)) return initial;
        return std::string();
      };
      outcome = co_await wire.command("AUTHENTICATE XOAUTH2", answer);
    }
  }
  if (outcome) co_return std::expected<void, ImapError>{};
  using K = ProtocolFailure::Kind;
  const auto& f = outcome.error();
  if (f.kind == K::io_timeout) {
    note_timeout();
    co_return std::unexpected(sign_in_failure_text(settings_.provider, {SignInFailure::TimedOut{}}));
  }
  // The server did answer, so its own text is passed on. Failures other than these and the timeout
  // are reported as a lost connection.
  if (f.kind == K::no || f.kind == K::bad)
    co_return std::unexpected(
        sign_in_failure_text(settings_.provider, {SignInFailure::Rejected{server_reply_text(f.code, f.text)}}));
  co_return std::unexpected(sign_in_failure_text(settings_.provider, {SignInFailure::ConnectionLost{}}));
}

asio::awaitable<std::expected<ImapConnection, ImapError>> ImapClient::imap_connect() {
  // Both checks come before any network traffic, so a refused host or address is never contacted.
  if (auto ok = core::check_test_server(settings_.test_only, settings_.allow_emulator_host, settings_.endpoint.host); !ok)
    co_return std::unexpected(ImapError{ImapError::Other{ok.error(), std::nullopt}});
  if (auto ok = core::check_test_account(settings_.test_only, settings_.address); !ok)
    co_return std::unexpected(ImapError{ImapError::Other{ok.error(), std::nullopt}});
  // Only a failure after a successful sign-in leads to the second attempt. Errors from connecting
  // or signing in return at once, so a rejected password isn't tried again on a new connection.
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto greeted = co_await open_and_greet();
    if (!greeted) co_return std::unexpected(std::move(greeted.error()));
    auto& wire = *greeted->wire;
    if (auto signed_in = co_await sign_in(wire, greeted->login_disabled); !signed_in)
      co_return std::unexpected(std::move(signed_in.error()));

    // A failure of CAPABILITY or NOOP means the server took the sign-in and then stopped
    // answering: start over once.
    auto broke = [&](const std::expected<ProtocolSession::Completed, ProtocolFailure>& r) {
      // A successful reply isn't enough: the server may have answered OK and hung up right after.
      if (r) return wire.stream().peer_closed_now();
      // NO or BAD is still an answer, so the connection works and the set-up goes on without what
      // the command would have given.
      if (r.error().kind == ProtocolFailure::Kind::no || r.error().kind == ProtocolFailure::Kind::bad) return false;
      if (r.error().kind == ProtocolFailure::Kind::io_timeout) note_timeout();
      return true;
    };
    ImapConnection connection;
    log_->note("CAPABILITY");
    auto caps = co_await wire.command("CAPABILITY");
    if (!broke(caps)) {
      // Only names from untagged CAPABILITY data are kept. After a NO or BAD the list stays empty
      // and the connection is still used.
      if (caps)
        for (const auto& r : caps->untagged)
          for (auto& n : capability_names(r))
            if (r.is_data("CAPABILITY")) connection.capability_names.push_back(std::move(n));
      connection.capabilities = capabilities_from_names(connection.capability_names);
      // Folder names in UTF-8 where the server offers it (RFC 6855); a refusal leaves modified
      // UTF-7. Offered only with ENABLE, which RFC 6855 makes part of UTF8=ACCEPT.
      bool enable_broke = false;
      const bool offers_utf8 = std::any_of(connection.capability_names.begin(), connection.capability_names.end(),
                                           [](const std::string& n) { return core::iequals_ascii(n, "UTF8=ACCEPT"); });
      if (offers_utf8) {
        log_->note("ENABLE");
        auto enabled = co_await wire.command("ENABLE UTF8=ACCEPT");
        enable_broke = broke(enabled);
        // The tagged OK alone doesn't switch the names to UTF-8; the server must list UTF8=ACCEPT
        // in its ENABLED data.
        if (enabled)
          for (const auto& r : enabled->untagged)
            if (r.is_data("ENABLED"))
              for (const auto& v : r.args)
                if (v.is_atom("UTF8=ACCEPT")) connection.utf8_names = true;
      }
      // Skips NOOP on a dead connection. The note is written only when another attempt will
      // follow.
      if (enable_broke) {
        if (attempt == 0) log_->note("signing in again");
        continue;
      }
      log_->note("NOOP");
      auto noop = co_await wire.command("NOOP");
      if (!broke(noop)) {
        // Moved only after the last use of broke, which reads the session through wire.
        connection.session = std::move(greeted->wire);
        co_return connection;
      }
    }
    if (attempt == 0) log_->note("signing in again");
  }
  // Reached when both attempts signed in and then lost the server.
  co_return std::unexpected(sign_in_failure_text(settings_.provider, {SignInFailure::StoppedAnswering{}}));
}

}  // namespace qm::imap
