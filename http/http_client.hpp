#pragma once
// The program's one HTTP client: libcurl's multi interface on a thread of its own, with every
// completion handed back to the awaiting coroutine's executor.
//
// What it guarantees to every caller:
// - HTTPS with TLS 1.2 or 1.3 only, the server's certificate chain and host name verified
//   against the system's roots (plus a test build's own authority, `extra_ca_file`);
// - redirects are never followed by libcurl: `send` follows them itself, and each hop is put
//   to the caller's `RedirectRule` before it is requested;
// - an `AddressCheck` runs on the address a connection is actually made to (after name
//   lookup, on every hop), so a name that resolves to a forbidden address is refused;
// - a body larger than `max_body` ends the request with `HttpError::Kind::too_large`;
// - every request has a time limit, measured on the client's `Clock`;
// - error texts never carry an address's query, a header or a body, so a key or token sent
//   with a request can't reach a log or a message through them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace qm::api::http {

namespace detail {
class Engine;
}

struct HttpError {
  enum class Kind {
    bad_address,       // the address is not an absolute http or https address
    address_refused,   // the connection's address failed the caller's AddressCheck
    cannot_connect,    // name lookup or connecting failed
    tls,               // the handshake failed (untrusted certificate, old protocol, wrong name)
    timed_out,         // the request's time limit passed
    too_large,         // the answer's body or header block went past its limit
    bad_header,        // a request header's name or value can't be sent (CR, LF, NUL, not a token)
    transport,         // anything else on the way (connection cut, unreadable answer)
    cancelled,         // the awaiting task was cancelled
  };
  Kind kind = Kind::transport;
  std::string text;  // one line, never holding a query, header or body of the request

  bool operator==(const HttpError&) const = default;
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent when not empty (or for POST and PUT)
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the last answer, names as the server wrote them
  std::string body;
  std::string url;  // the address that gave this answer (after redirects)

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Decides whether a redirect to `target` may be followed; `visited` counts the addresses
// requested so far (1 at the first redirect). A refused redirect ends `send` with the redirect
// answer itself as its result.
using RedirectRule = std::function<bool(std::string_view target, std::size_t visited)>;

// Decides whether a connection to this address may be made.
using AddressCheck = std::function<bool(const asio::ip::address&)>;

// Looks a host name up in the caller's own way; the addresses it gives are the only ones the
// request may connect to, and its error ends the request.
using Resolver =
    std::function<asio::awaitable<std::expected<std::vector<asio::ip::address>, HttpError>>(std::string host)>;

// True for an address on the public internet: not loopback, private (RFC 1918, unique local
// fc00::/7), link-local, carrier-grade NAT, unspecified, multicast, broadcast, documentation or
// reserved ranges; an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool is_public_address(const asio::ip::address& address);

struct RequestOptions {
  // Absent: the client's own limit.
  std::optional<runtime::Duration> time_limit;
  std::size_t max_body = 16 * 1024 * 1024;
  // Absent: no redirect is followed (the 3xx answer is the result).
  RedirectRule redirects;
  // Absent: every address is allowed.
  AddressCheck address_check;
  // False: `stream` sets no limit on the whole transfer (the reader keeps its own deadlines,
  // one per piece). `send` always has one.
  bool whole_transfer_limit = true;
  // Present: host names of every hop are looked up through it instead of libcurl's lookup
  // (an address written as an IP literal is not looked up). The AddressCheck still judges the
  // address connected to.
  Resolver resolver;
  // True: no proxy at all, neither a configured one nor one from the environment
  // ("http_proxy", "https_proxy", "all_proxy"). Requests made on a sender's behalf need it:
  // through a proxy the address check sees only the proxy, which reaches private addresses
  // for us.
  bool no_proxy = false;
};

struct HttpClientSettings {
  // Trusted in addition to the system's roots (test builds with an authority of their own).
  std::optional<std::string> extra_ca_file;
  runtime::Clock* clock = &runtime::system_clock();
  runtime::Duration time_limit = std::chrono::seconds(30);
};

// Whether a header can be put on the wire as given: the name a non-empty token of RFC 9110's
// characters, the value free of CR, LF, NUL and the other control characters (tab allowed).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// One item of a streamed answer: the status and headers first, then the body in the pieces
// the server sent, then the end (nothing) or a failure.
struct StreamHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;
};
using StreamItem = std::variant<StreamHead, std::string, HttpError>;

class HttpStream {
 public:
  HttpStream() = default;
  HttpStream(HttpStream&&) noexcept = default;
  HttpStream& operator=(HttpStream&&) noexcept = default;
  ~HttpStream();  // stops the transfer when it still runs

  // The next item; nothing once the body ended. A failure is the last item. Transfers pause
  // while the reader falls behind, so unread pieces never pile up.
  asio::awaitable<std::optional<StreamItem>> next();
  // As next(), with a time limit: nothing (the outer optional) when `deadline` on `clock` passes
  // first; the stream stays usable. A piece that arrives completes it at once, without waiting
  // for the deadline's timer to be put away.
  asio::awaitable<std::optional<std::optional<StreamItem>>> next_until(runtime::Clock& clock, runtime::Instant deadline);

  struct Shared;

 private:
  friend class HttpClient;
  std::optional<StreamItem> received(std::optional<StreamItem> item);
  std::shared_ptr<Shared> shared_;
  runtime::ChannelReceiver<StreamItem> items_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // A client with these settings; fails with a text when libcurl or TLS can't be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings = {});

  // Sends the request and reads the whole answer, following redirects that `options` allow.
  // A 303 (and a 301 or 302 after a POST) continues as a GET without body; headers that carry
  // credentials ("Authorization", "Cookie") are dropped when a redirect leaves the origin.
  // Cancelling the awaiting task stops the transfer.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request, RequestOptions options = {});

  // Sends the request and hands the answer over piece by piece. Redirects are not followed
  // (a 3xx answer arrives as any other). The time limit covers the whole transfer unless
  // `options.whole_transfer_limit` is false.
  // Both fail with `bad_header`, before anything is sent, when a header is not valid; the
  // error text never quotes the header.
  asio::awaitable<std::expected<HttpStream, HttpError>> stream(HttpRequest request, RequestOptions options = {});

  const HttpClientSettings& settings() const { return settings_; }

 private:
  explicit HttpClient(HttpClientSettings settings, std::shared_ptr<detail::Engine> engine);
  HttpClientSettings settings_;
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace qm::api::http
