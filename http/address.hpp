#pragma once
// The one reading of a web address for every decision about where it leads (on this computer or
// not, allowed in test-only mode or not, plain HTTP allowed or not). It is libcurl's own reading,
// the one the connection is made with, so a check and the connection can't disagree on the host.

#include <optional>
#include <string>
#include <string_view>

namespace qm::api::http {

struct AddressReading {
  std::string scheme;  // lower case
  std::string host;    // the host connected to: lower case, an IPv6 literal without its brackets
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};

// The address as libcurl reads it, or nothing when it isn't an absolute address with a host, or
// when the text spells its host in a way that readers take apart: libcurl rewrites numeric forms
// ("2130706433", "0177.0.0.1", "127.1") and decodes percent-escapes, while Boost.URL (which builds
// and rewrites addresses here) stops at an address-like prefix ("127.0.0.1.far.test" and
// "127.0.0.1." read as 127.0.0.1). An address is used only when both read the same host.
std::optional<AddressReading> read_address(std::string_view text);

// The host as it appears in an error or a test-only refusal: the reading's host, or the whole
// text when there is no reading.
std::string host_or_text(const std::optional<AddressReading>& reading, std::string_view text);

}  // namespace qm::api::http
