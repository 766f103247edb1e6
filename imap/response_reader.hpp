#pragma once
// Reads IMAP server responses from bytes, knowing nothing of sockets.
//
// Stage one frames one whole response: lines up to CRLF, and after a line that ends in a literal
// announcement ({n}, {n+} or ~{n}) exactly n bytes of literal, then the rest of the response.
// A literal is only taken where the grammar allows one: never at the end of a status response's
// free text (OK, NO, BAD, PREAUTH, BYE, outside a response code) nor in a continuation request.
// A long SEARCH answer (one line of numbers) is handed on in pieces of about `search_piece`
// bytes, each a SEARCH response of its own, so that no line limit caps the number of hits; a
// piece never cuts a number, and a line that holds a list or literal is not cut at all.
// Framing keeps its place between calls, so bytes may arrive in any pieces (one at a time
// included) and the result is the same. The framed bytes are then parsed into a `Response` tree.
//
// Every size a server controls has a limit (ReaderLimits) and its own error: a line, one literal,
// the nesting of lists, and the whole response (512 MiB). After any error the reader is spent:
// feed() fails again at once until reset().

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "imap/response.hpp"

namespace qm::imap {

struct ReaderLimits {
  std::size_t max_line = 4 * 1024 * 1024;            // one line without its literals (long SEARCH answers)
  std::size_t max_literal = 512u * 1024 * 1024;      // one literal
  unsigned max_depth = 100;                          // nested lists (deep BODYSTRUCTUREs stay readable)
  std::size_t max_response = 512u * 1024 * 1024;     // one response, literals included; also what one
                                                     // command's answers may add up to (ProtocolSession)
  std::size_t search_piece = 64 * 1024;              // SEARCH numbers handed on per piece
};

enum class ReadErrc {
  line_too_long,
  literal_too_big,
  too_deep,
  response_too_large,  // "incoming data too large"
  truncated,           // the stream ended inside a response: "bytes remaining in stream"
  syntax,              // bytes that are no IMAP response
};

struct ReadError {
  ReadErrc code;
  std::string text;
  // The two failures that are input/output failures rather than unreadable answers.
  bool is_io() const { return code == ReadErrc::response_too_large || code == ReadErrc::truncated; }
  bool operator==(const ReadError&) const = default;
};

class ResponseReader {
 public:
  explicit ResponseReader(ReaderLimits limits = {});

  enum class Status { need_more, ready, failed };
  struct FeedResult {
    std::size_t consumed = 0;  // bytes of `bytes` taken; the rest belongs to later responses
    Status status = Status::need_more;
  };

  // Takes bytes up to the end of one response. On ready, next() yields it; on failed, error()
  // says why. Bytes are copied; the span is not kept after return.
  FeedResult feed(std::span<const char> bytes);
  // The response framed by the last feed() that returned ready (once).
  Response next();
  const std::optional<ReadError>& error() const { return error_; }
  // The stream ended: an error when part of a response was buffered.
  std::optional<ReadError> finish();
  // Whether part of a response is buffered (or a SEARCH line was begun and not ended).
  bool mid_response() const { return !buf_.empty() || search_stream_; }
  void reset();

 private:
  FeedResult fail(ReadErrc code, std::string text, std::size_t consumed);
  bool may_stream_search() const;
  void end_response_state();

  ReaderLimits limits_;
  std::string buf_;
  std::size_t line_start_ = 0;
  std::size_t literal_left_ = 0;
  bool have_literal_ = false;
  bool search_stream_ = false;  // a SEARCH line is being handed on: buf_ holds its rest, without "* SEARCH "
  bool search_no_cut_ = false;  // the SEARCH line holds a list or literal: read it whole
  std::optional<Response> ready_;
  std::optional<ReadError> error_;
};

// Parses one complete framed response (ending in CRLF, literals inline).
std::expected<Response, ReadError> parse_response(std::string raw, const ReaderLimits& limits = {});

}  // namespace qm::imap
