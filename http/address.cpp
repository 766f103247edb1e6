/*
 * Reads an address with two parsers, libcurl and Boost.URL, and accepts it only when both find the
 * same host. Scheme and host come from libcurl, in lower case and without IPv6 brackets, while the
 * user, query and fragment flags combine what either parser saw. A failed reading gives nullopt,
 * for which host_or_text falls back to the original text.
 */
#include "http/address.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "core/unicode.hpp"

namespace qm::api::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// One part of the address, or nothing when the address has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // curl_url_get allocates the text; the owner frees it even if building the std::string throws.
  CurlText owned(raw);
  return std::string(raw);
}

std::string without_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::optional<AddressReading> read_address(std::string_view text) {
  // libcurl reads a C string: a NUL would end the address early.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string whole(text);
  if (curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;

  auto written = boost::urls::parse_uri(text);
  if (!written || !written->has_authority()) return std::nullopt;
  AddressReading out;
  out.scheme = core::ascii_lower(*scheme);
  out.host = core::ascii_lower(without_brackets(*host));
  if (core::ascii_lower(without_brackets(std::string(written->encoded_host()))) != out.host) return std::nullopt;
  // One parser finding a part is enough to set its flag.
  out.has_userinfo = part(url.get(), CURLUPART_USER).has_value() || part(url.get(), CURLUPART_PASSWORD).has_value() ||
                     written->has_userinfo();
  out.has_query = part(url.get(), CURLUPART_QUERY).has_value() || written->has_query();
  out.has_fragment = part(url.get(), CURLUPART_FRAGMENT).has_value() || written->has_fragment();
  return out;
}

std::string host_or_text(const std::optional<AddressReading>& reading, std::string_view text) {
  return reading ? reading->host : std::string(text);
}

}  // namespace qm::api::http
