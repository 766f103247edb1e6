#include "http/http_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <utility>

#include "http/engine.hpp"
#include "runtime/blocking.hpp"
#include "runtime/notify.hpp"
#include "core/unicode.hpp"

namespace qm::api::http {

using detail::Engine;
using detail::Transfer;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (core::iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_public_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local() || v6.is_site_local())
      return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                                   // fc00::/7 unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return false;  // 64:ff9b::/96 NAT64
    // ::/96 (IPv4-compatible, deprecated) and 2002::/16 (6to4) can wrap private IPv4 addresses.
    bool zero_prefix = true;
    for (int i = 0; i < 12; ++i) zero_prefix = zero_prefix && b[i] == 0;
    if (zero_prefix) return false;
    if (b[0] == 0x20 && b[1] == 0x02) return false;
    return true;
  }
  const auto v4 = address.to_v4().to_uint();
  auto in = [v4](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (v4 & mask) == net;
  };
  return !(in(0x00000000, 8)       // 0.0.0.0/8 "this network"
           || in(0x0A000000, 8)    // 10/8
           || in(0x64400000, 10)   // 100.64/10 carrier-grade NAT
           || in(0x7F000000, 8)    // 127/8
           || in(0xA9FE0000, 16)   // 169.254/16 link-local (cloud metadata services live here)
           || in(0xAC100000, 12)   // 172.16/12
           || in(0xC0000000, 24)   // 192.0.0/24 protocol assignments
           || in(0xC0000200, 24)   // 192.0.2/24 documentation
           || in(0xC0A80000, 16)   // 192.168/16
           || in(0xC6120000, 15)   // 198.18/15 benchmarking
           || in(0xC6336400, 24)   // 198.51.100/24 documentation
           || in(0xCB007100, 24)   // 203.0.113/24 documentation
           || in(0xE0000000, 4)    // multicast
           || in(0xF0000000, 4));  // reserved and broadcast
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

namespace {

using K = HttpError::Kind;

// Refuses a header libcurl would put on the wire as something else (a CR LF starts a header of
// the sender's choosing). The text names neither the header nor its value: either may hold a key.
std::optional<HttpError> header_fault(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers)
    if (!is_valid_header_name(name) || !is_valid_header_value(value))
      return HttpError{K::bad_header, "A request header holds characters that can't be sent."};
  return std::nullopt;
}

// The address when it is an absolute http or https address with a host; nothing otherwise.
std::optional<boost::urls::url> web_address(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  const auto scheme = core::ascii_lower(u.scheme());
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  return u;
}

std::string origin_of(const boost::urls::url_view& u) {
  return core::ascii_lower(u.scheme()) + "://" + core::ascii_lower(u.encoded_host()) + ":" +
         (u.has_port() ? std::string(u.port()) : (core::ascii_lower(u.scheme()) == "https" ? "443" : "80"));
}

struct ExchangeOutcome {
  std::optional<HttpError> error;
  HttpResponse response;
};

// The completion of one transfer, shared by the engine's `done`, the time limit's timer and the
// awaiting task's cancellation; the engine's `done` is the only one that completes it.
struct Pending {
  // Boost 1.81's move assignment of any_completion_handler recurses without end: the handler
  // is only ever move-constructed.
  Pending(asio::any_completion_handler<void(ExchangeOutcome)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
  asio::any_completion_handler<void(ExchangeOutcome)> handler;
  asio::any_io_executor executor;
  std::shared_ptr<runtime::TimerHandle> timer;
  std::mutex mu;
};

ExchangeOutcome outcome_of(Transfer& t) {
  ExchangeOutcome out;
  out.error = detail::transfer_error(t);
  out.response.status = static_cast<std::uint16_t>(t.status);
  out.response.headers = std::move(t.response_headers);
  out.response.body = std::move(t.response_body);
  out.response.url = t.url;
  return out;
}

asio::awaitable<ExchangeOutcome> run_exchange(std::shared_ptr<Engine> engine, std::unique_ptr<Transfer> transfer,
                                              runtime::Clock& clock, runtime::Instant deadline) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ExchangeOutcome)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<Pending>(std::move(handler), ex);
        const auto id = transfer->id;
        std::weak_ptr<Engine> weak = engine;
        // The caller's context may be torn down while the server is still to answer (a program
        // closing, a test ending): its owner stops the exchange and waits until the answer is
        // handed to the context, never to a context already freed.
        auto in_flight =
            asio::use_service<runtime::detail::BlockingCallsInFlight>(asio::query(ex, asio::execution::context)).count;
        const auto token = in_flight->begin_stoppable([weak, id] {
          auto e = weak.lock();
          if (e) e->cancel(id, HttpError{K::cancelled, "The request was cancelled."});
          return e != nullptr;
        });
        transfer->done = [pending, in_flight, token](Transfer& t) {
          ExchangeOutcome out = outcome_of(t);
          std::lock_guard lock(pending->mu);
          // The engine's thread may let go of this transfer only after the caller has its answer
          // and has shut its event loop down, so nothing that belongs to that loop (the timer,
          // the executor) may stay behind here: both travel with the posted completion.
          // The caller resumes only once this thread is out of the loop's code (the post wakes
          // one of its threads), as with the blocking pool.
          auto timer = std::move(pending->timer);
          if (timer) timer->cancel();
          auto h = std::move(pending->handler);
          auto handed = std::make_shared<std::atomic<bool>>(false);
          {
            auto pex = std::exchange(pending->executor, asio::any_io_executor{});
            auto hex = asio::get_associated_executor(h, pex);
            asio::post(pex, asio::bind_executor(std::move(hex), [h = std::move(h), out = std::move(out),
                                                                 timer = std::move(timer), handed]() mutable {
                         handed->wait(false);
                         timer.reset();
                         std::move(h)(std::move(out));
                       }));
          }
          handed->store(true);
          handed->notify_one();
          in_flight->end_stoppable(token);  // nothing of the context's is left on this thread
        };
        {
          std::lock_guard lock(pending->mu);
          pending->timer = clock.start_timer(ex, deadline, runtime::WaitHandler([weak, id](error_code ec) {
                                               if (ec) return;
                                               if (auto e = weak.lock())
                                                 e->cancel(id, HttpError{K::timed_out, "The server didn't answer in time."});
                                             }));
        }
        if (slot.is_connected()) {
          slot.assign([weak, id](asio::cancellation_type) {
            if (auto e = weak.lock()) e->cancel(id, HttpError{K::cancelled, "The request was cancelled."});
          });
        }
        engine->start(std::move(transfer));
      },
      asio::use_awaitable);
}

// The pinned addresses of one hop (CURLOPT_RESOLVE entries): the caller's resolver decides
// where a host name leads, so libcurl never looks it up itself. Nothing without a resolver or
// for a host written as an IP address.
asio::awaitable<std::expected<std::vector<std::string>, HttpError>> pins_for(const boost::urls::url& u,
                                                                             const Resolver& resolver) {
  using Out = std::expected<std::vector<std::string>, HttpError>;
  if (!resolver) co_return Out{};
  const auto type = u.host_type();
  if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6 ||
      type == boost::urls::host_type::ipvfuture)
    co_return Out{};
  const std::string host = core::ascii_lower(u.encoded_host());
  // A name libcurl would decode differently from the one looked up here is refused.
  if (host.find_first_of("%:,") != std::string::npos)
    co_return std::unexpected(HttpError{K::bad_address, "The address isn't a web address."});
  const std::string port = u.has_port() ? std::string(u.port())
                                        : (core::ascii_lower(u.scheme()) == "https" ? "443" : "80");
  auto found = co_await resolver(host);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty())
    co_return std::unexpected(HttpError{K::cannot_connect, "Couldn't connect to the server: the name has no address."});
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const auto& a = (*found)[i];
    if (i) entry += ',';
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  co_return Out{std::vector<std::string>{std::move(entry)}};
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<Engine> engine)
    : settings_(std::move(settings)), engine_(std::move(engine)) {}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  auto engine = Engine::shared();
  if (!engine) return std::unexpected(engine.error());
  if (!settings.clock) settings.clock = &runtime::system_clock();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), *engine));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request, RequestOptions options) {
  auto self = shared_from_this();
  runtime::Clock& clock = *settings_.clock;
  const auto deadline = clock.now() + options.time_limit.value_or(settings_.time_limit);
  auto address = web_address(request.url);
  if (!address) co_return std::unexpected(HttpError{K::bad_address, "The address isn't a web address."});
  if (auto fault = header_fault(request.headers)) co_return std::unexpected(std::move(*fault));

  for (std::size_t visited = 1;; ++visited) {
    auto t = std::make_unique<Transfer>();
    t->id = engine_->next_id();
    t->method = request.method;
    t->url = std::string(address->buffer());
    t->headers = request.headers;
    t->body = request.body;
    t->max_body = options.max_body;
    t->address_check = options.address_check;
    t->extra_ca_file = settings_.extra_ca_file;
    t->no_proxy = options.no_proxy;
    auto pins = co_await pins_for(*address, options.resolver);
    if (!pins) co_return std::unexpected(std::move(pins.error()));
    t->pinned_addresses = std::move(*pins);
    ExchangeOutcome out = co_await run_exchange(engine_, std::move(t), clock, deadline);
    if (out.error) co_return std::unexpected(std::move(*out.error));
    if (!is_redirect(out.response.status) || !options.redirects) co_return std::move(out.response);

    const auto location = out.response.header("Location");
    if (!location) co_return std::move(out.response);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!ref) co_return std::move(out.response);
    boost::urls::url next;
    if (!boost::urls::resolve(*address, *ref, next)) co_return std::move(out.response);
    next.remove_fragment();
    auto checked = web_address(next.buffer());
    if (!checked || !options.redirects(checked->buffer(), visited)) co_return std::move(out.response);

    const std::uint16_t status = out.response.status;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const Header& h) {
        return core::iequals_ascii(h.first, "Content-Type") || core::iequals_ascii(h.first, "Content-Length");
      });
    }
    if (origin_of(*checked) != origin_of(*address)) {
      std::erase_if(request.headers, [](const Header& h) {
        return core::iequals_ascii(h.first, "Authorization") || core::iequals_ascii(h.first, "Cookie");
      });
    }
    address = std::move(checked);
  }
}

// --- streaming --------------------------------------------------------------------------

struct HttpStream::Shared {
  std::weak_ptr<Engine> engine;
  std::uint64_t id = 0;
  std::mutex mu;
  std::optional<HttpError> failure;  // the transfer's error, read after the last piece
  std::shared_ptr<runtime::TimerHandle> timer;
  std::atomic<bool> finished = false;
  // Told of every piece queued and of the end, for next_until.
  runtime::Notify arrived;
};

HttpStream::~HttpStream() {
  if (!shared_) return;
  // The time limit's timer lives on the reader's executor: it is stopped and let go here, on the
  // reader's side. Left to the transfer's end on the engine's thread, it would be cancelled (and
  // freed) there after the reader's runtime may already be gone.
  std::shared_ptr<runtime::TimerHandle> timer;
  {
    std::lock_guard lock(shared_->mu);
    timer = std::move(shared_->timer);
  }
  if (timer) timer->cancel();
  if (shared_->finished) return;
  if (auto e = shared_->engine.lock()) e->cancel(shared_->id, HttpError{K::cancelled, "The request was cancelled."});
}

asio::awaitable<std::optional<StreamItem>> HttpStream::next() {
  if (!shared_) co_return std::nullopt;
  co_return received(co_await items_.receive());
}

asio::awaitable<std::optional<std::optional<StreamItem>>> HttpStream::next_until(runtime::Clock& clock,
                                                                                 runtime::Instant deadline) {
  if (!shared_) co_return std::optional<StreamItem>{};
  for (;;) {
    // Read before looking in the queue: every piece is queued before the end is marked.
    const bool ended = shared_->finished;
    if (auto item = items_.try_receive()) co_return received(std::move(item));
    if (ended) co_return received(std::nullopt);
    if (!co_await shared_->arrived.wait_until(clock, deadline)) co_return std::nullopt;
  }
}

std::optional<StreamItem> HttpStream::received(std::optional<StreamItem> item) {
  // Room was made (or the end came): a transfer paused for lack of room may go on.
  if (auto e = shared_->engine.lock(); e && !shared_->finished) e->resume(shared_->id);
  if (item) return item;
  std::lock_guard lock(shared_->mu);
  if (shared_->failure) {
    StreamItem failure = std::move(*shared_->failure);
    shared_->failure.reset();
    return failure;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<HttpStream, HttpError>> HttpClient::stream(HttpRequest request, RequestOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto address = web_address(request.url);
  if (!address) co_return std::unexpected(HttpError{K::bad_address, "The address isn't a web address."});
  if (auto fault = header_fault(request.headers)) co_return std::unexpected(std::move(*fault));
  auto pins = co_await pins_for(*address, options.resolver);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  auto [sender, receiver] = runtime::make_channel<StreamItem>(8);
  HttpStream stream;
  stream.shared_ = std::make_shared<HttpStream::Shared>();
  stream.items_ = std::move(receiver);
  auto shared = stream.shared_;
  shared->engine = engine_;

  auto t = std::make_unique<Transfer>();
  t->id = engine_->next_id();
  shared->id = t->id;
  t->method = request.method;
  t->url = std::string(address->buffer());
  t->headers = std::move(request.headers);
  t->body = std::move(request.body);
  t->max_body = options.max_body;
  t->address_check = std::move(options.address_check);
  t->extra_ca_file = settings_.extra_ca_file;
  t->no_proxy = options.no_proxy;
  t->pinned_addresses = std::move(*pins);
  auto sink_sender = std::make_shared<runtime::ChannelSender<StreamItem>>(sender);
  t->sink = [sink_sender, shared](StreamItem& item) {
    // A reader that went away takes nothing more; the transfer is stopped by the stream's end.
    const auto sent = sink_sender->try_send(item);
    if (sent == runtime::TrySend::sent) shared->arrived.notify_one();
    return sent != runtime::TrySend::full;
  };
  t->done = [shared, sink_sender](Transfer& done) mutable {
    std::optional<HttpError> error = detail::transfer_error(done);
    if (!error && !done.head_sent) {
      // An answer without body: its head is still an item of its own.
      StreamItem head = StreamHead{static_cast<std::uint16_t>(done.status), done.response_headers};
      if (sink_sender->try_send(head) == runtime::TrySend::full)
        error = HttpError{K::transport, "The connection failed: the reader fell behind."};
    }
    {
      std::lock_guard lock(shared->mu);
      shared->failure = std::move(error);
      if (shared->timer) shared->timer->cancel();
    }
    shared->finished = true;
    sink_sender.reset();  // the last sender: the reader sees the end after the queued pieces
    shared->arrived.notify_one();
  };
  if (options.whole_transfer_limit) {
    std::lock_guard lock(shared->mu);
    std::weak_ptr<Engine> weak = engine_;
    const auto id = t->id;
    runtime::Clock& clock = *settings_.clock;
    shared->timer = clock.start_timer(ex, clock.now() + options.time_limit.value_or(settings_.time_limit),
                                      runtime::WaitHandler([weak, id](error_code ec) {
                                        if (ec) return;
                                        if (auto e = weak.lock())
                                          e->cancel(id, HttpError{K::timed_out, "The server didn't answer in time."});
                                      }));
  }
  engine_->start(std::move(t));
  co_return stream;
}

}  // namespace qm::api::http
