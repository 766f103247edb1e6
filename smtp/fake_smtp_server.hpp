#pragma once
// A scripted SMTP server on loopback for tests (header-only; only tests include it).
//
// Each accepted connection plays the next script: bytes to send, lines the client must send
// (byte-exact; the first difference is recorded as a problem and ends the script), the message
// data up to its terminating line, a switch to TLS, a silent stall, an endless reply without a
// line feed, or a close. Everything the client sent is recorded per connection.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "runtime/asio.hpp"

namespace qm::smtp::testing {

struct Step {
  enum class Kind { send, expect, expect_prefix, expect_data, start_tls, stall, close, stream_forever } kind;
  std::string text;
};

inline Step send(std::string line) { return {Step::Kind::send, line + "\r\n"}; }
// Bytes exactly as given: split replies, bare LF, several replies in one segment.
inline Step send_raw(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step expect(std::string line) { return {Step::Kind::expect, std::move(line)}; }
inline Step expect_prefix(std::string prefix) { return {Step::Kind::expect_prefix, std::move(prefix)}; }
// Reads the message data up to and including "\r\n.\r\n" (kept in data()).
inline Step expect_data() { return {Step::Kind::expect_data, {}}; }
inline Step start_tls() { return {Step::Kind::start_tls, {}}; }
// Sends nothing more and waits until the client closes the connection.
inline Step stall() { return {Step::Kind::stall, {}}; }
// Closes at once (right after the previous step).
inline Step close() { return {Step::Kind::close, {}}; }
// Sends `text` again and again, never a line feed, until the client closes.
inline Step stream_forever(std::string text) { return {Step::Kind::stream_forever, std::move(text)}; }

using Script = std::vector<Step>;

// The usual start: greeting, EHLO with the given extension lines.
inline Script greet(std::vector<std::string> extensions) {
  Script s{send("220 fake.test ESMTP"), expect("EHLO [127.0.0.1]")};
  if (extensions.empty()) {
    s.push_back(send("250 fake.test"));
    return s;
  }
  s.push_back(send("250-fake.test"));
  for (std::size_t i = 0; i < extensions.size(); ++i)
    s.push_back(send((i + 1 < extensions.size() ? "250-" : "250 ") + extensions[i]));
  return s;
}

inline Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FakeSmtpServer {
 public:
  FakeSmtpServer(asio::any_io_executor ex, std::vector<Script> scripts, std::shared_ptr<asio::ssl::context> tls = {},
                 bool implicit_tls = false)
      : state_(std::make_shared<State>(ex, std::move(scripts), std::move(tls), implicit_tls)) {
    asio::co_spawn(ex, run(state_), asio::detached);
  }
  ~FakeSmtpServer() {
    asio::post(state_->acceptor.get_executor(), [s = state_] {
      error_code ec;
      s->acceptor.close(ec);
    });
  }

  std::uint16_t port() const { return state_->port; }
  std::vector<std::string> problems() const {
    std::lock_guard lock(state_->mu);
    return state_->problems;
  }
  // Every line the client sent outside the data, per connection.
  std::vector<std::vector<std::string>> received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }
  // The message data of each expect_data step, terminating line included.
  std::vector<std::string> data() const {
    std::lock_guard lock(state_->mu);
    return state_->data;
  }
  // Connections whose script ended and which the client has closed (or which the script closed).
  std::size_t finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

 private:
  struct State {
    State(asio::any_io_executor ex, std::vector<Script> s, std::shared_ptr<asio::ssl::context> t, bool implicit)
        : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          scripts(s.begin(), s.end()),
          tls(std::move(t)),
          implicit_tls(implicit) {
      port = acceptor.local_endpoint().port();
    }
    asio::ip::tcp::acceptor acceptor;
    std::deque<Script> scripts;
    std::shared_ptr<asio::ssl::context> tls;
    bool implicit_tls;
    std::uint16_t port = 0;
    mutable std::mutex mu;
    std::vector<std::string> problems;
    std::vector<std::vector<std::string>> received;
    std::vector<std::string> data;
    std::size_t finished = 0;
  };
  std::shared_ptr<State> state_;

  struct Conn {
    asio::ip::tcp::socket plain;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
    std::string in;

    asio::awaitable<std::tuple<error_code, std::size_t>> write(std::string_view bytes) {
      auto token = asio::as_tuple(asio::use_awaitable);
      if (tls) co_return co_await asio::async_write(*tls, asio::buffer(bytes), token);
      co_return co_await asio::async_write(plain, asio::buffer(bytes), token);
    }
    asio::awaitable<std::optional<std::string>> read_until(std::string_view end) {
      auto token = asio::as_tuple(asio::use_awaitable);
      std::tuple<error_code, std::size_t> r;
      if (tls) r = co_await asio::async_read_until(*tls, asio::dynamic_buffer(in), end, token);
      else r = co_await asio::async_read_until(plain, asio::dynamic_buffer(in), end, token);
      if (std::get<0>(r)) co_return std::nullopt;
      std::string got = in.substr(0, std::get<1>(r));
      in.erase(0, std::get<1>(r));
      co_return got;
    }
    asio::awaitable<void> wait_closed() {
      char buf[4096];
      for (;;) {
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec, n] = tls ? co_await tls->async_read_some(asio::buffer(buf), token)
                           : co_await plain.async_read_some(asio::buffer(buf), token);
        if (ec) co_return;
      }
    }
  };

  static void problem(State& s, std::string p) {
    std::lock_guard lock(s.mu);
    s.problems.push_back(std::move(p));
  }

  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Script script;
      std::size_t index;
      {
        std::lock_guard lock(s->mu);
        if (s->scripts.empty()) {
          s->problems.push_back("unexpected connection");
          continue;
        }
        script = std::move(s->scripts.front());
        s->scripts.pop_front();
        s->received.emplace_back();
        index = s->received.size() - 1;
      }
      asio::co_spawn(s->acceptor.get_executor(), play(s, std::move(socket), std::move(script), index), asio::detached);
    }
  }

  static asio::awaitable<void> play(std::shared_ptr<State> s, asio::ip::tcp::socket socket, Script script,
                                    std::size_t index) {
    struct Finish {
      State& s;
      ~Finish() {
        std::lock_guard lock(s.mu);
        ++s.finished;
      }
    } finish{*s};
    Conn c{std::move(socket), nullptr, {}};
    auto handshake = [&]() -> asio::awaitable<bool> {
      c.tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(c.plain, *s->tls);
      auto [ec] = co_await c.tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
    if (s->implicit_tls && !co_await handshake()) co_return;
    for (const auto& step : script) {
      switch (step.kind) {
        case Step::Kind::send:
          if (std::get<0>(co_await c.write(step.text))) co_return;
          break;
        case Step::Kind::expect:
        case Step::Kind::expect_prefix: {
          auto line = co_await c.read_until("\r\n");
          if (!line) {
            problem(*s, "connection ended while expecting: " + step.text);
            co_return;
          }
          line->resize(line->size() - 2);
          {
            std::lock_guard lock(s->mu);
            s->received[index].push_back(*line);
          }
          const bool ok = step.kind == Step::Kind::expect ? *line == step.text : line->starts_with(step.text);
          if (!ok) {
            problem(*s, "expected \"" + step.text + "\", got \"" + *line + "\"");
            co_return;
          }
          break;
        }
        case Step::Kind::expect_data: {
          // Up to the terminating line: ".\r\n" alone (an empty message) or after a line end.
          std::string got;
          while (got != ".\r\n" && !got.ends_with("\r\n.\r\n")) {
            auto d = co_await c.read_until(".\r\n");
            if (!d) {
              problem(*s, "connection ended inside the data");
              co_return;
            }
            got += *d;
          }
          std::lock_guard lock(s->mu);
          s->data.push_back(std::move(got));
          break;
        }
        case Step::Kind::start_tls:
          if (!co_await handshake()) co_return;
          break;
        case Step::Kind::stall: co_await c.wait_closed(); co_return;
        case Step::Kind::close: {
          error_code ec;
          c.plain.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
          c.plain.close(ec);
          co_return;
        }
        case Step::Kind::stream_forever:
          for (;;)
            if (std::get<0>(co_await c.write(step.text))) co_return;
      }
    }
    co_await c.wait_closed();  // the script is done: keep the line open until the client goes
  }
};

}  // namespace qm::smtp::testing
