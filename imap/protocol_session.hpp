#pragma once
// The IMAP command runner over one MailStream: writes tagged commands, reads responses with the
// bounded reader, and reports the outcome of each command as its tagged completion or a
// ProtocolFailure. One command at a time; tags are "a1", "a2", ... assigned at send time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/errors.hpp"
#include "imap/response_reader.hpp"
#include "imap/stream.hpp"

namespace qm::imap {

class ProtocolSession {
 public:
  explicit ProtocolSession(std::unique_ptr<MailStream> stream, std::uint32_t first_tag = 1,
                           ReaderLimits limits = {});

  struct Completed {
    std::vector<Response> untagged;
    Response done;  // the tagged OK
  };
  // Answers a continuation request: the line to send (without CR LF), or nothing to give up
  // (the command then fails as unparsable with `why`).
  using OnContinuation = std::function<std::optional<std::string>(const Response&)>;
  // Sees each untagged answer of a command: collect it into `untagged`, or take it (the callee
  // keeps what it needs; the answer is dropped).
  enum class Untagged { collect, taken };
  using OnUntagged = std::function<Untagged(Response&)>;
  // Awaited after each untagged answer, before the next is read: lets a callee that hands work
  // elsewhere hold the reading back (the server then waits) without blocking a thread.
  using Pace = std::function<asio::awaitable<void>()>;

  // Sends "<tag> <command>" and reads up to its tagged completion. NO and BAD come back as
  // failures carrying the answer's code and text. The untagged answers in between, collected or
  // taken, may add up to the response limit; beyond it the command fails with "incoming data
  // too large" (what a callee keeps of an answer is never more than the answer, so this bounds
  // it too, and an endless stream of answers ends).
  // `command` must not hold CR or LF (callers check arguments first).
  asio::awaitable<std::expected<Completed, ProtocolFailure>> command(std::string_view command,
                                                                     OnContinuation on_continuation = {},
                                                                     OnUntagged on_untagged = {}, Pace pace = {});
  // Reads one response.
  asio::awaitable<std::expected<Response, ProtocolFailure>> read_response();

  // The pieces of an exchange that command() does not fit (APPEND's literal, IDLE): sends
  // "<tag> <command>" and answers the tag; sends bytes as they are (a literal, "DONE\r\n").
  asio::awaitable<std::expected<std::string, ProtocolFailure>> send_command(std::string_view command);
  asio::awaitable<std::expected<void, ProtocolFailure>> send_bytes(std::string_view bytes);
  // Closes the transport at once: waits on it end, nothing more is sent.
  void close();

  MailStream& stream() { return *stream_; }
  // Takes the stream out, dropping whatever was read ahead of it (nothing read before a
  // transport change may be trusted after it).
  std::unique_ptr<MailStream> release_stream();
  std::uint32_t next_tag_number() const { return next_tag_; }

 private:

  std::unique_ptr<MailStream> stream_;
  ReaderLimits limits_;
  ResponseReader reader_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t next_tag_;
  bool failed_ = false;
};

ProtocolFailure to_protocol_failure(const StreamError& e);

}  // namespace qm::imap
