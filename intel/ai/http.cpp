/*
 * Sends the model clients' requests through the program's HTTP client and turns its answers and
 * failures into the forms the header declares. Both operations pick a client by the loopback flag,
 * convert the request and its options, and bring the outcome back through convert_headers() or
 * classify_failure(). The streaming one also feeds the body's pieces to a LineSplitter, which
 * holds the start of a line until its line feed arrives. A status outside 200 to 299 is still a
 * response, not a TransportError, so callers must look at the status.
 */
#include "intel/ai/http.hpp"

#include "core/settings_lock.hpp"
#include "core/unicode.hpp"

namespace qm::intel::ai {

namespace http = api::http;

HttpTransport::~HttpTransport() = default;

// Names are compared exactly, so "Content-Type" finds nothing. Of several headers with one name
// the first wins. The view points into this response and ends with it.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return std::string_view(v);
  return std::nullopt;
}

LineSplitter::Outcome LineSplitter::deliver(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Decoding waits for the whole line, so a character split between two pieces stays intact. The
  // text lives for this call alone; a handler that keeps the line must copy it.
  const std::string text = core::to_valid_utf8(line);
  return handler_(text) == LineStep::stop ? Outcome::stopped : Outcome::more;
}

LineSplitter::Outcome LineSplitter::feed(std::string_view piece) {
  // What earlier calls left holds no line feed, so the search starts at the new bytes.
  std::size_t scan = buffer_.size();
  buffer_.append(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scan);
    if (lf == std::string::npos) break;
    // The line feed isn't counted, carriage returns are. This return and the next leave
    // handed-over lines in the buffer, so feeding must end after either.
    if (lf - start > max_line_) return Outcome::too_long;
    if (deliver(std::string_view(buffer_).substr(start, lf - start)) == Outcome::stopped) return Outcome::stopped;
    start = scan = lf + 1;
  }
  // Removed once per piece rather than per line. With "a\nb\nc" start is 4 and "c" stays.
  buffer_.erase(0, start);
  // The unfinished rest is limited too, or a body without line feeds would grow the buffer up to
  // the body limit.
  return buffer_.size() > max_line_ ? Outcome::too_long : Outcome::more;
}

// A body that ends in a line feed leaves nothing here, so no extra empty line is delivered.
LineSplitter::Outcome LineSplitter::finish() {
  if (buffer_.empty()) return Outcome::more;
  std::string last = std::move(buffer_);
  buffer_.clear();
  return deliver(last);
}

bool is_loopback_address(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  // The order matters: to_v6() throws for an IPv4 address, and make_address_v4() for an IPv6 one
  // that isn't mapped.
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

http::HttpRequest build_http_request(const HttpRequest& request) {
  http::HttpRequest out;
  out.method = request.method == "POST" ? "POST" : "GET";
  out.url = request.url;
  if (request.body) out.headers.emplace_back("content-type", "application/json");
  for (const auto& h : request.headers) out.headers.push_back(h);
  if (request.body && out.method == "POST") out.body = *request.body;
  return out;
}

std::vector<Header> convert_headers(const std::vector<http::Header>& headers) {
  std::vector<Header> out;
  for (const auto& [name, value] : headers) {
    bool clean = true;
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // One such byte drops the whole header, not just the byte: "a\x80z" goes, "a\tb" stays.
      clean = clean && (u == '\t' || (u >= 0x20 && u <= 0x7E));
    }
    if (clean) out.emplace_back(core::ascii_lower(name), value);
  }
  return out;
}

TransportError classify_failure(const http::HttpError& e) {
  using K = http::HttpError::Kind;
  // Without a default, a compiler can warn about a new kind; until it has a case it counts as
  // other.
  switch (e.kind) {
    case K::timed_out:
      return {TransportError::Kind::timed_out, e.text};
    case K::cannot_connect:
    case K::tls:
    case K::transport:
      return {TransportError::Kind::not_answering, e.text};
    case K::bad_address:
    case K::address_refused:
    case K::too_large:
    case K::bad_header:
    case K::cancelled:
      break;
  }
  return {TransportError::Kind::other, e.text};
}

CurlHttpTransport::CurlHttpTransport(CurlTransportSettings settings) : settings_(std::move(settings)) {
  // send_lines() dereferences the clock unchecked, so a null one is replaced here.
  if (!settings_.clock) settings_.clock = &runtime::system_clock();
}

std::expected<std::shared_ptr<http::HttpClient>, std::string> CurlHttpTransport::client(bool loopback) {
  Slot& slot = loopback ? loopback_ : other_;
  // Concurrent first calls wait for one build. A failed build is kept as well, and later requests
  // get the same error text.
  std::call_once(slot.once, [&] {
    http::HttpClientSettings s;
    s.extra_ca_file = settings_.extra_ca_file;
    s.clock = settings_.clock;
    slot.client = http::HttpClient::create(std::move(s));
  });
  return slot.client;
}

namespace {

http::RequestOptions options_for(const HttpRequest& request) {
  http::RequestOptions o;
  o.time_limit = request.timeout;
  o.max_body = max_reply_bytes;
  // A request meant for this computer goes to it directly, never through a proxy, and must land
  // on it, whatever "localhost" resolved to.
  if (request.loopback) {
    o.no_proxy = true;
    o.address_check = [](const asio::ip::address& a) { return is_loopback_address(a); };
  }
  return o;
}

// The next piece of a stream, or nothing when `deadline` passed first.
asio::awaitable<std::optional<std::optional<http::StreamItem>>> next_before(http::HttpStream& stream,
                                                                           runtime::Clock& clock,
                                                                           runtime::Instant deadline) {
  // The outer optional is empty at the deadline, the inner one at the end of the stream.
  co_return co_await stream.next_until(clock, deadline);
}

TransportError timed_out() { return {TransportError::Kind::timed_out, "The server didn't answer in time."}; }

}  // namespace

// Taken by value, so the coroutine owns the request across its waits.
asio::awaitable<TransportResult> CurlHttpTransport::send(HttpRequest request) {
  core::expect_no_settings_lock("a network call");
  auto c = client(request.loopback);
  if (!c) co_return std::unexpected(TransportError{TransportError::Kind::other, c.error()});
  auto got = co_await (*c)->send(build_http_request(request), options_for(request));
  if (!got) co_return std::unexpected(classify_failure(got.error()));
  co_return HttpResponse{convert_headers(got->headers), std::move(got->body), got->status};
}

asio::awaitable<TransportResult> CurlHttpTransport::send_lines(HttpRequest request, LineHandler handler) {
  core::expect_no_settings_lock("a network call");
  auto c = client(request.loopback);
  if (!c) co_return std::unexpected(TransportError{TransportError::Kind::other, c.error()});
  runtime::Clock& clock = *settings_.clock;
  auto options = options_for(request);
  // The reader keeps the deadlines: one for the head, then a fresh one for every piece.
  options.whole_transfer_limit = false;
  // Set before the stream is opened, so the opening counts against the wait for the head.
  auto deadline = clock.now() + request.timeout;
  auto opened = co_await (*c)->stream(build_http_request(request), std::move(options));
  if (!opened) co_return std::unexpected(classify_failure(opened.error()));
  http::HttpStream stream = std::move(*opened);

  auto first = co_await next_before(stream, clock, deadline);
  if (!first) co_return std::unexpected(timed_out());
  if (!*first) co_return std::unexpected(TransportError{TransportError::Kind::not_answering, "The server sent no answer."});
  if (auto* e = std::get_if<http::HttpError>(&**first)) co_return std::unexpected(classify_failure(*e));
  const auto& head = std::get<http::StreamHead>(**first);
  HttpResponse response{convert_headers(head.headers), {}, head.status};

  if (head.status < 200 || head.status > 299) {
    // The body only explains the status: its first 4,096 bytes, whatever stops the reading.
    while (response.body.size() < max_error_body_bytes) {
      auto item = co_await next_before(stream, clock, clock.now() + request.timeout);
      if (!item || !*item) break;
      auto* piece = std::get_if<std::string>(&**item);
      if (!piece) break;
      // With 4,000 bytes held, 96 more are taken.
      response.body.append(piece->substr(0, max_error_body_bytes - response.body.size()));
    }
    co_return response;
  }

  LineSplitter lines(std::move(handler));
  for (;;) {
    // With a time-out of 5 s, a piece every 4 s keeps the answer going however long it takes.
    auto item = co_await next_before(stream, clock, clock.now() + request.timeout);
    if (!item) co_return std::unexpected(timed_out());
    // Only this way out leads to finish(); after a time-out or an error an unfinished last line is
    // dropped.
    if (!*item) break;
    if (auto* e = std::get_if<http::HttpError>(&**item)) co_return std::unexpected(classify_failure(*e));
    auto* piece = std::get_if<std::string>(&**item);
    if (!piece) continue;
    const auto outcome = lines.feed(*piece);
    if (outcome == LineSplitter::Outcome::stopped) co_return response;
    if (outcome == LineSplitter::Outcome::too_long)
      co_return std::unexpected(TransportError{TransportError::Kind::other, "A line of the answer is longer than 1 MiB."});
  }
  (void)lines.finish();
  co_return response;
}

std::shared_ptr<HttpTransport> shared_http_transport() {
  static const std::shared_ptr<HttpTransport> transport = std::make_shared<CurlHttpTransport>();
  return transport;
}

}  // namespace qm::intel::ai
