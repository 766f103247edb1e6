/*
 * Runs tagged commands over a stream it owns: command() sends through send_command() and
 * send_bytes(), then loops on read_response() until the completion with its own tag arrives.
 * read_response() uses up buffered bytes before it goes to the stream, so bytes past one response
 * wait for the next call. A failed read, write or parse sets failed_, which nothing here clears,
 * and later reads and sends then end at once as closed. A tagged NO or BAD leaves the session
 * usable.
 */
#include "imap/protocol_session.hpp"

namespace qm::imap {
namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

ProtocolFailure to_protocol_failure(const StreamError& e) {
  if (e.timeout) return {ProtocolFailure::Kind::io_timeout, std::nullopt, e.text};
  return {ProtocolFailure::Kind::io_other, std::nullopt, e.text};
}

ProtocolSession::ProtocolSession(std::unique_ptr<MailStream> stream, std::uint32_t first_tag, ReaderLimits limits)
    : stream_(std::move(stream)), limits_(limits), reader_(limits), buffer_(kReadChunk), next_tag_(first_tag) {}

std::unique_ptr<MailStream> ProtocolSession::release_stream() {
  // The move below leaves stream_ null, so no read or send may follow; close() tests for null and
  // may still be called.
  begin_ = end_ = 0;
  reader_.reset();
  return std::move(stream_);
}

asio::awaitable<std::expected<Response, ProtocolFailure>> ProtocolSession::read_response() {
  using K = ProtocolFailure::Kind;
  if (failed_) co_return std::unexpected(ProtocolFailure{K::closed, std::nullopt, "connection lost"});
  for (;;) {
    if (begin_ < end_) {
      auto r = reader_.feed(std::span<const char>(buffer_.data() + begin_, end_ - begin_));
      // Only what the reader consumed is skipped. If 100 bytes are buffered and it is ready after
      // 60, the other 40 are parsed by the next call before any new read.
      begin_ += r.consumed;
      if (r.status == ResponseReader::Status::ready) co_return reader_.next();
      if (r.status == ResponseReader::Status::failed) {
        failed_ = true;
        const auto& e = *reader_.error();
        co_return std::unexpected(ProtocolFailure{e.is_io() ? K::io_other : K::unparsable, std::nullopt, e.text});
      }
    }
    // The next read overwrites the buffer from its start, so the reader itself must hold whatever
    // it needs of an unfinished response.
    begin_ = end_ = 0;
    auto n = co_await stream_->read_some(std::span<char>(buffer_.data(), buffer_.size()));
    if (!n) {
      failed_ = true;
      co_return std::unexpected(to_protocol_failure(n.error()));
    }
    // Zero bytes mean the end of the stream. An error from finish() is reported as io_other with
    // its text; without one the connection counts as closed.
    if (*n == 0) {
      failed_ = true;
      if (auto e = reader_.finish()) co_return std::unexpected(ProtocolFailure{K::io_other, std::nullopt, e->text});
      co_return std::unexpected(ProtocolFailure{K::closed, std::nullopt, "connection lost"});
    }
    end_ = *n;
  }
}

asio::awaitable<std::expected<void, ProtocolFailure>> ProtocolSession::send_bytes(std::string_view bytes) {
  if (failed_) co_return std::unexpected(ProtocolFailure{ProtocolFailure::Kind::closed, std::nullopt, "connection lost"});
  auto w = co_await stream_->write_all(bytes);
  if (!w) {
    failed_ = true;
    co_return std::unexpected(to_protocol_failure(w.error()));
  }
  co_return std::expected<void, ProtocolFailure>{};
}

asio::awaitable<std::expected<std::string, ProtocolFailure>> ProtocolSession::send_command(std::string_view command) {
  std::string tag = "a" + std::to_string(next_tag_++);
  // A named local lives in the coroutine frame, so the view given to send_bytes() stays valid
  // while the write is suspended.
  const std::string line = tag + " " + std::string(command) + "\r\n";
  if (auto sent = co_await send_bytes(line); !sent) co_return std::unexpected(sent.error());
  co_return tag;
}

void ProtocolSession::close() {
  failed_ = true;
  if (stream_) stream_->close();
}

asio::awaitable<std::expected<ProtocolSession::Completed, ProtocolFailure>> ProtocolSession::command(
    std::string_view command, OnContinuation on_continuation, OnUntagged on_untagged, Pace pace) {
  using K = ProtocolFailure::Kind;
  auto sent_tag = co_await send_command(command);
  if (!sent_tag) co_return std::unexpected(sent_tag.error());
  const std::string tag = std::move(*sent_tag);
  Completed out;
  // The answers of one command are bounded together, like a single response.
  std::size_t received = 0;
  for (;;) {
    auto r = co_await read_response();
    if (!r) co_return std::unexpected(r.error());
    if (r->type == ResponseType::continuation) {
      std::optional<std::string> answer;
      if (on_continuation) answer = on_continuation(*r);
      if (!answer) {
        // The server still waits for a line that will not be sent, so no further command can use
        // this connection.
        failed_ = true;
        co_return std::unexpected(ProtocolFailure{K::unparsable, std::nullopt, "parse: unexpected continuation request"});
      }
      *answer += "\r\n";
      if (auto sent = co_await send_bytes(*answer); !sent) co_return std::unexpected(sent.error());
      continue;
    }
    if (r->type == ResponseType::tagged) {
      if (r->tag != tag) continue;  // a stray completion of no command of ours
      if (r->status == Status::ok) {
        out.done = std::move(*r);
        co_return out;
      }
      // Every status other than ok and no is reported as bad.
      co_return std::unexpected(ProtocolFailure{r->status == Status::no ? K::no : K::bad, r->code, std::string(r->text)});
    }
    // Counted before on_untagged runs, because the callback gets a mutable response and may move
    // its storage away. With a limit of 1,000 bytes, answers of 600 and 400 pass and one more byte
    // fails.
    received += r->storage ? r->storage->raw.size() : 0;
    if (received > limits_.max_response) {
      failed_ = true;
      co_return std::unexpected(ProtocolFailure{K::io_other, std::nullopt, "incoming data too large"});
    }
    const auto verdict = on_untagged ? on_untagged(*r) : Untagged::collect;
    if (verdict == Untagged::collect) out.untagged.push_back(std::move(*r));
    if (pace) co_await pace();
  }
}

}  // namespace qm::imap
