#pragma once
// Fetching remote pictures for the picture scheme: every picture request of a shown message
// is downloaded here, on the back end's side, under that message's permission.
//
// What a fetch enforces: a token registered by the message view; per token at most 150
// pictures and 41,943,040 bytes, per picture 10,485,760 bytes (counted chunk by chunk as the
// body streams in, so an endless or compressed-to-nothing body stops at the limit); only http
// and https addresses parsed once, by the WHATWG parser, whose serialised form is what the
// HTTP client is given; no host on this computer or the local network, judged on the literal,
// on every address a name resolves to (the resolver's filter) and on the address actually
// connected to, on every hop; at most 4 redirects; no proxy; a generic user agent and no
// Referer; 20 seconds for the whole request; at most 6 downloads at once in the program.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "http/http_client.hpp"
#include "reader/whatwg_url.hpp"
#include "runtime/async_semaphore.hpp"

namespace qm::api {

// "Quillmarch doesn't load pictures from this computer or its local network."
inline constexpr std::string_view local_picture_text =
    "Quillmarch doesn't load pictures from this computer or its local network.";
inline constexpr std::string_view not_a_picture_address = "Not a picture's address.";

// A host name's addresses, or the lookup's error text.
using PictureHostResolve =
    std::function<asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>>(std::string host)>;

// The system's name lookup (getaddrinfo, port 0) on the blocking pool; the addresses in the
// order the system gives them, each once.
asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> lookup_picture_host(std::string host);

class PictureFetcher {
 public:
  static constexpr std::uint64_t picture_limit = 10'485'760;
  static constexpr std::size_t max_redirects = 4;

  explicit PictureFetcher(PictureHostResolve resolve = lookup_picture_host) : resolve(std::move(resolve)) {}

  // Replaceable by tests (a name that resolves to chosen addresses, with no lookup made).
  PictureHostResolve resolve;
  std::uint64_t byte_budget = 41'943'040;
  std::uint32_t picture_budget = 150;
  runtime::AsyncSemaphore permits{6};
};

// A downloaded picture as the scheme answers it (status 200, "Cache-Control: no-store").
struct FetchedPicture {
  std::string media_type;  // lower case, without parameters
  std::string bytes;
};

// The decoded value of the first "key=value" piece of `query` for the one-letter key: "%" and
// two hexadecimal digits become that byte, any other "%" and "+" stay; a piece whose value is
// not valid UTF-8 is skipped.
std::optional<std::string> picture_query_value(std::string_view query, char key);

// Nothing when the address may be fetched, else the refusal: a scheme other than http or
// https, no host, test-only mode's server rule, or an IP address that isn't fetchable.
std::optional<std::string> check_picture_address(const reader::WhatwgUrl& url, bool test_only, bool emulator_host);

// One picture request of the scheme, with the query of its address; the picture, or the
// refusal text (the scheme answers 404 for every refusal; the texts are for tests and the
// developer tool). Without a core: "Not a picture's address.".
asio::awaitable<std::expected<FetchedPicture, std::string>> fetch_remote_picture(std::string query,
                                                                                 std::shared_ptr<ApiCore> core);

// A redirect's Location resolved against the address that gave it (fragment dropped), as the
// WHATWG parser reads the result; nothing when it isn't an absolute address then.
std::optional<reader::WhatwgUrl> redirect_target(const reader::WhatwgUrl& current, std::string_view location);

// "The picture's server answered 404 Not Found." ("<unknown status code>" for a code without a
// standard reason phrase).
std::string picture_status_text(std::uint16_t status);

}  // namespace qm::api
