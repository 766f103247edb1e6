/*
 * Turns the low-level text of a failed connection into the sentence the user reads.
 * explain_connection_error normalizes and lowercases the text, then tries groups of words in a
 * fixed order; the first group found decides the sentence. Time-outs and unknown failures end with
 * port_hint, which may add security_hint, while a refusal asks security_hint directly.
 */
#include "core/connection_hints.hpp"

#include <initializer_list>

#include "core/net_error_text.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Plain substring search, so the words must be in lower case like the text they are compared with.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string security_hint(std::uint16_t port, ProviderKind kind, bool security_hint_allowed) {
  if (!security_hint_allowed || kind == ProviderKind::icloud || kind == ProviderKind::outlook ||
      kind == ProviderKind::proton || (port != 465 && port != 587))
    return {};
  // Names the counterpart of the port in use: 465 leads to 587 and 587 to 465, the two ports the
  // test above lets through.
  const std::string_view other = port == 465 ? "587 with STARTTLS" : "465 with SSL/TLS";
  const std::string subject = kind == ProviderKind::custom
                                  ? std::string("Many providers also accept")
                                  : std::string(preset_for(kind).name) + " also accepts";
  return " " + subject + " port " + std::string(other) + ".";
}

std::string port_hint(std::uint16_t port, ProviderKind kind, bool security_hint_allowed) {
  // Proton is left out below even on these ports, so it gets the general advice.
  const bool common = port == 993 || port == 143 || port == 465 || port == 587 || port == 25;
  if (common && kind != ProviderKind::proton)
    return " A VPN, a firewall, or an office, school or hotel network may be blocking port " + std::to_string(port) +
           "." + security_hint(port, kind, security_hint_allowed);
  return " Check the server name, the port and your connection.";
}

std::string explain_connection_error(std::string_view failure, std::string_view host, std::uint16_t port,
                                     ProviderKind kind, bool security_hint_allowed) {
  const std::string who = std::string(host) + ":" + std::to_string(port);
  const std::string t = to_lower(normalize_network_error(failure));
  const bool proton = kind == ProviderKind::proton;

  // Comes first because "starttls timeout" also contains "tls" and "timeout", which later groups
  // look for.
  if (contains_any(t, {"response timeout", "greeting timeout", "ehlo timeout", "starttls timeout"}))
    return who + " took too long to answer. A slow or busy network can cause this.";
  // Must stay ahead of the "ssl" and "tls" group, or a certificate failure that mentions either
  // would be explained as a wrong security setting.
  if (contains_any(t, {"certificate", "cert_", "unknown_ca", "unknownissuer"}))
    return proton ? "Bridge's certificate isn't trusted on this computer. In Proton Mail Bridge, install or export its "
                    "certificate, then try again."
                  : who + " didn't present a certificate this computer trusts, so Quillmarch didn't connect.";
  if (contains_any(t, {"refused", "econnrefused"}))
    return proton ? "Nothing is answering at " + who + ". Make sure Proton Mail Bridge is running, and check the port it shows."
                  : "Nothing is answering at " + who + ". Check the port." +
                        security_hint(port, kind, security_hint_allowed);
  if (contains_any(t, {"handshake", "wrong_version", "ssl", "tls"}))
    return who + " didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or "
                 "STARTTLS) or the port your provider lists.";
  if (contains_any(t, {"nodename", "servname", "unknown host", "dns", "resolve", "lookup address", "no such host"}))
    return "Couldn't find " + std::string(host) + ". Check the server name.";
  // The general time-out comes after the named dialogue limits, which would match "timeout" too.
  if (contains_any(t, {"timed out", "timeout"}))
    return who + " didn't answer in time." + port_hint(port, kind, security_hint_allowed);
  return "Couldn't reach " + who + ". Check the server name and your connection." +
         port_hint(port, kind, security_hint_allowed);
}

}  // namespace qm::core
