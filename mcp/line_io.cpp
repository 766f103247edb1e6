/*
 * Moves bytes over a Unix socket in partial reads or writes, racing each against a sleep until one
 * absolute deadline, so slow progress doesn't extend the time allowed. The side that finishes
 * first decides the outcome and the other is cancelled. The two functions share no state.
 */
#include "mcp/line_io.hpp"

#include <sys/socket.h>

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "mcp/wire.hpp"

namespace qm::mcp {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<std::string>> read_line(UnixSocket& socket, runtime::Clock& clock,
                                                      runtime::Instant deadline, std::size_t max_line) {
  std::vector<char> piece(read_piece);
  std::string line;
  // Errors arrive as values: a thrown one would not win the `||` race, which would wait on for the
  // sleep.
  auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto read = [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      co_return co_await socket.async_read_some(asio::buffer(piece.data(), piece.size()), token);
    };
    auto raced = co_await (read() || runtime::sleep_until(clock, deadline));
    if (raced.index() == 1) co_return std::nullopt;
    const auto [ec, n] = std::get<0>(raced);
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) co_return std::nullopt;
    const std::string_view got(piece.data(), n);
    const auto newline = got.find('\n');
    line.append(got.substr(0, newline));
    // Tested before the newline: with a limit of 5, "abc" then "de\n" returns "abcde", but "abc"
    // then "def\n" returns none.
    if (line.size() > max_line) co_return std::nullopt;
    if (newline != std::string_view::npos) co_return line;
  }
}

asio::awaitable<bool> write_all(UnixSocket& socket, runtime::Clock& clock, runtime::Instant deadline,
                                std::string_view bytes) {
  auto token = asio::as_tuple(asio::use_awaitable);
  while (!bytes.empty()) {
    auto write = [&]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      // Asio sends on stream sockets with MSG_NOSIGNAL: a closed peer is an error, not a signal.
      co_return co_await socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), token);
    };
    auto raced = co_await (write() || runtime::sleep_until(clock, deadline));
    if (raced.index() == 1) co_return false;
    const auto [ec, n] = std::get<0>(raced);
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) co_return false;
    // After a short write the next round sends the rest; if that fails, the peer may already hold
    // the first part.
    bytes.remove_prefix(n);
  }
  co_return true;
}

}  // namespace qm::mcp
