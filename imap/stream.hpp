#pragma once
// The byte stream of one IMAP connection: TCP, optionally wrapped in TLS, with an inactivity
// limit on every read and write.
//
// A read or write that waits longer than the time limit fails with the time-out kind and the
// text "no answer in time"; every completed read or write starts the next wait afresh. A read
// that fails, times out or reaches the end of the stream sets `closed`, which is never cleared;
// so does a write that does not finish (failed, timed out or cancelled), and a write on a
// closed stream fails with "connection lost" without sending anything.
// Used by one task at a time (the holder of the session lock, or a watcher owning it).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace qm::imap {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

struct StreamError {
  bool timeout = false;  // the inactivity limit, text "no answer in time"
  std::string text;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

class MailStream {
 public:
  MailStream(TcpSocket socket, runtime::Clock& clock, std::optional<runtime::Duration> time_limit);
  MailStream(std::unique_ptr<TlsStream> tls, runtime::Clock& clock, std::optional<runtime::Duration> time_limit);
  MailStream(const MailStream&) = delete;
  MailStream& operator=(const MailStream&) = delete;

  // Bytes read (0 at the end of the stream), or the failure.
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer);
  // Writes all of `bytes`, in as many pieces as the transport takes.
  asio::awaitable<StreamResult<void>> write_all(std::string_view bytes);

  bool closed() const { return closed_; }
  // Closes the socket: pending reads and writes end with a failure; sets `closed`.
  void close();
  bool is_tls() const { return tls_ != nullptr; }
  // Sets the limit of reads and writes alike.
  void set_time_limit(std::optional<runtime::Duration> limit) { read_time_limit_ = time_limit_ = limit; }
  // Lifts (or sets) the limit of reads only; writes keep theirs, so that a peer that stops
  // reading still ends a write (a watcher waits for the server without limit, never for its
  // own writes).
  void set_read_time_limit(std::optional<runtime::Duration> limit) { read_time_limit_ = limit; }
  std::optional<runtime::Duration> time_limit() const { return time_limit_; }
  // Whether the peer has already closed its side with nothing left unread (checked without
  // waiting); sets `closed` when so.
  bool peer_closed_now();
  // The TCP connection back out of a plain stream (for STARTTLS); nothing for a TLS stream.
  std::optional<TcpSocket> take_tcp();
  // The address actually connected to.
  std::optional<asio::ip::address> peer_address() const;

 private:
  TcpSocket& tcp();
  const TcpSocket& tcp() const;

  std::optional<TcpSocket> plain_;
  std::unique_ptr<TlsStream> tls_;
  runtime::Clock& clock_;
  std::optional<runtime::Duration> time_limit_;       // writes
  std::optional<runtime::Duration> read_time_limit_;  // reads
  bool closed_ = false;
};

}  // namespace qm::imap
