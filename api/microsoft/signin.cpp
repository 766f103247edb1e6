// run_microsoft_sign_in: listeners, the wait for the browser, and the code's redemption.
#include <boost/asio/ip/v6_only.hpp>
#include <boost/url/parse.hpp>

#include "api/microsoft/loopback.hpp"
#include "api/microsoft/oauth.hpp"
#include "core/codec.hpp"
#include "core/test_mode.hpp"
#include "runtime/task.hpp"

namespace qm::api::microsoft {

namespace {

using tcp = asio::ip::tcp;

// What ended the wait. For answered, text holds the raw query of the redirect; for failed, the
// reason; for the other two kinds it is empty.
struct Event {
  enum class Kind { cancelled, timed_out, answered, failed } kind;
  std::string text;
};

ApiError error(std::string message) { return ApiError{std::move(message), std::nullopt}; }

constexpr std::string_view not_ready_for_answer = "Quillmarch couldn't get ready for Microsoft's answer: ";

struct Listeners {
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
};

// 127.0.0.1 on a port the system picks, and ::1 on the same port when this computer has IPv6;
// a port taken on ::1 is given up for a fresh one, 8 times at most.
std::expected<Listeners, ApiError> open_listeners(asio::any_io_executor ex) {
  error_code last;
  // Leaving a pass by continue drops its v4 acceptor, which closes it, so the next bind to port 0
  // can be given another port.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto v4 = std::make_shared<tcp::acceptor>(ex);
    error_code ec;
    v4->open(tcp::v4(), ec);
    if (!ec) v4->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) v4->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(error(std::string(not_ready_for_answer) + ec.message()));
    const auto local = v4->local_endpoint(ec);
    if (ec) return std::unexpected(error(std::string(not_ready_for_answer) + ec.message()));
    // (Pushed, not brace-initialised: g++ 12 -O3 misreads the one-element list's bounds.)
    Listeners l;
    l.acceptors.push_back(v4);
    l.port = local.port();
    auto v6 = std::make_shared<tcp::acceptor>(ex);
    v6->open(tcp::v6(), ec);
    // Without v6_only some systems let an IPv6 socket take IPv4 traffic as well, and IPv4 has its
    // own acceptor. Each step runs only while ec is clear, so ec ends up as the first failure.
    if (!ec) v6->set_option(asio::ip::v6_only(true), ec);
    if (!ec) v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), l.port), ec);
    if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      l.acceptors.push_back(v6);
      return l;
    }
    // Only a taken port is worth another pass. Any other failure of open, set_option, bind or
    // listen counts as having no usable IPv6 and doesn't fail the sign-in.
    if (ec == asio::error::address_in_use) {
      last = ec;
      continue;
    }
    return l;  // no IPv6 here: the IPv4 listener serves alone
  }
  return std::unexpected(error(std::string(not_ready_for_answer) + last.message()));
}

// Splits a raw query into decoded pairs, in order and with duplicates kept. A query that doesn't
// parse gives an empty list, which run_microsoft_sign_in reports as an unexpected response.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The query is parsed as part of a URL, so it gets a fixed front. parsed and query are views
  // into whole, which must stay alive and unchanged until the loop ends.
  const std::string whole = "http://localhost/?" + raw_query;
  auto parsed = boost::urls::parse_uri_reference(whole);
  if (!parsed) return pairs;
  const std::string_view query = parsed->encoded_query();
  auto decode = [](std::string_view t) {
    std::string plus(t);
    // Plus signs turn into spaces before percent-decoding, not after: a+b%2Bc becomes "a b+c",
    // while the other order would lose the encoded plus.
    for (char& c : plus) c = c == '+' ? ' ' : c;
    return core::percent_decode_bytes(plus);
  };
  // pos may equal the size: after the & in "a=1&" it is 4, where substr still gives an empty
  // piece, which is skipped.
  for (std::size_t pos = 0; pos <= query.size();) {
    const auto amp = query.find('&', pos);
    const std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // A piece without = becomes a name with an empty value, since substr(0, npos) takes it
      // whole. Only the first = splits: a=b=c gives a and b=c.
      pairs.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return pairs;
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// Waits for the browser's answer; the listeners and every task end before it returns.
asio::awaitable<Event> wait_for_answer(SignInContext& context, Listeners listeners, const std::string& state,
                                       runtime::ChannelReceiver<bool> cancel_signal) {
  auto ex = co_await asio::this_coro::executor;
  // The cancel signal, an answer, a failed listener and the deadline compete for this channel.
  // Only the first event received counts; later ones stay unread.
  auto [event_tx, event_rx] = runtime::make_channel<Event>(16);
  auto [answer_tx, answer_rx] = runtime::make_channel<std::string>(4);
  // Handles of the per-connection responders. The accept loops add to the list and the end of the
  // wait walks it, possibly on different threads, hence the mutex.
  auto responders = std::make_shared<std::pair<std::mutex, std::vector<runtime::TaskHandle>>>();
  std::vector<runtime::TaskHandle> tasks;
  runtime::Clock& clock = *context.clock;

  tasks.push_back(runtime::spawn(ex, [rx = std::make_shared<runtime::ChannelReceiver<bool>>(std::move(cancel_signal)),
                                      tx = event_tx]() mutable -> asio::awaitable<void> {
    (void)co_await rx->receive();  // fired or dropped: either way the wait is cancelled
    // (Named values throughout: g++ 12 mishandles temporaries inside co_await and co_return.)
    Event e{Event::Kind::cancelled, {}};
    (void)co_await tx.send(std::move(e));
  }));
  tasks.push_back(runtime::spawn(ex, [rx = std::make_shared<runtime::ChannelReceiver<std::string>>(std::move(answer_rx)),
                                      tx = event_tx]() mutable -> asio::awaitable<void> {
    if (auto answer = co_await rx->receive()) {
      Event e{Event::Kind::answered, std::move(*answer)};
      (void)co_await tx.send(std::move(e));
    }
  }));
  for (auto& acceptor : listeners.acceptors) {
    tasks.push_back(runtime::spawn(ex, [acceptor, tx = event_tx, answers = answer_tx, state, responders, &clock,
                                        ex]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        // Closing or cancelling the acceptor is the normal end and sends nothing. Any other accept
        // error is sent as failed and, if it comes first, ends the whole wait and not just this
        // listener.
        if (ec == asio::error::operation_aborted) break;
        if (ec) {
          Event e{Event::Kind::failed, ec.message()};
          (void)co_await tx.send(std::move(e));
          break;
        }
        auto s = std::make_shared<tcp::socket>(std::move(socket));
        // Each connection gets its own task, so one that is slow or carries a wrong state doesn't
        // keep the loop from accepting the next.
        auto handle = runtime::spawn(ex, [s, state, answers, &clock]() mutable -> asio::awaitable<void> {
          co_await serve_sign_in_redirect(std::move(*s), state, answers, clock);
        });
        std::lock_guard lock(responders->first);
        responders->second.push_back(std::move(handle));
      }
      error_code ignored;
      acceptor->close(ignored);
    }));
  }
  // The deadline: 300 seconds after the browser was asked to open.
  auto deadline_tx = std::make_shared<runtime::ChannelSender<Event>>(event_tx);
  // The 5 minutes in run_microsoft_sign_in's timeout message are these 300 seconds; change them
  // together.
  auto timer = clock.start_timer(ex, clock.now() + std::chrono::seconds(300),
                                 runtime::WaitHandler([deadline_tx](error_code ec) {
                                   if (ec) return;
                                   // A plain callback can't co_await, so it uses try_send where
                                   // the tasks use send.
                                   Event e{Event::Kind::timed_out, {}};
                                   (void)deadline_tx->try_send(e);
                                 }));
  {
    // Only the tasks hold senders now.
    auto drop_tx = std::move(event_tx);
    auto drop_answers = std::move(answer_tx);
  }
  auto event = co_await event_rx.receive();
  timer->cancel();
  for (auto& t : tasks) t.cancel();
  {
    std::lock_guard lock(responders->first);
    // Responders are told to stop but not joined. One may still be using the clock for a moment
    // afterwards, so the clock must outlive the wait.
    for (auto& r : responders->second) r.cancel();
  }
  for (auto& t : tasks) co_await t.join();
  if (event) co_return std::move(*event);
  Event ended{Event::Kind::failed, "the wait ended"};
  co_return ended;
}

}  // namespace

// Runs one sign-in from the first checks to the tokens. The order matters: the listeners open
// first because the redirect address needs their port, the attempt is registered before the page
// opens so that it can be cancelled, and the code is redeemed only after its state has matched.
// Each path after begin() also calls end().
asio::awaitable<std::expected<MicrosoftSignIn, ApiError>> run_microsoft_sign_in(SignInContext context,
                                                                                std::optional<std::string> login_hint) {
  context.executor = co_await asio::this_coro::executor;
  MicrosoftOAuthConfig& config = context.config;
  if (!config.client_id) co_return std::unexpected(error(std::string(not_set_up)));
  const std::string authority_host = url_host(config.authority);
  if (auto ok = core::check_test_server(config.test_only, config.emulator_host, authority_host); !ok)
    co_return std::unexpected(error(ok.error()));
  if (auto refusal = authority_transport_refusal(config.authority)) co_return std::unexpected(error(*refusal));

  auto listeners = open_listeners(context.executor);
  if (!listeners) co_return std::unexpected(listeners.error());
  // The same string goes into the sign-in address and later into the token request, as OAuth
  // requires the two to match.
  const std::string redirect_uri = "http://localhost:" + std::to_string(listeners->port);

  // The verifier stays here until the token request; the sign-in address carries only its
  // challenge. 48 gives 64 characters, within the 43 to 128 that PKCE allows.
  auto verifier = pkce_random_text(48);
  if (!verifier) co_return std::unexpected(verifier.error());
  auto state = pkce_random_text(16);
  if (!state) co_return std::unexpected(state.error());
  auto address = sign_in_address(config.authority, *config.client_id, redirect_uri, code_challenge(*verifier), *state,
                                 login_hint);
  if (!address) co_return std::unexpected(address.error());

  // begin() ends a sign-in that is already waiting. The sequence names this attempt, so end()
  // leaves the registration of a newer one alone.
  auto waiting = context.state->begin();
  if (auto opened = open_sign_in_page(context, *address); !opened) {
    context.state->end(waiting.sequence);
    co_return std::unexpected(opened.error());
  }
  const Event event = co_await wait_for_answer(context, std::move(*listeners), *state, std::move(waiting.cancelled));
  context.state->end(waiting.sequence);
  switch (event.kind) {
    case Event::Kind::cancelled:
      co_return std::unexpected(ApiError{
          "Sign-in was cancelled. If Microsoft said your organisation's admin has to approve Quillmarch, Learn More "
          "has what to send them.",
          microsoft_problem_help_link(MicrosoftProblem::AdminApproval)});
    case Event::Kind::timed_out:
      co_return std::unexpected(error("The browser didn't come back from Microsoft's sign-in within 5 minutes. Try again."));
    case Event::Kind::failed:
      co_return std::unexpected(error("Quillmarch stopped waiting for Microsoft's answer: " + event.text));
    case Event::Kind::answered:
      break;
  }
  const auto pairs = query_pairs(event.text);
  // Errors are looked at before state and code: a reply with error=server_busy and code=c fails,
  // and its code is never redeemed.
  const auto description = lookup(pairs, "error_description");
  const auto error_pos = find_error_parameter(pairs);
  if (description || error_pos) {
    const std::optional<std::string> error_value = error_pos ? std::optional(pairs[*error_pos].second) : std::nullopt;
    const std::string failure = description ? *description : *error_value;
    const auto codes = microsoft_problem_codes(description.value_or(""));
    const auto kind = classify_microsoft_problem(codes, error_value, true);
    if (kind != MicrosoftProblem::Other) co_return std::unexpected(microsoft_problem_error(kind));
    co_return std::unexpected(error("Microsoft sign-in failed: " + failure));
  }
  const auto returned_state = lookup(pairs, "state");
  const auto code = lookup(pairs, "code");
  // The state is compared here too, although the responder was also given it. A reply from another
  // attempt, or one missing either value, goes no further.
  if (!returned_state || !code || *returned_state != *state)
    co_return std::unexpected(error("Microsoft sign-in returned an unexpected response."));

  if (!config.client_id) co_return std::unexpected(error(std::string(not_set_up)));
  if (auto ok = core::check_test_server(config.test_only, config.emulator_host, authority_host); !ok)
    co_return std::unexpected(error(ok.error()));
  auto client = sign_in_http_client(config);
  if (!client) co_return std::unexpected(error(client.error()));
  http::HttpRequest request{"POST",
                            config.authority + "/token",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            form_body({{"grant_type", "authorization_code"},
                                       {"code", *code},
                                       {"redirect_uri", redirect_uri},
                                       {"code_verifier", *verifier},
                                       {"client_id", *config.client_id}})};
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer)
    co_return std::unexpected(error("Couldn't reach Microsoft to finish signing in. Check the connection and try again."));
  constexpr std::string_view improper = "Microsoft's sign-in service didn't answer properly. Try again in a moment.";
  auto response = TokenResponse::deserialize(answer->body);
  if (!response) co_return std::unexpected(error(std::string(improper)));
  std::optional<std::string> named;
  // The address is optional: without an ID token, or with one that names no address, the sign-in
  // still succeeds and named stays empty.
  if (response->id_token) named = id_token_address(*response->id_token);
  // No earlier refresh token exists to fall back on, hence nullopt where AccountTokenSource::renew
  // passes the one it holds.
  auto tokens = handle_token_response(*response, answer->status, std::nullopt, improper, context.now());
  if (!tokens) co_return std::unexpected(std::move(tokens.error().error));
  co_return MicrosoftSignIn{std::move(*tokens), std::move(named)};
}

}  // namespace qm::api::microsoft
