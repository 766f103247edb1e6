/*
 * Runs the client side of an SMTP session as coroutines: it opens the TCP connection, secures it
 * at once or later, sends commands and reads the replies. A command goes out through
 * write_with_limit, then read_reply feeds received bytes to the reply reader until one whole reply
 * is there; bytes after it stay in buffer_ for the next call. The socket lives in plain_ until
 * start_tls moves it into tls_, and reads and writes pick whichever is in use. A write that
 * doesn't finish sets write_stopped_, which refuses later writes and makes quit close without a
 * farewell. Network failures and timeouts come back as values.
 */
#include "smtp/connection.hpp"

#include <cstring>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "core/unicode.hpp"

namespace qm::smtp {

using namespace asio::experimental::awaitable_operators;

namespace {

// The most one read takes, not a limit on a reply: a longer one is gathered over several reads,
// within the reader's limits.
constexpr std::size_t kReadChunk = 16 * 1024;
// Applied separately to sending QUIT and to the TLS shutdown, so quitting a secured connection can
// take about twice this.
constexpr auto kQuitLimit = std::chrono::seconds(2);

// Runs `op` (an awaitable of T) against the deadline: the op's result, or nothing when the
// deadline came first (the op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op, runtime::Clock& clock, Deadline deadline) {
  if (!deadline) co_return co_await std::move(op);
  // The || operator waits for the first side that succeeds, and an exception doesn't count as
  // success. Callers therefore pass operations that return their error code as a value; one that
  // threw would leave the timer to win and look like a timeout. Both sides have ended before this
  // resumes, so a cancelled operation no longer uses its buffer.
  auto raced = co_await (std::move(op) || runtime::sleep_until(clock, *deadline));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

// Joins a reply into one line: code 250 with the lines "a" and "b" gives "250 a b". A reply
// without lines gives the code and a trailing space.
std::string reply_text(const SmtpReply& reply) {
  std::string out = std::to_string(reply.code);
  out += ' ';
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    if (i) out += ' ';
    out += reply.lines[i];
  }
  return out;
}

// ---- the reply reader ----

SmtpReplyReader::Fed SmtpReplyReader::feed(std::string_view bytes) {
  // Counts the bytes used up, which the caller drops from its buffer. For "250-a\r\n250 b\r\nXY"
  // the result is ready with 14 consumed, and "XY" is left for the next reply.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* lf = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
    const std::size_t piece = end - pos;
    // Bounds are checked before copying, so a server can never make us hold more than them.
    if (line_.size() + piece > limits_.max_line) return {pos, Status::line_too_long};
    // Counts the finished lines, the unfinished one, the new piece and its line feed. On either
    // limit the piece is neither copied nor counted as consumed.
    if (reply_bytes_ + line_.size() + piece + (lf ? 1 : 0) > limits_.max_reply) return {pos, Status::reply_too_long};
    line_.append(bytes.data() + pos, piece);
    pos = end;
    // The unfinished line stays in line_, so a reply cut anywhere by the network is carried on by
    // the next call.
    if (!lf) break;
    ++pos;  // the line feed
    // Has to come before finish_line, which empties line_. The carriage return is still in the
    // line here, so it counts too.
    reply_bytes_ += line_.size() + 1;
    if (finish_line()) return {pos, Status::ready};
  }
  return {pos, Status::need_more};
}

// Stores one line's text and returns true if it ends the reply. "250-SIZE 100" adds "SIZE 100" and
// continues; "250 OK" adds "OK", sets the code to 250 and ends it.
bool SmtpReplyReader::finish_line() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  const std::string text = core::to_valid_utf8(line_);
  line_.clear();
  // Characters, not bytes: a server's non-ASCII text keeps whole characters.
  const std::size_t four = core::byte_len_of_chars(text, 4);
  // A line of four characters or fewer, such as a bare "250", still adds an empty entry, so the
  // entries match the lines received.
  reply_.lines.push_back(four < text.size() ? text.substr(four) : std::string());
  // The length is tested first, so the index of the fourth character is known to exist.
  const bool continues = core::char_count(text) >= 4 && text[core::byte_len_of_chars(text, 3)] == '-';
  if (continues) return false;
  // The code is read from the last line only; "+25" parses as an unsigned number would.
  std::string_view digits(text.data(), std::min(text.size(), core::byte_len_of_chars(text, 3)));
  // Stays 0 when the code can't be read: a final line "hello" gives the digits "hel" and so code
  // 0, which matches no real expected code.
  reply_.code = 0;
  if (core::char_count(text) >= 3) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint16_t code = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      // At most three digits come here, so the value can't pass 999 and fits in 16 bits. "354"
      // goes 3, 35, 354.
      code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
    }
    if (ok) reply_.code = code;
  }
  return true;
}

// Must be called after each ready reply, before more bytes are fed; otherwise the next reply's
// lines would be added to this one and its bytes counted against the same limit.
SmtpReply SmtpReplyReader::take() {
  SmtpReply out = std::move(reply_);
  reply_ = {};
  reply_bytes_ = 0;
  line_.clear();
  return out;
}

// Limits this large never apply in practice, and half the maximum leaves room for the sums in
// feed. A new reader is used for each call, so after nullopt the caller passes the whole buffer
// again, not just the new bytes.
std::optional<ParsedReply> parse_smtp_reply(std::string_view buffered) {
  SmtpReplyReader reader(ReplyLimits{std::numeric_limits<std::size_t>::max() / 2,
                                     std::numeric_limits<std::size_t>::max() / 2});
  const auto fed = reader.feed(buffered);
  if (fed.status != SmtpReplyReader::Status::ready) return std::nullopt;
  return ParsedReply{reader.take(), fed.consumed};
}

// "[::1]" becomes "::1", the form the resolver takes. A lone "[" is left as it is, and "[]"
// becomes empty.
std::string strip_address_brackets(std::string_view host) {
  const std::string_view t = core::trim(host);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

Deadline deadline_after(const runtime::Clock& clock, runtime::Duration limit) {
  const auto now = clock.now();
  // Compared by subtraction because adding first could overflow. A limit too long to represent
  // means no deadline at all.
  if (limit > runtime::Instant::max() - now) return std::nullopt;
  return now + limit;
}

// ---- the connection ----

SmtpConnection::SmtpConnection(TcpSocket socket, std::string host, SmtpTransport transport)
    : plain_(std::move(socket)), host_(std::move(host)), transport_(std::move(transport)), reader_(transport_.limits) {}

SmtpConnection::~SmtpConnection() = default;

bool SmtpConnection::peer_is_loopback() const {
  error_code ec;
  const auto ep = tcp().remote_endpoint(ec);
  // A peer whose address can't be read, for instance because the socket is no longer connected,
  // doesn't count as loopback.
  if (ec) return false;
  return transport_.is_local ? transport_.is_local(ep.address()) : is_loopback(ep.address());
}

// The deadline is one point in time shared by the name lookup, the connection attempts and the TLS
// handshake, so a slow lookup leaves less for the rest.
asio::awaitable<std::expected<std::unique_ptr<SmtpConnection>, SmtpError>> SmtpConnection::connect(
    asio::any_io_executor ex, std::string_view host, std::uint16_t port, bool implicit_tls, Deadline deadline,
    SmtpTransport transport) {
  std::string name = strip_address_brackets(host);
  auto& clock = *transport.clock;
  // Kept in a named variable because the coroutine reads its captures through the lambda object,
  // which has to outlive it.
  auto open = [&]() -> asio::awaitable<std::expected<TcpSocket, std::string>> {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(name, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(rec.message());
    if (results.empty()) co_return std::unexpected(std::string("host not found"));
    TcpSocket socket(ex);
    // Tries the resolved addresses in turn until one accepts, so an error here means that none
    // did.
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(cec.message());
    co_return std::move(socket);
  };
  auto opened = co_await before(open(), clock, deadline);
  if (!opened) co_return std::unexpected(SmtpError::text("connect timed out"));
  if (!*opened) co_return std::unexpected(SmtpError::text(std::move(opened->error())));
  // A refused no_delay only makes small commands slower, so its error doesn't fail the connection.
  error_code ignored;
  (*opened)->set_option(asio::ip::tcp::no_delay(true), ignored);

  // The name is moved only now, since open() used it by reference.
  std::unique_ptr<SmtpConnection> conn(new SmtpConnection(std::move(**opened), std::move(name), std::move(transport)));
  if (implicit_tls) {
    auto secured = co_await conn->start_tls(deadline, "tls handshake response timeout");
    if (!secured) co_return std::unexpected(std::move(secured.error()));
  }
  co_return conn;
}

asio::awaitable<std::expected<void, SmtpError>> SmtpConnection::start_tls(Deadline deadline,
                                                                          std::string_view timeout_text) {
  // Also refuses a second try after a failed handshake, because tls_ is set by then and the plain
  // socket is gone.
  if (tls_) co_return std::unexpected(SmtpError::text("tls: already secure"));
  const std::expected<runtime::TlsContext, std::string> settings =
      transport_.tls ? std::expected<runtime::TlsContext, std::string>(*transport_.tls) : runtime::tls_client_settings();
  if (!settings) co_return std::unexpected(SmtpError::text("tls setup: " + settings.error()));
  // The last check before the socket is moved: up to here a failure leaves the plain connection as
  // it was.
  if (!runtime::is_tls_server_name(host_)) co_return std::unexpected(SmtpError::text("dns: not a host name"));
  auto tls = std::make_unique<TlsStream>(std::move(*plain_), **settings);
  plain_.reset();
  if (auto prepared = runtime::prepare_tls_client(tls->native_handle(), host_); !prepared) {
    // The stream now owns the socket, so it is kept even on failure; otherwise the connection
    // would be left with neither stream.
    tls_ = std::move(tls);
    co_return std::unexpected(SmtpError::text("tls setup: " + prepared.error()));
  }
  auto shaken = co_await before(
      tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)), *transport_.clock,
      deadline);
  // Taken before the pointer is moved. The stream itself stays where it is, so the handle remains
  // valid for the failure text below.
  auto* ssl = tls->native_handle();
  tls_ = std::move(tls);
  if (!shaken) co_return std::unexpected(SmtpError::text(std::string(timeout_text)));
  if (const auto [ec] = *shaken; ec)
    co_return std::unexpected(SmtpError::text("tls handshake: " + runtime::tls_failure_text(ec, ssl)));
  co_return std::expected<void, SmtpError>{};
}

asio::awaitable<std::expected<SmtpReply, SmtpError>> SmtpConnection::read_reply(Deadline deadline,
                                                                                std::string_view timeout_text,
                                                                                std::optional<std::uint16_t> expected) {
  std::string scratch(kReadChunk, '\0');
  for (;;) {
    // Bytes left from an earlier read are used first. If two replies came together, the second
    // call returns the second one without touching the network.
    if (!buffer_.empty()) {
      const auto fed = reader_.feed(buffer_);
      buffer_.erase(0, fed.consumed);
      using S = SmtpReplyReader::Status;
      if (fed.status == S::line_too_long) co_return std::unexpected(SmtpError::text(std::string(kReplyLineTooLong)));
      if (fed.status == S::reply_too_long) co_return std::unexpected(SmtpError::text(std::string(kReplyTooLong)));
      if (fed.status == S::ready) {
        auto reply = reader_.take();
        // The whole reply goes into the error, so the caller can still see the server's code and
        // text. Without an expected code, even a 5xx reply is returned as a success.
        if (expected && reply.code != *expected) co_return std::unexpected(SmtpError{SmtpError::Reply{std::move(reply)}});
        co_return reply;
      }
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    auto buf = asio::buffer(scratch.data(), scratch.size());
    // The same deadline holds for every round, so a server sending one byte at a time can't extend
    // it.
    auto got = tls_ ? co_await before(tls_->async_read_some(buf, token), *transport_.clock, deadline)
                    : co_await before(plain_->async_read_some(buf, token), *transport_.clock, deadline);
    if (!got) co_return std::unexpected(SmtpError::text(std::string(timeout_text)));
    const auto [ec, n] = *got;
    // A TLS peer that drops the connection without close_notify is reported like an ordinary
    // close.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0))
      co_return std::unexpected(SmtpError::text(std::string(kServerClosed)));
    if (ec) co_return std::unexpected(SmtpError::text(ec.message()));
    buffer_.append(scratch.data(), n);
  }
}

asio::awaitable<std::expected<void, SmtpError>> SmtpConnection::write_with_limit(std::string_view bytes,
                                                                                runtime::Duration limit,
                                                                                std::string_view timeout_text) {
  if (write_stopped_) co_return std::unexpected(SmtpError::text(std::string(kWriteStopped)));
  // Marked stopped unless the write finishes, also when a cancellation ends this coroutine.
  struct StoppedUnlessDone {
    // Refers to the connection's own flag. The destructor sets it on every way out except the one
    // that sets done, because after a timeout or error nobody knows how much the server received.
    bool& stopped;
    bool done = false;
    ~StoppedUnlessDone() {
      if (!done) stopped = true;
    }
  } guard{write_stopped_};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto buf = asio::buffer(bytes.data(), bytes.size());
  const auto deadline = deadline_after(*transport_.clock, limit);
  // async_write goes on after partial writes and interruptions; it stops only on an error.
  auto wrote = tls_ ? co_await before(asio::async_write(*tls_, buf, token), *transport_.clock, deadline)
                    : co_await before(asio::async_write(*plain_, buf, token), *transport_.clock, deadline);
  if (!wrote) co_return std::unexpected(SmtpError::text(std::string(timeout_text)));
  const auto [ec, n] = *wrote;
  if (ec) co_return std::unexpected(SmtpError::text(ec.message()));
  if (n != bytes.size()) co_return std::unexpected(SmtpError::text("write zero"));
  guard.done = true;
  co_return std::expected<void, SmtpError>{};
}

asio::awaitable<std::expected<SmtpReply, SmtpError>> SmtpConnection::send_command(
    std::string_view command, runtime::Duration limit, std::string_view timeout_text,
    std::optional<std::uint16_t> expected) {
  // The command and its line end go out in one write, from a string that lives in this coroutine
  // until the write is over.
  std::string line;
  line.reserve(command.size() + 2);
  line.append(command);
  line.append("\r\n");
  auto wrote = co_await write_with_limit(line, limit, timeout_text);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  // The limit starts anew for the reply, so with 30 seconds the whole exchange may take up to 60.
  co_return co_await read_reply(deadline_after(*transport_.clock, limit), timeout_text, expected);
}

// Takes ownership, so the connection is gone when this ends; null is accepted and does nothing.
asio::awaitable<void> quit(std::unique_ptr<SmtpConnection> connection) {
  if (!connection) co_return;
  auto& c = *connection;
  error_code ignored;
  // After a write that stopped part-way, QUIT (or a TLS close_notify) would land in the middle
  // of a command or of the message: the connection is closed without either.
  if (c.write_stopped_) {
    c.tcp().close(ignored);
    co_return;
  }
  (void)co_await c.write_with_limit("QUIT\r\n", kQuitLimit, "quit timeout");
  auto& clock = *c.transport_.clock;
  auto token = asio::as_tuple(asio::use_awaitable);
  // Checked again because sending QUIT may itself have stopped part-way, and then no close_notify
  // may follow.
  if (c.tls_ && !c.write_stopped_) {
    // close_notify, then whatever the peer still says until it closes or the 2 seconds pass.
    (void)co_await before(c.tls_->async_shutdown(token), clock, deadline_after(clock, kQuitLimit));
  }
  // Errors are ignored from here on, since the connection is being given up either way. The
  // server's answer to QUIT is not parsed.
  c.tcp().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  c.tcp().close(ignored);
}

}  // namespace qm::smtp
