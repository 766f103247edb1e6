/*
 * Moves bytes over either a plain or a TLS socket and races each transfer against a deadline on
 * the given clock. Reads and writes have separate limits, and without a limit the transfer is
 * simply awaited. Both paths share one closed flag: a failed or ended read sets it, as does an
 * unfinished write, and from then on writes are refused. Setting the flag does not close the
 * socket itself; close() does that.
 */
#include "imap/stream.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qm::imap {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kNoAnswerInTime = "no answer in time";
constexpr std::string_view kConnectionLost = "connection lost";
}

MailStream::MailStream(TcpSocket socket, runtime::Clock& clock, std::optional<runtime::Duration> time_limit)
    : plain_(std::move(socket)), clock_(clock), time_limit_(time_limit), read_time_limit_(time_limit) {}

MailStream::MailStream(std::unique_ptr<TlsStream> tls, runtime::Clock& clock, std::optional<runtime::Duration> time_limit)
    : tls_(std::move(tls)), clock_(clock), time_limit_(time_limit), read_time_limit_(time_limit) {}

// Needs one of the two sockets to be held. After take_tcp() neither is, which is why close()
// checks first.
TcpSocket& MailStream::tcp() { return tls_ ? tls_->next_layer() : *plain_; }
const TcpSocket& MailStream::tcp() const { return tls_ ? tls_->next_layer() : *plain_; }

asio::awaitable<StreamResult<std::size_t>> MailStream::read_some(std::span<char> buffer) {
  // Errors come back as values beside the byte count instead of being thrown.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto read = [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    if (tls_) co_return co_await tls_->async_read_some(asio::buffer(buffer.data(), buffer.size()), token);
    co_return co_await plain_->async_read_some(asio::buffer(buffer.data(), buffer.size()), token);
  };
  std::tuple<error_code, std::size_t> outcome;
  if (!read_time_limit_) {
    outcome = co_await read();
  } else {
    const auto deadline = clock_.now() + *read_time_limit_;
    // Whichever side finishes first cancels the other. Index 0 means the read ended, index 1 the
    // wait.
    auto raced = co_await (read() || runtime::sleep_until(clock_, deadline));
    if (raced.index() == 1) {
      closed_ = true;
      // A wait cancelled before its deadline is a cancelled read, as when the read itself ends
      // first with the cancellation, not a server that gave no answer.
      if (const error_code waited = std::get<1>(raced)) co_return std::unexpected(StreamError{false, waited.message()});
      co_return std::unexpected(StreamError{true, std::string(kNoAnswerInTime)});
    }
    outcome = std::get<0>(raced);
  }
  const auto [ec, n] = outcome;
  // Three endings count as the end of the stream: a plain EOF, a TLS stream cut off without its
  // closing message, and zero bytes without an error. The last counts only for a non-empty buffer,
  // as an empty one reads zero bytes anyway.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0 && !buffer.empty())) {
    closed_ = true;
    co_return std::size_t{0};
  }
  if (ec) {
    closed_ = true;
    co_return std::unexpected(StreamError{false, ec.message()});
  }
  co_return n;
}

// `bytes` is only a view, so the caller must keep the text alive until the write has finished.
asio::awaitable<StreamResult<void>> MailStream::write_all(std::string_view bytes) {
  // A write that stopped part-way (an error, the time limit, a cancellation, even one thrown
  // out of this coroutine) may have left a command half sent: nothing more may follow it.
  if (closed_) co_return std::unexpected(StreamError{false, std::string(kConnectionLost)});
  struct CloseUnlessDone {
    bool& closed;
    bool done = false;
    ~CloseUnlessDone() {
      if (!done) closed = true;
    }
  } guard{closed_};
  auto token = asio::as_tuple(asio::use_awaitable);
  while (!bytes.empty()) {
    auto write = [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      if (tls_) co_return co_await tls_->async_write_some(asio::buffer(bytes.data(), bytes.size()), token);
      co_return co_await plain_->async_write_some(asio::buffer(bytes.data(), bytes.size()), token);
    };
    std::tuple<error_code, std::size_t> outcome;
    if (!time_limit_) {
      outcome = co_await write();
    } else {
      // Set anew for each piece: with a limit of 30 seconds, ten pieces taking 20 seconds each
      // still succeed.
      const auto deadline = clock_.now() + *time_limit_;
      auto raced = co_await (write() || runtime::sleep_until(clock_, deadline));
      if (raced.index() == 1) {
        if (const error_code waited = std::get<1>(raced)) co_return std::unexpected(StreamError{false, waited.message()});
        co_return std::unexpected(StreamError{true, std::string(kNoAnswerInTime)});
      }
      outcome = std::get<0>(raced);
    }
    const auto [ec, n] = outcome;
    // Nothing is removed from `bytes`, so the same rest is tried again under a new deadline.
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return std::unexpected(StreamError{false, ec.message()});
    // Without this, a transport that takes nothing would keep the loop going forever.
    if (n == 0) co_return std::unexpected(StreamError{false, "failed to write whole buffer"});
    bytes.remove_prefix(n);
  }
  guard.done = true;
  co_return StreamResult<void>{};
}

bool MailStream::peer_closed_now() {
  if (closed_) return true;
  // Decrypted bytes waiting inside the TLS layer don't show on the socket, so they must be ruled
  // out before it is asked.
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  char probe;
  // Peeking leaves the byte for the next read. Only 0 means the peer has closed; -1, as when
  // nothing has arrived yet, leaves the flag alone.
  const auto got = ::recv(tcp().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) closed_ = true;
  return closed_;
}

void MailStream::close() {
  closed_ = true;
  if (!tls_ && !plain_) return;
  error_code ignored;
  tcp().close(ignored);
}

std::optional<TcpSocket> MailStream::take_tcp() {
  if (!plain_) return std::nullopt;
  auto s = std::move(*plain_);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  plain_.reset();
  closed_ = true;
  return s;
}

std::optional<asio::ip::address> MailStream::peer_address() const {
  error_code ec;
  auto ep = tcp().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address();
}

}  // namespace qm::imap
