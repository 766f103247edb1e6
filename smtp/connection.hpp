#pragma once
// The transport of the SMTP client: one TCP connection to the outgoing server, TLS from the
// first byte or after STARTTLS, the reader of SMTP replies, the writer of commands, and the
// closing sequence. It knows nothing about mail; the send dialogue drives it step by step and
// chooses the time limit and time-out text of every step.
//
// Every step fails with an `SmtpError`, never by throwing. After any failure the connection is
// unusable; the caller drops it (which closes the socket without QUIT). A connection belongs to
// one task at a time and is never shared, and its steps run on one strand (each races an I/O
// against a timer, which must not run on two threads at once).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ssl/stream.hpp>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/tls.hpp"

namespace qm::smtp {

// One complete server reply. `lines` hold each line without its first four characters (the
// code and the separator) and without the line ending; `code` is 0 when the last line does not
// begin with three decimal digits (a code that never matches an expected one).
struct SmtpReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
  friend bool operator==(const SmtpReply&, const SmtpReply&) = default;
};

// "550 5.1.1 No such user here": the code, a blank and the lines joined with blanks.
std::string reply_text(const SmtpReply& reply);

struct SmtpError {
  // A complete reply whose code was not the expected one.
  struct Reply {
    SmtpReply reply;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  // Anything else: a time-out text chosen by the caller, "The server closed the connection.",
  // a TLS text, a reply over the size limits, or the system's text of a socket error.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  std::variant<Reply, Text> value;

  static SmtpError text(std::string t) { return {Text{std::move(t)}}; }
  const SmtpReply* reply() const {
    const auto* r = std::get_if<Reply>(&value);
    return r ? &r->reply : nullptr;
  }
  friend bool operator==(const SmtpError&, const SmtpError&) = default;
};

// The size bounds of a reply. A server that streams without a line feed, or sends an endless
// multi-line reply, is cut off here instead of filling memory (the standard allows 512 octets
// per line; real servers stay far below these bounds).
struct ReplyLimits {
  std::size_t max_line = 8 * 1024;    // bytes of one line, without its line feed
  std::size_t max_reply = 64 * 1024;  // bytes of one whole reply
};
inline constexpr std::string_view kReplyLineTooLong = "The server sent a reply line too long to read.";
inline constexpr std::string_view kReplyTooLong = "The server sent a reply too long to read.";
inline constexpr std::string_view kServerClosed = "The server closed the connection.";
inline constexpr std::string_view kWriteStopped = "The connection was left in the middle of a command.";

// A resumable reader of one reply at a time: bytes may arrive split anywhere. feed() consumes
// bytes up to and including the line feed that ends a reply (then the status is ready and
// take() gives the reply) or all of them (need_more). After line_too_long or reply_too_long the
// reader is spent and must not be fed again.
class SmtpReplyReader {
 public:
  enum class Status { need_more, ready, line_too_long, reply_too_long };
  struct Fed {
    std::size_t consumed = 0;
    Status status = Status::need_more;
  };

  explicit SmtpReplyReader(ReplyLimits limits = {}) : limits_(limits) {}
  Fed feed(std::string_view bytes);
  // The finished reply; the reader starts over for the next one.
  SmtpReply take();
  // Whether part of a reply has been read.
  bool mid_reply() const { return reply_bytes_ > 0 || !line_.empty(); }

 private:
  // Returns whether the line ends the reply.
  bool finish_line();

  ReplyLimits limits_;
  std::string line_;  // the line being read, without its line feed
  std::size_t reply_bytes_ = 0;
  SmtpReply reply_;
};

// The first complete reply in `buffered` and the bytes it used, or nothing while incomplete.
// Lines may end in CR LF or in LF alone; invalid UTF-8 becomes U+FFFD. A pure function; bytes
// beyond the reply's last line feed are left alone.
struct ParsedReply {
  SmtpReply reply;
  std::size_t consumed = 0;
};
std::optional<ParsedReply> parse_smtp_reply(std::string_view buffered);

// The configured host as used for connecting and as TLS server name: white space trimmed, and
// an address literal in square brackets unwrapped ("[192.0.2.1]" gives "192.0.2.1").
std::string strip_address_brackets(std::string_view host);

// What a connection needs from its surroundings; tests give a clock they drive and a TLS
// context that trusts their own certificate authority.
struct SmtpTransport {
  runtime::Clock* clock = &runtime::system_clock();
  std::optional<runtime::TlsContext> tls;  // the process's shared TLS settings when absent
  ReplyLimits limits;
  // Whether a connected address is on this computer (loopback when absent). Tests, which may
  // only reach this computer, use it to play a server elsewhere.
  std::function<bool(const asio::ip::address&)> is_local;
};

// A point in time by which a step must be done; absent means no limit (the limit was too large
// to add to the clock's time).
using Deadline = std::optional<runtime::Instant>;
Deadline deadline_after(const runtime::Clock& clock, runtime::Duration limit);

class SmtpConnection {
 public:
  using TcpSocket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<TcpSocket>;

  // Opens a TCP connection to the host (each resolved address in turn) and, for implicit TLS,
  // performs the handshake, all before `deadline`. Texts: "connect timed out", "tls handshake
  // response timeout", the system's texts and those of start_tls.
  static asio::awaitable<std::expected<std::unique_ptr<SmtpConnection>, SmtpError>> connect(
      asio::any_io_executor ex, std::string_view host, std::uint16_t port, bool implicit_tls, Deadline deadline,
      SmtpTransport transport);

  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;
  ~SmtpConnection();

  // Upgrades a plain connection to TLS with certificate and host-name checks. The read buffer
  // is kept as it is (the dialogue refuses to upgrade when it holds anything).
  asio::awaitable<std::expected<void, SmtpError>> start_tls(Deadline deadline, std::string_view timeout_text);
  // One complete reply (a buffered one first). A reply whose code differs from `expected` is
  // the Reply error; every read of one reply shares the deadline.
  asio::awaitable<std::expected<SmtpReply, SmtpError>> read_reply(Deadline deadline, std::string_view timeout_text,
                                                                  std::optional<std::uint16_t> expected = {});
  // Writes `command` and CR LF within `limit`, then reads the reply within `limit` counted
  // afresh from the end of the write.
  asio::awaitable<std::expected<SmtpReply, SmtpError>> send_command(std::string_view command, runtime::Duration limit,
                                                                    std::string_view timeout_text,
                                                                    std::optional<std::uint16_t> expected = {});
  // Writes all of `bytes` within `limit` (on TLS: every record has reached the socket). A write
  // that does not finish (failed, timed out or cancelled) may leave a command or the message half
  // sent: every later write fails with kWriteStopped without sending anything, and quit closes
  // without QUIT.
  asio::awaitable<std::expected<void, SmtpError>> write_with_limit(std::string_view bytes, runtime::Duration limit,
                                                                   std::string_view timeout_text);

  bool is_tls() const { return tls_ != nullptr; }
  // Bytes received and not yet used by a reply.
  bool has_buffered_bytes() const { return !buffer_.empty() || reader_.mid_reply(); }
  // Whether the address actually connected to is on this computer.
  bool peer_is_loopback() const;
  const runtime::Clock& clock() const { return *transport_.clock; }

 private:
  SmtpConnection(TcpSocket socket, std::string host, SmtpTransport transport);
  friend asio::awaitable<void> quit(std::unique_ptr<SmtpConnection> connection);

  TcpSocket& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  const TcpSocket& tcp() const { return tls_ ? tls_->next_layer() : *plain_; }

  std::optional<TcpSocket> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::string host_;
  SmtpTransport transport_;
  std::string buffer_;
  SmtpReplyReader reader_;
  bool write_stopped_ = false;
};

// Sends QUIT and closes, each within its own fixed 2 seconds; the reply is never read and no
// failure is reported.
asio::awaitable<void> quit(std::unique_ptr<SmtpConnection> connection);

}  // namespace qm::smtp
