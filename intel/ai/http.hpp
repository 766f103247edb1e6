#pragma once
// The HTTP transport of the model clients (`HttpTransport`): one interface with two
// operations, `send` (the whole body) and `send_lines` (a 2xx body handed over line by line),
// and its one implementation over the program's HTTP client (http/).
//
// The implementation keeps two HTTP clients, each built once on first use: one for requests
// flagged loopback (no proxy at all, and every connection must land on a loopback address,
// whatever a name resolved to), one for all others (the environment's proxy as libcurl reads
// it). Neither follows redirects. Both cap a body at 16 MiB and `send_lines` cuts lines at
// 1 MiB; past either limit the request fails as `TransportError::other`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_client.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace qm::intel::ai {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // compact JSON text
  runtime::Duration timeout{};
  std::string method = "GET";  // POST only when exactly "POST"
  bool loopback = false;
};

struct HttpResponse {
  std::vector<Header> headers;  // names in lower case; values with bytes outside tab and 0x20-0x7E left out
  std::string body;
  std::uint16_t status = 0;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct TransportError {
  enum class Kind : std::uint8_t { not_answering, timed_out, other };
  Kind kind = Kind::other;
  std::string text;  // other: the HTTP client's description (never a header, query or body)
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

enum class LineStep : std::uint8_t { proceed, stop };
using LineHandler = std::function<LineStep(std::string_view line)>;
using TransportResult = std::expected<HttpResponse, TransportError>;

// Limits on what a model server or provider may send.
inline constexpr std::size_t max_reply_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_line_bytes = 1024 * 1024;
inline constexpr std::size_t max_error_body_bytes = 4096;

class HttpTransport {
 public:
  virtual ~HttpTransport();
  // A fixed type name, for debugging.
  virtual std::string fmt() const = 0;
  // The whole exchange, from connecting to the body's last byte, under the request's time-out.
  virtual asio::awaitable<TransportResult> send(HttpRequest request) = 0;
  // The head under the time-out, then each wait for a piece under a fresh one. A 2xx body goes
  // to `handler` line by line (the answer's body is then empty); another status keeps the
  // first 4,096 bytes of its body and calls no handler.
  virtual asio::awaitable<TransportResult> send_lines(HttpRequest request, LineHandler handler) = 0;
};

// The same interface under the name the streamed-draft and assistant code use.
using ModelTransport = HttpTransport;

// Cuts a body into lines: at each line feed, decoded as UTF-8 (invalid sequences replaced),
// carriage returns at the end removed; a last line without line feed at finish().
class LineSplitter {
 public:
  explicit LineSplitter(LineHandler handler, std::size_t max_line = max_line_bytes)
      : handler_(std::move(handler)), max_line_(max_line) {}
  enum class Outcome : std::uint8_t { more, stopped, too_long };
  Outcome feed(std::string_view piece);
  Outcome finish();

 private:
  Outcome deliver(std::string_view line);
  LineHandler handler_;
  std::size_t max_line_;
  std::string buffer_;
};

struct CurlTransportSettings {
  std::optional<std::string> extra_ca_file;  // tests: their own authority
  runtime::Clock* clock = &runtime::system_clock();
};

class CurlHttpTransport final : public HttpTransport {
 public:
  explicit CurlHttpTransport(CurlTransportSettings settings = {});
  std::string fmt() const override { return "HttpClientTransport"; }
  asio::awaitable<TransportResult> send(HttpRequest request) override;
  asio::awaitable<TransportResult> send_lines(HttpRequest request, LineHandler handler) override;

  // The client of the loopback flag, or the text of the failure that kept it from being built.
  std::expected<std::shared_ptr<api::http::HttpClient>, std::string> client(bool loopback);

 private:
  struct Slot {
    std::once_flag once;
    std::expected<std::shared_ptr<api::http::HttpClient>, std::string> client = std::unexpected(std::string());
  };
  CurlTransportSettings settings_;
  Slot loopback_;
  Slot other_;
};

// The process's transport, built on first use.
std::shared_ptr<HttpTransport> shared_http_transport();

// The request as the HTTP client takes it: POST only for exactly "POST", "content-type:
// application/json" first when a body is present.
api::http::HttpRequest build_http_request(const HttpRequest& request);
// The answer's headers as the model clients see them.
std::vector<Header> convert_headers(const std::vector<api::http::Header>& headers);
TransportError classify_failure(const api::http::HttpError& e);
// True for 127.0.0.0/8, ::1 and an IPv4-mapped 127.x.x.x.
bool is_loopback_address(const asio::ip::address& a);

}  // namespace qm::intel::ai
