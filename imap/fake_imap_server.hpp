#pragma once
// A scripted IMAP server on loopback for tests (header-only; only tests include it).
//
// Each accepted connection plays the next script: lines to send, lines the client must send
// (byte-exact; the first difference is recorded as a problem and ends the script), a switch to
// TLS, a silent stall until the client gives up, or a close. Tags of the client are
// deterministic ("a1", "a2", ...), so scripts name them literally.

#include <openssl/ssl.h>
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
#include "runtime/notify.hpp"

namespace qm::imap::testing {

struct Step {
  enum class Kind { send, expect, expect_prefix, start_tls, stall, close, send_and_close, wait_gate } kind;
  std::string text;
  std::shared_ptr<runtime::Event> gate = {};
};

inline Step send(std::string line) { return {Step::Kind::send, line + "\r\n"}; }
inline Step send_raw(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
inline Step expect(std::string line) { return {Step::Kind::expect, std::move(line)}; }
inline Step expect_prefix(std::string prefix) { return {Step::Kind::expect_prefix, std::move(prefix)}; }
inline Step start_tls() { return {Step::Kind::start_tls, {}}; }
// Sends nothing more and waits until the client closes the connection.
inline Step stall() { return {Step::Kind::stall, {}}; }
inline Step close() { return {Step::Kind::close, {}}; }
// Sends the line and the end of the stream in one segment.
inline Step send_and_close(std::string line) { return {Step::Kind::send_and_close, line + "\r\n"}; }

// Goes on only once the test sets `gate` (for conversations that follow a clock the test drives).
inline Step wait_for(std::shared_ptr<runtime::Event> gate) { return {Step::Kind::wait_gate, {}, std::move(gate)}; }

using Script = std::vector<Step>;

class FakeImapServer {
 public:
  // `tls` (a server context) is needed for start_tls steps and for `implicit_tls`.
  FakeImapServer(asio::any_io_executor ex, std::vector<Script> scripts, std::shared_ptr<asio::ssl::context> tls = {},
                 bool implicit_tls = false)
      : state_(std::make_shared<State>(ex, std::move(scripts), std::move(tls), implicit_tls)) {
    asio::co_spawn(ex, run(state_), asio::detached);
  }
  ~FakeImapServer() {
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
  // Every line the client sent, per connection.
  std::vector<std::vector<std::string>> received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }
  std::size_t connections() const {
    std::lock_guard lock(state_->mu);
    return state_->received.size();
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
    asio::awaitable<std::optional<std::string>> read_line() {
      auto token = asio::as_tuple(asio::use_awaitable);
      std::tuple<error_code, std::size_t> r;
      if (tls) r = co_await asio::async_read_until(*tls, asio::dynamic_buffer(in), "\r\n", token);
      else r = co_await asio::async_read_until(plain, asio::dynamic_buffer(in), "\r\n", token);
      if (std::get<0>(r)) co_return std::nullopt;
      std::string line = in.substr(0, std::get<1>(r) - 2);
      in.erase(0, std::get<1>(r));
      co_return line;
    }
    asio::awaitable<void> wait_closed() {
      char buf[512];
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
      // Connections play side by side (a folder watcher keeps one open while the client opens another).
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
        case Step::Kind::send_and_close: {
          int on = 1;
          ::setsockopt(c.plain.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
          (void)co_await c.write(step.text);
          error_code ec;
          c.plain.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          co_await c.wait_closed();
          co_return;
        }
        case Step::Kind::expect:
        case Step::Kind::expect_prefix: {
          auto line = co_await c.read_line();
          if (!line) {
            problem(*s, "connection ended while expecting: " + step.text);
            co_return;
          }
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
        case Step::Kind::start_tls:
          if (!co_await handshake()) co_return;
          break;
        case Step::Kind::stall: co_await c.wait_closed(); co_return;
        case Step::Kind::wait_gate: co_await step.gate->wait(); break;
        case Step::Kind::close: co_return;
      }
    }
    co_await c.wait_closed();  // the script is done: keep the line open until the client goes
  }
};

}  // namespace qm::imap::testing
