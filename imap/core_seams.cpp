/*
 * Decides which servers and accounts test-only mode allows, and words the sentence for a failed
 * connection. Both checks return nothing when access is allowed and a finished refusal otherwise.
 * The explanation is chosen by searching the lower-cased technical text for known phrases; the
 * first match wins, so the order of the branches is part of the result.
 */
#include "imap/core_seams.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/unicode.hpp"

namespace qm::imap {
namespace {

const char* kTestDomain = "quillmarch.test";

// Judges the text alone and resolves nothing, so a host name other than localhost is refused
// wherever it points. All of 127.x.x.x counts, as does ::1.
bool is_loopback_host(std::string_view host) {
  host = core::trim(host);
  // Brackets as in "[::1]" must go before the text is parsed as an address. The size test keeps
  // front() and back() off an empty string.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (core::iequals_ascii(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool contains_any(std::string_view t, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (t.find(w) != std::string_view::npos) return true;
  return false;
}

// Starts with a space because it is appended straight to a sentence. Port 993 gets the
// blocked-port hint; port 1143, or any port with Proton, gets the general one.
std::string port_hint(const ServerEndpoint& e, ProviderKind kind) {
  const auto p = e.port;
  if ((p == 993 || p == 143 || p == 465 || p == 587 || p == 25) && kind != ProviderKind::proton)
    return " A VPN, a firewall, or an office, school or hotel network may be blocking port " + std::to_string(p) + ".";
  return " Check the server name, the port and your connection.";
}

}  // namespace

std::optional<std::string> check_test_server(bool test_only, bool allow_emulator_host, std::string_view host) {
  if (!test_only || is_loopback_host(host)) return std::nullopt;
  if (allow_emulator_host && core::trim(host) == "10.0.2.2") return std::nullopt;
  return "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not " +
         std::string(host) + ".";
}

std::optional<std::string> check_test_account(bool test_only, std::string_view address) {
  if (!test_only) return std::nullopt;
  const auto a = core::trim(address);
  const auto at = a.rfind('@');
  if (at != std::string_view::npos && at > 0 && core::iequals_ascii(a.substr(at + 1), kTestDomain)) return std::nullopt;
  return std::string("Test-only mode (an AI agent is running Quillmarch): only test accounts at @") + kTestDomain +
         " are allowed, not " + std::string(address) + ".";
}

// The IMAP client passes the security-hint flag off, so the security hint is always empty here.
std::string explain_connection_error(std::string_view technical, const ServerEndpoint& e, ProviderKind kind, bool) {
  const std::string who = e.host + ":" + std::to_string(e.port);
  const std::string t = core::ascii_lower(technical);
  const bool proton = kind == ProviderKind::proton;
  // Must come first: "starttls timeout" also contains "tls" and "timeout", and a later branch
  // would give it another sentence.
  if (contains_any(t, {"response timeout", "greeting timeout", "ehlo timeout", "starttls timeout"}))
    return who + " took too long to answer. A slow or busy network can cause this.";
  // Must stay ahead of the handshake branch, since a text like "ssl: certificate verify failed"
  // matches both.
  if (contains_any(t, {"certificate", "cert_", "unknown_ca", "unknownissuer"}))
    return proton ? "Bridge's certificate isn't trusted on this computer. In Proton Mail Bridge, install or export its "
                    "certificate, then try again."
                  : who + " didn't present a certificate this computer trusts, so Quillmarch didn't connect.";
  if (contains_any(t, {"refused", "econnrefused"}))
    return proton ? "Nothing is answering at " + who + ". Make sure Proton Mail Bridge is running, and check the port it shows."
                  : "Nothing is answering at " + who + ". Check the port.";
  if (contains_any(t, {"handshake", "wrong_version", "ssl", "tls"}))
    return who + " didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or "
                 "STARTTLS) or the port your provider lists.";
  // Ahead of the plain timeout, so "dns lookup timed out" points to the server name and not to the
  // port.
  if (contains_any(t, {"nodename", "servname", "unknown host", "dns", "resolve", "lookup address", "no such host"}))
    return "Couldn't find " + e.host + ". Check the server name.";
  if (contains_any(t, {"timed out", "timeout"})) return who + " didn't answer in time." + port_hint(e, kind);
  return "Couldn't reach " + who + ". Check the server name and your connection." + port_hint(e, kind);
}

std::string normalize_network_error(std::string_view technical) { return std::string(technical); }

}  // namespace qm::imap
