// The send dialogue (RFC 5321): steps, time limits and the kind of every failure.
#include "smtp/dialogue.hpp"

#include <charconv>
#include <cstring>

#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "smtp/encoding.hpp"
#include "smtp/failure_text.hpp"
#include "smtp/header_text.hpp"

namespace qm::smtp {

namespace {

using Failure = core::SendFailure;
using Kind = core::SendFailureKind;
using Outcome = std::expected<void, Failure>;

// Wording for the steps from sign-in on. It reaches the user behind `kDropped`, or is replaced by
// `kUncertain` once the message has been sent.
constexpr std::string_view kAnswerTimeout = "The server didn't answer in time.";
constexpr std::string_view kDataTimeout = "The server stopped taking the message.";
constexpr std::string_view kDropped = "The connection to the outgoing server dropped: ";
constexpr std::string_view kUncertain =
    "The connection dropped before the server confirmed the message. Check Sent before you send it again.";

// Splits at blanks only, and runs of blanks give no empty words: " SIZE  10" gives "SIZE" and
// "10". The results are views into `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Only 400 to 499 is worth another try: 451 gives tryAgainLater, 550 gives refused. An unexpected
// success code or the 0 of an unreadable reply also counts as refused.
Kind kind_for_code(std::uint16_t code) { return code >= 400 && code <= 499 ? Kind::tryAgainLater : Kind::refused; }

// A refusal by the server: the sentence ends with the reply, which the record also keeps.
Failure refusal(const std::string& sentence_start, const SmtpReply& reply) {
  auto f = Failure::make(sentence_start + reply_text(reply), kind_for_code(reply.code));
  f.serverReply = reply_text(reply);
  return f;
}

bool has_non_ascii(std::string_view s) {
  // The bytes are read as unsigned because plain char may be signed, and then no byte would
  // compare as 0x80 or more.
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

std::string text_of(const SmtpError& e) {
  if (const auto* r = e.reply()) return reply_text(*r);
  return std::get<SmtpError::Text>(e.value).text;
}

// The password or access token that signs in; a token source is asked once, before connecting.
struct Secret {
  // Chooses the sign-in: true sends `value` as a bearer token with XOAUTH2, false sends it as a
  // password with PLAIN or LOGIN.
  bool token = false;
  std::string value;
};

// A password is returned at once; a token may need a wait on its source. The source's errors are
// sorted by whether a retry can help: SignInRefused and Other become refused, while Failed, a
// missing source and whatever remains become tryAgainLater.
asio::awaitable<std::expected<Secret, Failure>> take_secret(const SmtpSenderRecord& s) {
  if (const auto* p = std::get_if<imap::MailCredential::Password>(&s.credential.value)) co_return Secret{false, p->text};
  const auto& source = std::get<imap::MailCredential::AccessToken>(s.credential.value).source;
  if (!source)
    co_return std::unexpected(Failure::make("Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.",
                                            Kind::tryAgainLater));
  auto token = co_await source->access_token();
  if (token) co_return Secret{true, std::move(*token)};
  const auto& e = token.error();
  auto keep = [&](const std::string& message, const std::optional<std::string>& help, Kind kind) {
    auto f = Failure::make(message, kind);
    f.help = help;
    return f;
  };
  if (const auto* v = std::get_if<imap::ImapError::SignInRefused>(&e.value))
    co_return std::unexpected(keep(v->message, v->help_link, Kind::refused));
  if (const auto* v = std::get_if<imap::ImapError::Failed>(&e.value))
    co_return std::unexpected(keep(v->message, v->help_link, Kind::tryAgainLater));
  if (const auto* v = std::get_if<imap::ImapError::Other>(&e.value))
    co_return std::unexpected(keep(v->message, std::nullopt, Kind::refused));
  co_return std::unexpected(
      Failure::make("Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.", Kind::tryAgainLater));
}

struct Opened {
  std::unique_ptr<SmtpConnection> connection;
  // What the latest EHLO announced, one entry per line, without the reply's first line.
  std::vector<std::string> extensions;
};

// Connect, greeting, EHLO and the STARTTLS upgrade. Failures are the connection's own texts
// (worded by the caller as an unreachable server); the connection is then dropped.
asio::awaitable<std::expected<Opened, SmtpError>> open_session(const SmtpSenderRecord& s) {
  auto ex = co_await asio::this_coro::executor;
  const auto& t = s.timeouts;
  auto& clock = *s.transport.clock;
  // One deadline spans the connect, an implicit TLS handshake and the greeting. With a limit of 30
  // seconds, a connect that takes 25 leaves 5 for the greeting.
  const auto deadline = deadline_after(clock, t.connect);
  auto connected = co_await SmtpConnection::connect(ex, s.server.host, s.server.port,
                                                    s.server.security == core::Security::tls, deadline, s.transport);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  Opened out{std::move(*connected), {}};
  // Stays valid when `out` is moved, since the connection itself lives on the heap. An early
  // return destroys `out` and with it closes the socket.
  auto& c = *out.connection;
  if (auto greeting = co_await c.read_reply(deadline, "greeting timeout", 220); !greeting)
    co_return std::unexpected(std::move(greeting.error()));

  // Runs once in the clear and again after STARTTLS. The coroutine reaches its captures through
  // this lambda object, so the lambda must stay alive until the await is over.
  auto ehlo = [&]() -> asio::awaitable<std::expected<void, SmtpError>> {
    auto reply = co_await c.send_command("EHLO [127.0.0.1]", t.hello, "ehlo timeout", 250);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The first line is the server's greeting, not an extension: "mail.test", "SIZE 10", "AUTH
    // PLAIN" leaves the last two. Assigning replaces the earlier list, and the test for an empty
    // reply keeps the iterator in range.
    out.extensions.assign(reply->lines.begin() + (reply->lines.empty() ? 0 : 1), reply->lines.end());
    co_return std::expected<void, SmtpError>{};
  };
  if (auto r = co_await ehlo(); !r) co_return std::unexpected(std::move(r.error()));

  if (s.server.security == core::Security::startTls) {
    // Without the offer the session fails; it never goes on in plain text when STARTTLS was
    // chosen.
    if (!has_extension(out.extensions, "STARTTLS")) co_return std::unexpected(SmtpError::text(std::string(kNoStartTls)));
    auto go = co_await c.send_command("STARTTLS", t.hello, "starttls timeout", 220);
    if (!go) {
      // A server that answers with a refusal gets one fixed text, while a time-out or a dropped
      // connection keeps its own.
      if (go.error().reply()) co_return std::unexpected(SmtpError::text(std::string(kStartTlsRefused)));
      co_return std::unexpected(std::move(go.error()));
    }
    // Bytes that came in the clear after the go-ahead would pass for something said inside
    // TLS (command injection): refuse instead of reading them later.
    if (c.has_buffered_bytes()) co_return std::unexpected(SmtpError::text(std::string(kMoreAfterGoAhead)));
    if (auto up = co_await c.start_tls(deadline_after(clock, t.hello), "starttls timeout"); !up)
      co_return std::unexpected(std::move(up.error()));
    // The first list arrived unprotected and may differ from what the server offers under TLS, so
    // it is asked for again and replaced.
    if (auto r = co_await ehlo(); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return out;
}

// Signs in when the server offers any mechanism. Failures drop the connection without QUIT.
asio::awaitable<Outcome> sign_in(const SmtpSenderRecord& s, SmtpConnection& c, const Secret& secret,
                                 const std::set<std::string>& mechanisms) {
  // No mechanism offered means no sign-in is needed, which counts as success; the secret is then
  // not sent.
  if (mechanisms.empty()) co_return Outcome{};
  // A password or token never crosses the network in the clear; a server on this computer may
  // be plain (test servers, local relays).
  if (!c.is_tls() && !c.peer_is_loopback())
    co_return std::unexpected(Failure::make(unencrypted_sign_in_text(s.server.host), Kind::refused));
  const auto limit = s.timeouts.command;
  // A reply goes to the wording for failed sign-ins. Without one the server never judged the
  // credentials, so the failure is a dropped connection to be tried again.
  auto refused = [&](const SmtpError& e) -> Failure {
    if (const auto* r = e.reply()) return smtp_failure_text(s.username, reply_text(*r));
    return Failure::make(std::string(kDropped) + text_of(e), Kind::tryAgainLater);
  };

  if (secret.token) {
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // "\x01auth" would swallow the "a".
    const std::string initial = "user=" + s.username + "\x01" + "auth=Bearer " + secret.value + "\x01\x01";
    const std::string command = "AUTH XOAUTH2 " + base64(initial);
    // No expected code is given, since 235 (signed in) and 334 (error details follow) both need
    // handling here.
    auto first = co_await c.send_command(command, limit, kAnswerTimeout);
    if (!first) co_return std::unexpected(refused(first.error()));
    if (first->code == 235) co_return Outcome{};
    if (first->code != 334) co_return std::unexpected(smtp_failure_text(s.username, reply_text(*first)));
    // The 334 carries the server's error details; the empty line asks for the final answer.
    auto second = co_await c.send_command("", limit, kAnswerTimeout);
    // After a 334 the sign-in has failed whatever comes next; only the wording is open. A code of
    // 400 or more supplies it, otherwise the text of the 334 is used.
    if (!second || second->code <= 399) co_return std::unexpected(smtp_failure_text(s.username, reply_text(*first)));
    co_return std::unexpected(smtp_failure_text(s.username, reply_text(*second)));
  }
  if (mechanisms.contains("PLAIN")) {
    std::string raw;
    raw.reserve(s.username.size() + secret.value.size() + 2);
    // The layout is an empty authorization identity, NUL, user name, NUL, password. The NULs are
    // pushed as characters because appending the literal "\0" would add nothing.
    raw.push_back('\0');
    raw += s.username;
    raw.push_back('\0');
    raw += secret.value;
    const std::string command = "AUTH PLAIN " + base64(raw);
    if (auto r = co_await c.send_command(command, limit, kAnswerTimeout, 235); !r)
      co_return std::unexpected(refused(r.error()));
    co_return Outcome{};
  }
  // Taken whenever PLAIN is not in the set. The server prompts with 334 for the user name and
  // again for the password, each sent in base64 on its own line, and 235 ends it.
  if (auto r = co_await c.send_command("AUTH LOGIN", limit, kAnswerTimeout, 334); !r)
    co_return std::unexpected(refused(r.error()));
  const std::string user = base64(s.username);
  if (auto r = co_await c.send_command(user, limit, kAnswerTimeout, 334); !r)
    co_return std::unexpected(refused(r.error()));
  const std::string pass = base64(secret.value);
  if (auto r = co_await c.send_command(pass, limit, kAnswerTimeout, 235); !r)
    co_return std::unexpected(refused(r.error()));
  co_return Outcome{};
}

// The envelope, the message and the goodbye on a signed-in connection.
asio::awaitable<Outcome> transfer(const SmtpSenderRecord& s, SmtpConnection& c, std::string_view message,
                                  const std::string& data, std::string_view from,
                                  const std::vector<std::string>& recipients, const std::vector<std::string>& ext,
                                  const store::HandOver& hand_over) {
  const auto limit = s.timeouts.command;
  // Turns true once the whole message is written. `failed` captures it by reference and so sees
  // its value at the moment of the failure.
  bool data_sent = false;
  auto failed = [&](const SmtpError& e) -> Failure {
    // A reply is tested first because it settles the matter even after the message was sent: 554
    // at the end is a refusal, whereas silence at that point is outcomeUnknown.
    if (const auto* r = e.reply()) return refusal("The outgoing server refused the message: ", *r);
    if (data_sent) return Failure::make(std::string(kUncertain), Kind::outcomeUnknown);
    return Failure::make(std::string(kDropped) + text_of(e), Kind::tryAgainLater);
  };

  std::string params;
  if (has_non_ascii(message) && has_extension(ext, "8BITMIME")) params += " BODY=8BITMIME";
  bool utf8 = has_non_ascii(from);
  for (const auto& r : recipients) utf8 = utf8 || has_non_ascii(r);
  if (utf8 && has_extension(ext, "SMTPUTF8")) params += " SMTPUTF8";
  const std::string mail = "MAIL FROM:<" + std::string(from) + ">" + params;
  if (auto r = co_await c.send_command(mail, limit, kAnswerTimeout, 250); !r) co_return std::unexpected(failed(r.error()));

  for (const auto& recipient : recipients) {
    const std::string rcpt = "RCPT TO:<" + recipient + ">";
    // Both 250 and 251 accept a recipient, so no single expected code is passed and the code is
    // checked below.
    auto r = co_await c.send_command(rcpt, limit, kAnswerTimeout);
    if (!r) co_return std::unexpected(failed(r.error()));
    if (r->code == 250 || r->code == 251) continue;
    // Never to only some of the recipients: the transaction is abandoned.
    (void)co_await c.send_command("RSET", limit, kAnswerTimeout);
    // Reports the reply to RCPT, kept in `r`; the outcome of RSET is ignored because it can't
    // change this one.
    co_return std::unexpected(refusal("The outgoing server refused " + recipient + ": ", *r));
  }

  // Runs once every recipient is accepted and before DATA, the last point at which none of the
  // message has gone out. It may be empty.
  if (hand_over) co_await hand_over();
  if (auto r = co_await c.send_command("DATA", limit, kAnswerTimeout, 354); !r) co_return std::unexpected(failed(r.error()));
  // A failure here still counts as tryAgainLater: the line with the single dot that completes the
  // message is the last thing in `data`.
  if (auto w = co_await c.write_with_limit(data, s.timeouts.data, kDataTimeout); !w)
    co_return std::unexpected(failed(w.error()));
  data_sent = true;
  // The wait for the confirmation has its own limit, counted from the end of the write, so a slow
  // upload does not use it up.
  auto confirmed = co_await c.read_reply(deadline_after(*s.transport.clock, s.timeouts.confirm), kAnswerTimeout, 250);
  if (!confirmed) co_return std::unexpected(failed(confirmed.error()));
  co_return Outcome{};
}

asio::awaitable<std::expected<Secret, Failure>> before_connecting(const SmtpSenderRecord& s) {
  // Comes before the secret is taken, so a host that test mode rules out causes no token request
  // and no connection.
  if (auto ok = core::check_test_server(s.test_mode.active, s.test_mode.emulator_host, s.server.host); !ok)
    co_return std::unexpected(Failure::make(ok.error(), Kind::refused));
  co_return co_await take_secret(s);
}

}  // namespace

std::string unencrypted_sign_in_text(std::string_view host) {
  return "Quillmarch won't send your password to " + std::string(host) +
         " over an unencrypted connection. Choose SSL/TLS or STARTTLS for the outgoing server.";
}

// Gives every line a CR LF ending, doubles a dot at the start of a line and adds the closing dot
// line. "a\n.b" becomes "a\r\n..b\r\n.\r\n"; an empty message becomes ".\r\n" alone.
std::string prepare_data(std::string_view message) {
  std::string out;
  // Room for one added byte in 64 and for the 5 bytes of a final "\r\n.\r\n"; a message that needs
  // more just makes the string grow.
  out.reserve(message.size() + message.size() / 64 + 5);
  // Line by line: each line is copied whole; only its first byte and its end are looked at.
  std::size_t pos = 0;
  while (pos < message.size()) {
    // The receiver strips one leading dot from a line, and a lone dot would end the message early.
    if (message[pos] == '.') out.push_back('.');
    const void* lf = std::memchr(message.data() + pos, '\n', message.size() - pos);
    if (!lf) {
      out.append(message.substr(pos));
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - message.data());
    out.append(message.substr(pos, end - pos));
    // A CR that is already there is not doubled. The test for 0 covers a message that begins with
    // a line feed and has no byte before it.
    if (end == 0 || message[end - 1] != '\r') out.push_back('\r');
    out.push_back('\n');
    pos = end + 1;
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended first.
  if (!message.empty() && message.back() != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

// Returns the first address that can't be used, the sender before the recipients. An empty sender
// gives an engaged optional holding "", so test for presence, not for text.
std::optional<std::string> unusable_address(std::string_view envelope_from, const std::vector<std::string>& recipients) {
  auto usable = [](std::string_view a) {
    const auto at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size() || a.size() > kLongestAddress) return false;
    // Blanks, control characters and angle brackets could end the address or the command line
    // early. Bytes from 0x80 up pass, as an address may need SMTPUTF8.
    for (unsigned char c : a)
      if (c < 0x21 || c == '<' || c == '>' || c == 0x7f) return false;
    return true;
  };
  if (!usable(envelope_from)) return std::string(envelope_from);
  for (const auto& r : recipients)
    if (!usable(r)) return r;
  return std::nullopt;
}

// Collects the names from all AUTH lines in upper case, including the "AUTH=" form: "AUTH plain
// LOGIN" and "AUTH=LOGIN" give LOGIN and PLAIN. Both prefixes are 5 characters long, hence the
// substr below.
std::set<std::string> auth_mechanisms(const std::vector<std::string>& extensions) {
  std::set<std::string> out;
  for (const auto& line : extensions) {
    std::string upper(line);
    for (auto& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper.starts_with("AUTH ") && !upper.starts_with("AUTH=")) continue;
    for (const auto w : words(std::string_view(upper).substr(5))) out.emplace(w);
  }
  return out;
}

// Absent means no known limit. "SIZE" without a number, "SIZE 0", trailing characters and a number
// too large for 64 bits are passed over, and the search goes on.
std::optional<std::uint64_t> size_limit(const std::vector<std::string>& extensions) {
  for (const auto& line : extensions) {
    const auto w = words(line);
    if (w.size() != 2 || !core::iequals_ascii(w[0], "SIZE")) continue;
    std::string_view digits = w[1];
    // from_chars does not accept a plus sign.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (n > 0) return n;
  }
  return std::nullopt;
}

// Compares the whole first word without regard to case, so parameters after the keyword don't
// matter and a longer keyword does not match.
bool has_extension(const std::vector<std::string>& extensions, std::string_view keyword) {
  for (const auto& line : extensions) {
    const auto w = words(line);
    if (!w.empty() && core::iequals_ascii(w[0], keyword)) return true;
  }
  return false;
}

namespace {

// Takes its arguments by value so that the coroutine's frame owns them across every wait; the
// steps below work on references and views into them.
asio::awaitable<Outcome> send_steps(SmtpSenderRecord s, std::string message, std::string envelope_from,
                                    std::vector<std::string> recipients, store::HandOver hand_over) {
  if (auto bad = unusable_address(envelope_from, recipients))
    co_return std::unexpected(Failure::make("\u201c" + *bad + "\u201d isn't an address mail can be sent to.", Kind::refused));
  // Taken before the connection opens, so a slow token renewal does not use up the server's
  // patience or the connect limit.
  auto secret = co_await before_connecting(s);
  if (!secret) co_return std::unexpected(std::move(secret.error()));

  auto opened = co_await open_session(s);
  if (!opened) co_return std::unexpected(smtp_connect_failure_text(s.server, s.provider, opened.error()));
  auto connection = std::move(opened->connection);
  const auto& ext = opened->extensions;

  const std::string data = prepare_data(message);
  // Compares the prepared size, not the original: "a\n.b" has 4 bytes but sends 11, too many for a
  // limit of 10. It is checked before sign-in, so an oversized message costs no credentials.
  if (const auto limit = size_limit(ext); limit && data.size() > *limit) {
    co_await quit(std::move(connection));
    co_return std::unexpected(Failure::make(smtp_size_limit_text(data.size(), *limit), Kind::refused));
  }
  if (auto signed_in = co_await sign_in(s, *connection, *secret, auth_mechanisms(ext)); !signed_in)
    co_return std::unexpected(std::move(signed_in.error()));
  auto outcome = co_await transfer(s, *connection, message, data, envelope_from, recipients, ext, hand_over);
  // Follows success and failure alike and can't alter `outcome`. If a write stopped part-way, quit
  // closes without sending anything.
  co_await quit(std::move(connection));
  co_return outcome;
}

// The same path as a send up to sign-in, then the goodbye; no envelope or message is sent.
asio::awaitable<Outcome> check_steps(SmtpSenderRecord s) {
  auto secret = co_await before_connecting(s);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  auto opened = co_await open_session(s);
  if (!opened) co_return std::unexpected(smtp_connect_failure_text(s.server, s.provider, opened.error()));
  auto connection = std::move(opened->connection);
  // A server that offers no sign-in passes as it stands, password or not: a relay that
  // trusts the computer's address sends without one, and a send reports its own failures.
  const auto mechanisms = auth_mechanisms(opened->extensions);
  if (auto signed_in = co_await sign_in(s, *connection, *secret, mechanisms); !signed_in)
    co_return std::unexpected(std::move(signed_in.error()));
  co_await quit(std::move(connection));
  co_return Outcome{};
}

}  // namespace

// Every wait of a run is raced against its time limit (a read or write and a timer side by side);
// the two sides and their cancellation must never run on two threads at once, so a run keeps to
// a strand of its own whatever executor the caller is on.
asio::awaitable<std::expected<void, core::SendFailure>> smtp_send(SmtpSenderRecord sender, std::string message,
                                                                  std::string envelope_from,
                                                                  std::vector<std::string> recipients,
                                                                  store::HandOver hand_over) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The steps run on the strand, while use_awaitable resumes this coroutine on the caller's
  // executor. The arguments are moved into the steps, which own them from then on.
  co_return co_await asio::co_spawn(
      strand,
      send_steps(std::move(sender), std::move(message), std::move(envelope_from), std::move(recipients),
                 std::move(hand_over)),
      asio::use_awaitable);
}

asio::awaitable<std::expected<void, core::SendFailure>> test_outgoing_server(SmtpSenderRecord sender) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, check_steps(std::move(sender)), asio::use_awaitable);
}

}  // namespace qm::smtp
