/*
 * Answers one browser request on a local connection and passes a sign-in's result on.
 * serve_sign_in_redirect collects bytes until the blank line that ends a request head, lets
 * sign_in_answer judge it, writes the page or the 404, closes the socket and then sends the raw
 * query on the channel. Judging and replies are plain functions without I/O, so they can be tested
 * alone. The reading task and its deadline share the socket without a lock, so both must run on
 * the same strand.
 */
#include "api/microsoft/loopback.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "core/unicode.hpp"

namespace qm::api::microsoft {

namespace {

// The policy sent with this page allows inline style and nothing else, so a script, an image or an
// outside stylesheet added here would not load.
constexpr std::string_view page =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quillmarch</title><style>"
    "body{font:16px/1.5 system-ui,sans-serif;margin:0;display:grid;place-items:center;min-height:100vh;"
    "color:#1d1d1f;background:#f5f5f7}@media(prefers-color-scheme:dark){body{color:#f5f5f7;background:#1d1d1f}}"
    "main{max-width:28em;padding:2em;text-align:center}h1{font-size:1.25em;margin:0 0 .5em}"
    "</style></head><body><main><h1>You can close this window</h1><p>Quillmarch has Microsoft's answer. "
    "Go back to Quillmarch to finish signing in.</p></main></body></html>";

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view sign_in_page() { return page; }

std::string sign_in_page_reply() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n" +
         std::string(page);
}

std::string_view not_found_reply() { return not_found; }

std::optional<std::string> sign_in_answer(std::string_view request, std::string_view expected_state) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  // A run of blanks counts as one gap, and blanks at the end add no word: "GET \t /?a=1  " gives
  // "GET" and "/?a=1".
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  const std::string_view target = words[1];
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const std::string_view path = target.substr(0, question);
  const std::string_view query = target.substr(question + 1);
  bool state_ok = false, has_code_or_error = false;
  // For "code=C&state=S" the first "&" is at 6, so the first piece is "code=C" and pos becomes 7;
  // the second piece has no "&" after it and ends the loop.
  for (std::size_t pos = 0;;) {
    const auto amp = query.find('&', pos);
    const std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    // Without "=" the whole piece is the key and the value is empty, so a bare "code" still counts
    // as a code pair below.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "state" && value == expected_state) state_ok = true;
    if (key == "code" || key == "error") has_code_or_error = true;
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (words[0] != "GET" || path != "/" || !state_ok || !has_code_or_error) return std::nullopt;
  // Copied, because the views point into the caller's request.
  return std::string(query);
}

asio::awaitable<void> serve_sign_in_redirect(asio::ip::tcp::socket socket, std::string expected_state,
                                             runtime::ChannelSender<std::string> answers, runtime::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the deadline's handler, which may run after this task was stopped.
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  // Cancels the timer on every way out, also when the coroutine is destroyed while it waits.
  struct TimerStop {
    std::shared_ptr<runtime::TimerHandle> timer;
    ~TimerStop() { if (timer) timer->cancel(); }
  } stop;
  // The deadline closes the socket's pending read; it runs on this task's executor (a strand),
  // as the socket's own operations do.
  stop.timer = clock.start_timer(ex, clock.now() + redirect_read_time, runtime::WaitHandler([sock](error_code ec) {
                                    if (!ec) {
                                      error_code ignored;
                                      // Closed, not cancelled: the deadline may fall between two reads.
                                      sock->close(ignored);
                                    }
                                  }));
  auto& socket_ = *sock;
  std::string buffer;
  bool complete = false;
  std::array<char, redirect_read_piece> piece{};
  while (!complete) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    // Tested before the append, so the buffer stays within the limit; a head of exactly 16384
    // bytes still passes.
    if (ec || n == 0 || buffer.size() + n > redirect_request_limit) break;
    buffer.append(piece.data(), n);
    // The whole buffer is searched, since the four end bytes may be split between two reads.
    complete = buffer.find("\r\n\r\n") != std::string::npos;
  }
  stop.timer->cancel();
  if (!complete || !core::is_valid_utf8(buffer)) {
    error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  auto answer = sign_in_answer(buffer, expected_state);
  // Kept in a local because asio::buffer only refers to it and the write suspends.
  const std::string reply = answer ? sign_in_page_reply() : std::string(not_found);
  auto [write_ec, written] = co_await asio::async_write(socket_, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)write_ec;
  (void)written;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  // Sent even if writing the reply failed: the browser's going away doesn't lose the answer.
  if (answer) {
    try {
      (void)co_await answers.send(std::move(*answer));
    } catch (...) {
      // The sign-in stopped waiting: the answer is dropped.
    }
  }
}

}  // namespace qm::api::microsoft
