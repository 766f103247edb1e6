/*
 * Downloads one picture for a shown message and hands back its bytes and media type, or the text
 * of a refusal. fetch_remote_picture takes the message token from the query, leaves the work to
 * fetch_picture_once and records a failure under that token. fetch_picture_once charges the token,
 * waits for a download slot, opens one address after another while redirects lead on, then streams
 * the body under two byte limits. Addresses are checked before a hop is opened, and the resolver's
 * filter covers what a name leads to. Budgets and failures live in core->pictures, so they span a
 * message's requests.
 */
#include "api/message/images.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "api/intel_helpers.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "runtime/blocking.hpp"

namespace qm::api {

namespace {

using http::HttpError;
using K = HttpError::Kind;

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for another character, so the caller
// can use the sign as its validity test. 'F' is 5 places after 'A', which makes 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty view means the code has no entry, which picture_status_text turns into its placeholder.
// The views point at string literals, so they stay valid after the call.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 300, 304 and 305 are not in the list, so such an answer ends the chain even when it carries a
// Location, and is then refused for not being a 2xx.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names are compared without regard to ASCII case, and the first match wins when a header is
// repeated. The view points into `headers`, so it is valid only while that vector lives unchanged.
std::optional<std::string_view> header_of(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (core::iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

// The text a failed request ends the fetch with: the picture rule's words for an address this
// computer must not reach, the picture limit's for a body over it, else the client's text.
std::string picture_error_text(const HttpError& error) {
  if (error.kind == K::address_refused) return std::string(local_picture_text);
  if (error.kind == K::too_large) return "The picture is too large.";
  return error.text;
}

// One hop's answer: its status and headers, and the open stream of its body.
struct Hop {
  http::StreamHead head;
  http::HttpStream stream;
};

// Waits for the first item of the answer, which has to be the head. The stream moves into the Hop
// with its body still unread, so the caller can judge status and headers before it takes a body
// byte. A stream that ends at once, or starts with something else, counts as a transport failure.
asio::awaitable<std::expected<Hop, HttpError>> open_hop(http::HttpClient& client, const std::string& url,
                                                        http::RequestOptions options) {
  http::HttpRequest request{"GET", url, {{"User-Agent", "Mozilla/5.0"}}, {}};
  auto stream = co_await client.stream(std::move(request), std::move(options));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto first = co_await stream->next();
  if (!first) co_return std::unexpected(HttpError{K::transport, "The connection failed: no answer came."});
  if (auto* error = std::get_if<HttpError>(&*first)) co_return std::unexpected(std::move(*error));
  if (auto* head = std::get_if<http::StreamHead>(&*first)) co_return Hop{std::move(*head), std::move(*stream)};
  co_return std::unexpected(HttpError{K::transport, "The connection failed: the answer had no head."});
}

}  // namespace

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> lookup_picture_host(std::string host) {
  // The host by reference (it lives in this frame): g++ 12 destroys a lambda's captures twice
  // when the lambda is a temporary inside co_await.
  auto found_addresses = co_await runtime::in_store([&host]() -> std::expected<std::vector<asio::ip::address>, std::string> {
        addrinfo hints{};
        // Asks for IPv4 and IPv6 alike. Without the socket type below, the system may list an
        // address once for each type.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0)
          return std::unexpected("Couldn't connect to the server: " + std::string(::gai_strerror(rc)));
        std::vector<asio::ip::address> out;
        for (addrinfo* a = found; a; a = a->ai_next) {
          asio::ip::address address;
          if (a->ai_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            // sin_addr is already in network byte order, which is the order address_v4 expects, so
            // the bytes are copied without a swap.
            std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            address = asio::ip::address_v4(b);
          } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &in6->sin6_addr, 16);
            // A link-local IPv6 address needs its scope id to be connected to. The id also counts
            // in the comparison below, so the same bytes on two interfaces stay two entries.
            address = asio::ip::address_v6(b, in6->sin6_scope_id);
          } else {
            continue;
          }
          if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
        }
        ::freeaddrinfo(found);
        return out;
      });
  co_return found_addresses;
}

std::optional<reader::WhatwgUrl> redirect_target(const reader::WhatwgUrl& current, std::string_view location) {
  // The view reads this string: it must outlive the parse.
  const std::string href = current.href();
  auto base = boost::urls::parse_absolute_uri(href);
  auto ref = boost::urls::parse_uri_reference(core::trim(location));
  if (!base || !ref) return std::nullopt;
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *ref, next)) return std::nullopt;
  next.remove_fragment();
  return reader::parse_whatwg_url(next.buffer());
}

std::optional<std::string> picture_query_value(std::string_view query, char key) {
  // Walks the pieces between "&" signs. After the last piece `start` becomes size + 1, which ends
  // the loop; the "<=" still lets an empty piece at the very end be looked at.
  for (std::size_t start = 0; start <= query.size();) {
    const auto amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.size() < 2 || piece[0] != key || piece[1] != '=') continue;
    std::string value;
    value.reserve(piece.size() - 2);
    for (std::size_t i = 2; i < piece.size(); ++i) {
      // Both digits must lie inside the piece: in "u=a%2" the "%" is at 3 and 3 + 2 is not below
      // 5, so it is kept as text. "%3A" gives 3 * 16 + 10 = 58, a colon. Decoded output isn't read
      // again, so "%2541" ends as "%41".
      if (piece[i] == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 && hex_value(piece[i + 2]) >= 0) {
        value += static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2]));
        i += 2;
      } else {
        value += piece[i];
      }
    }
    if (!core::is_valid_utf8(value)) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> check_picture_address(const reader::WhatwgUrl& url, bool test_only, bool emulator_host) {
  if (url.scheme != "http" && url.scheme != "https") return std::string(not_a_picture_address);
  if (!url.host || url.host->empty()) return std::string(not_a_picture_address);
  if (auto refused = core::check_test_server(test_only, emulator_host, *url.host); !refused) return refused.error();
  std::string_view host = *url.host;
  // An IPv6 host carries brackets in an address, but make_address takes the bare form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // A host name isn't an IP literal, so it sets `ec` and passes here. What it resolves to is
  // judged later, by the resolver in fetch_picture_once.
  if (!ec && !is_fetchable_address(test_only, emulator_host, address)) return std::string(local_picture_text);
  return std::nullopt;
}

std::string picture_status_text(std::uint16_t status) {
  const auto reason = reason_phrase(status);
  return "The picture's server answered " + std::to_string(status) + " " +
         (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) + ".";
}

namespace {

asio::awaitable<std::expected<FetchedPicture, std::string>> fetch_picture_once(std::string query,
                                                                              std::shared_ptr<ApiCore> core) {
  using Out = std::expected<FetchedPicture, std::string>;
  auto refuse = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  if (!core || !core->picture_fetcher) co_return refuse(not_a_picture_address);
  PictureFetcher& fetcher = *core->picture_fetcher;
  const auto address = picture_query_value(query, 'u');
  if (!address) co_return refuse(not_a_picture_address);
  const auto token = picture_query_value(query, 'm');
  // An absent and an empty token are refused alike, before anything is charged.
  if (!token || token->empty()) co_return refuse(not_a_picture_address);
  // The picture counts from here on, also when its download fails.
  if (auto refused = core->pictures.count_picture(*token, fetcher.picture_budget)) co_return refuse(*refused);

  // The permit stays in this frame until the coroutine ends, so one slot covers the redirects and
  // the whole body.
  auto permit = co_await fetcher.permits.acquire();
  auto url = reader::parse_whatwg_url(*address);
  if (!url) co_return refuse(not_a_picture_address);
  const bool test_only = core->test_mode.active;
  const bool emulator = core->test_mode.emulator_host;
  if (auto refused = check_picture_address(*url, test_only, emulator)) co_return refuse(*refused);

  // A copy, so the shorter time limit applies to this download and leaves the shared web client
  // settings alone.
  http::HttpClientSettings settings = core->web_client;
  settings.time_limit = std::chrono::seconds(20);
  auto client = http::HttpClient::create(settings);
  if (!client) co_return refuse(client.error());
  // The clock is taken from the client, so the deadline and the client's own limit run on the same
  // time. The deadline is set after the permit is held: time spent queuing doesn't use it up.
  runtime::Clock& clock = *(*client)->settings().clock;
  const auto deadline = clock.now() + settings.time_limit;

  http::RequestOptions options;
  options.no_proxy = true;
  options.max_body = PictureFetcher::picture_limit;
  options.address_check = [test_only, emulator](const asio::ip::address& a) {
    return is_fetchable_address(test_only, emulator, a);
  };
  // Keeps the fetchable addresses of a mixed answer and refuses when none is left. The refusal's
  // kind matters: picture_error_text turns address_refused into the local picture text, while a
  // failed lookup keeps its own words.
  options.resolver = [resolve = fetcher.resolve, test_only, emulator](std::string host)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, HttpError>> {
    auto found = co_await resolve(std::move(host));
    if (!found) co_return std::unexpected(HttpError{K::cannot_connect, std::move(found.error())});
    std::vector<asio::ip::address> kept;
    for (const auto& a : *found)
      if (is_fetchable_address(test_only, emulator, a)) kept.push_back(a);
    if (kept.empty()) co_return std::unexpected(HttpError{K::address_refused, std::string(local_picture_text)});
    co_return kept;
  };

  std::optional<Hop> hop;
  // `visited` counts the addresses opened, the first included. With a limit of 4, the redirect
  // answers of addresses 1 to 4 are followed; one from address 5 finds 5 > 4 and stops the loop.
  for (std::size_t visited = 1;; ++visited) {
    const auto left = deadline - clock.now();
    if (left <= runtime::Duration::zero()) co_return refuse("The server didn't answer in time.");
    // A hop gets only what its predecessors left over: after 15 seconds of redirects, the next one
    // has 5. `options` is passed by copy, so it can serve the next hop too.
    options.time_limit = left;
    auto opened = co_await open_hop(**client, url->href(), options);
    if (!opened) co_return refuse(picture_error_text(opened.error()));
    // Replaces the previous hop along with its unread body. `location` below points into this
    // hop's headers, so it must be used up before the next round comes here.
    hop.emplace(std::move(*opened));
    const auto location = header_of(hop->head.headers, "Location");
    // More than four addresses followed: the redirect answer itself is the final one.
    if (!is_redirect(hop->head.status) || !location || visited > PictureFetcher::max_redirects) break;
    auto next = redirect_target(*url, *location);
    // A Location that can't be resolved leaves the redirect as the final answer, and its status
    // becomes the refusal.
    if (!next) break;
    if (auto refused = check_picture_address(*next, test_only, emulator)) co_return refuse(*refused);
    url = std::move(next);
  }

  if (hop->head.status < 200 || hop->head.status > 299) co_return refuse(picture_status_text(hop->head.status));
  const auto type = header_of(hop->head.headers, "Content-Type");
  // The whole header value is examined, parameters included: one control or non-ASCII byte refuses
  // the picture.
  if (!type || !std::all_of(type->begin(), type->end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }))
    co_return refuse("That address isn't a picture.");
  // Without a ";" find gives npos and substr takes the whole value. "image/PNG; charset=x" becomes
  // "image/png".
  const std::string media = core::ascii_lower(core::trim(type->substr(0, type->find(';'))));
  if (!media.starts_with("image/")) co_return refuse("That address isn't a picture.");

  FetchedPicture picture{media, {}};
  // A stated length within the limit is taken at once, so a large picture isn't copied over and
  // over as it grows (its peak stays near its own size).
  if (const auto length = header_of(hop->head.headers, "Content-Length")) {
    // Only a hint for the reservation. A length with trailing characters, one that overflows or
    // one over the limit is ignored here, and the loop below does the real counting.
    const std::string_view digits = core::trim(*length);
    std::uint64_t stated = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), stated);
    if (failed == std::errc{} && end == digits.data() + digits.size() && stated <= PictureFetcher::picture_limit)
      picture.bytes.reserve(static_cast<std::size_t>(stated));
  }
  while (auto item = co_await hop->stream.next()) {
    if (auto* error = std::get_if<HttpError>(&*item)) co_return refuse(picture_error_text(*error));
    auto* chunk = std::get_if<std::string>(&*item);
    if (!chunk) continue;
    // Tested before the chunk is charged or appended, so the buffer never passes the limit. A
    // picture of exactly the limit still loads.
    if (picture.bytes.size() + chunk->size() > PictureFetcher::picture_limit) co_return refuse("The picture is too large.");
    // Charged chunk by chunk against the token, so pictures loading at the same time draw on one
    // budget. Chunks taken before a failure have already been counted.
    if (auto refused = core->pictures.count_bytes(*token, chunk->size(), fetcher.byte_budget)) co_return refuse(*refused);
    picture.bytes += *chunk;
  }
  co_return Out(std::move(picture));
}

}  // namespace

asio::awaitable<std::expected<FetchedPicture, std::string>> fetch_remote_picture(std::string query,
                                                                                 std::shared_ptr<ApiCore> core) {
  // Read before the query is moved away below. `core` is passed on as a copy because it is needed
  // again once the fetch has ended.
  const auto token = picture_query_value(query, 'm');
  auto got = co_await fetch_picture_once(std::move(query), core);
  // The scheme answers every refusal with a bare 404: the message's view asks for the reasons.
  if (!got && core && token) core->pictures.note_failure(*token, got.error());
  co_return got;
}

}  // namespace qm::api
