#pragma once
// One line over a connected Unix socket, with a deadline on the given clock: reading up to the
// first newline (bytes after it are dropped) within a size limit, and writing all of a line.
// Both ends of the assistant wire use these.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace qm::mcp {

using UnixSocket = asio::local::stream_protocol::socket;

// The bytes before the first newline, read in pieces of 64 KiB. None when the peer closes
// before a newline, reading fails, the line grows beyond `max_line` bytes, or `deadline`
// passes first.
asio::awaitable<std::optional<std::string>> read_line(UnixSocket& socket, runtime::Clock& clock,
                                                      runtime::Instant deadline, std::size_t max_line);

// Writes all of `bytes` before `deadline` (an interrupted write is retried, a write that takes
// nothing is a failure); false on failure or time-out. Never raises SIGPIPE.
asio::awaitable<bool> write_all(UnixSocket& socket, runtime::Clock& clock, runtime::Instant deadline,
                                std::string_view bytes);

}  // namespace qm::mcp
