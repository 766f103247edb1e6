#pragma once
// Domains as the phishing check, the pre-send checks and the outside-assistant screening
// compare them: the registrable part of a host name, and the host a link really goes to.
// Pure functions over any bytes; each runs in time linear in its argument.

#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

// The organisation part of a host name or mail domain: the text lower-cased (full Unicode)
// and split at "."; empty pieces dropped. No piece gives "", one or two pieces are joined
// again; with more, the last three when the last two are one of "co.uk", "co.in", "com.au",
// "co.jp", "com.br", "org.uk", "ac.uk", "gov.in", "net.in", or a country's two-letter code
// after a name its registry keeps for a kind of organisation ("com.mx", "co.nz", "gob.es"),
// otherwise the last two.
// Results are compared as exact texts to group hosts and addresses by organisation.
std::string registrable_domain(std::string_view host);

// The lower-cased host of a link's address, read as the browser the user clicks in reads it:
// the text trimmed of white space, then what follows the first "://", cut at the first "/",
// "?" or "#" (and, for the schemes a browser treats as special (http, https, ws, wss, ftp,
// file), also at "\", which such a browser reads as "/"), then what follows the last "@"
// (user information), then inside "[...]" for an IPv6 address or before the first ":" (the
// port). Nothing without "://" or when the host is empty.
//
// Cutting at "\" matters: "https://evil.example\@paypal.com/" opens evil.example, and a
// reader that kept the part after "@" would call it paypal.com.
std::optional<std::string> href_host(std::string_view link);

// `text` with each character drawn as a full stop replaced by ".": the ones a browser's host
// reading takes as a label separator (U+3002 IDEOGRAPHIC FULL STOP, U+FF0E FULLWIDTH FULL STOP,
// U+FF61 HALFWIDTH IDEOGRAPHIC FULL STOP) and the look-alikes that fold to "." (U+2024 ONE DOT
// LEADER, U+FE52 SMALL FULL STOP), so that a link's text "www.paypal\u2024com" reads as the
// domain it shows. For comparing a link's shown text with a domain.
std::string fold_dot_lookalikes(std::string_view text);

}  // namespace qm::core
