/*
 * Sends one form POST to a mailing list's address and follows redirects in its own loop, so that
 * each new address passes check_hop before anything is sent to it. The request options add two
 * later checks, on resolved addresses and on the connection's address, because a host name tells
 * nothing about where it leads. A single deadline taken before the first hop bounds the whole
 * loop. The client and the core's unsubscriber are both made lazily under a mutex and then reused.
 */
#include "api/unsubscribe.hpp"

#include "api/api_core.hpp"
#include "api/intel_helpers.hpp"
#include "api/message/images.hpp"
#include "core/unicode.hpp"
#include "core/test_mode.hpp"
#include "reader/whatwg_url.hpp"

namespace qm::api {

namespace {

using http::HttpError;
using K = HttpError::Kind;

// Both the resolver and the address check can end in address_refused; mapping that kind here gives
// the same sentence as check_hop, whichever stage refused.
std::string hop_error_text(const HttpError& error) {
  if (error.kind == K::address_refused) return std::string(unsubscribe_local_text);
  return error.text;
}

// The address as the WHATWG parser reads it, or nothing.
std::optional<reader::WhatwgUrl> parse_address(std::string_view text) { return reader::parse_whatwg_url(core::trim(text)); }

}  // namespace

HttpUnsubscriber::HttpUnsubscriber(core::TestOnly test_mode, http::HttpClientSettings settings)
    : test_mode_(std::move(test_mode)), settings_(std::move(settings)) {
  // Replaces whatever limit the caller's settings carried. one_click computes its deadline from
  // this value.
  settings_.time_limit = std::chrono::seconds(20);
}

std::string HttpUnsubscriber::describe() const {
  return std::string("HttpUnsubscriber { test_only: ") + (test_mode_.active ? "true" : "false") + " }";
}

// An empty cell_ means that no attempt was made yet. The lock is held during creation, so two
// first requests at once still build one client; after a failure each later call returns the same
// error without trying again.
std::expected<std::shared_ptr<http::HttpClient>, std::string> HttpUnsubscriber::client() {
  std::lock_guard lock(mu_);
  if (!cell_) {
    auto made = http::HttpClient::create(settings_);
    if (made) cell_ = std::move(*made);
    else cell_ = std::unexpected(std::move(made.error()));
  }
  return *cell_;
}

std::optional<std::string> HttpUnsubscriber::check_hop(const reader::WhatwgUrl& url, bool first) const {
  if (url.scheme != "https") return std::string(unsubscribe_https_text);
  if (!url.host || url.host->empty()) return std::string("The address isn't a web address.");
  // Test-only mode allows only servers on this computer; a redirect away from them is stopped
  // (its answer is the result), the first address is refused outright.
  if (first) {
    // The variable holds a value when the host is allowed; the refusal is the error case.
    if (auto refused = core::check_test_server(test_mode_.active, test_mode_.emulator_host, *url.host); !refused)
      return refused.error();
  }
  std::string_view host = *url.host;
  // A URL writes an IPv6 literal in brackets, which make_address does not accept: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  // Parsing fails for a name such as "list.example", and the name then passes this step; its
  // addresses are judged later by the resolver in one_click.
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && !is_fetchable_address(test_mode_.active, test_mode_.emulator_host, address))
    return std::string(unsubscribe_local_text);
  return std::nullopt;
}

// The address is taken by value so that it lives in the coroutine across its suspensions. The
// unsubscriber itself must also outlive the call, since the loop goes on using its members.
asio::awaitable<std::expected<std::uint16_t, std::string>> HttpUnsubscriber::one_click(std::string address) {
  auto c = client();
  if (!c) co_return std::unexpected(c.error());
  auto url = parse_address(address);
  if (!url) co_return std::unexpected(std::string("The address isn't a web address."));
  if (auto refused = check_hop(*url, true)) co_return std::unexpected(std::move(*refused));

  // Copied into locals so that the callbacks below hold plain values instead of a pointer to this
  // object.
  const bool test_only = test_mode_.active;
  const bool emulator = test_mode_.emulator_host;
  http::RequestOptions options;
  options.no_proxy = true;
  options.address_check = [test_only, emulator](const asio::ip::address& a) {
    return is_fetchable_address(test_only, emulator, a);
  };
  options.resolver = [test_only, emulator](std::string host)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, HttpError>> {
    auto found = co_await lookup_picture_host(std::move(host));
    if (!found) co_return std::unexpected(HttpError{K::cannot_connect, std::move(found.error())});
    std::vector<asio::ip::address> kept;
    for (const auto& a : *found)
      if (is_fetchable_address(test_only, emulator, a)) kept.push_back(a);
    if (kept.empty()) co_return std::unexpected(HttpError{K::address_refused, std::string(unsubscribe_local_text)});
    co_return kept;
  };
  // The client's own clock, so the deadline and the client's time limits move together, also under
  // a manual clock in tests.
  runtime::Clock& clock = *(*c)->settings().clock;
  const auto deadline = clock.now() + settings_.time_limit;
  http::HttpRequest request{"POST", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "List-Unsubscribe=One-Click"};
  // Each hop is opened as a stream and dropped after its head: the answer's body is never read,
  // however large the list's page is.
  for (std::size_t visited = 1;; ++visited) {
    // Each hop gets only what is left: after 15 seconds spent on the first, the second has 5.
    const auto left = deadline - clock.now();
    if (left <= runtime::Duration::zero()) co_return std::unexpected(std::string("The server didn't answer in time."));
    options.time_limit = left;
    request.url = url->href();
    auto stream = co_await (*c)->stream(request, options);
    if (!stream) co_return std::unexpected(hop_error_text(stream.error()));
    auto first = co_await stream->next();
    if (!first) co_return std::unexpected(std::string("The connection failed: no answer came."));
    if (auto* error = std::get_if<HttpError>(&*first)) co_return std::unexpected(hop_error_text(*error));
    const auto* head = std::get_if<http::StreamHead>(&*first);
    if (!head) co_return std::unexpected(std::string("The connection failed: the answer had no head."));
    const std::uint16_t status = head->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::optional<std::string> location;
    for (const auto& [name, value] : head->headers)
      if (core::iequals_ascii(name, "Location")) {
        // The first Location header wins if the answer repeats it.
        location = value;
        break;
      }
    // At most four redirects: a fifth redirect answer is itself the result.
    if (!redirect || !location || visited > 4) co_return status;
    // Resolved against the current address; a target that can't be used makes the redirect's own
    // status the result.
    auto next = redirect_target(*url, *location);
    if (!next) co_return status;
    // In test-only mode a redirect away from this computer stops there.
    if (test_only && !core::is_loopback_host(next->host.value_or(""))) co_return status;
    if (auto refused = check_hop(*next, false)) co_return std::unexpected(std::move(*refused));
    // 307 and 308 repeat the POST unchanged. The other redirects continue as a GET, and the form
    // body and its Content-Type must go with the method.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.headers.clear();
    }
    // Done last, because the target was resolved against the old address.
    url = std::move(next);
  }
}

std::shared_ptr<Unsubscriber> unsubscriber_for(ApiCore& core) {
  // Held through creation, so callers arriving together share one unsubscriber. The returned
  // pointer keeps it alive even if the slot is given another one later.
  std::lock_guard lock(core.unsubscriber.mu);
  if (!core.unsubscriber.unsubscriber)
    core.unsubscriber.unsubscriber = std::make_shared<HttpUnsubscriber>(core.test_mode, core.web_client);
  return core.unsubscriber.unsubscriber;
}

}  // namespace qm::api
