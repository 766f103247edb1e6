#pragma once
// TLS client settings shared by every mail connection (IMAP, SMTP).
//
// The settings accept TLS 1.2 and 1.3 only, check the server's certificate chain against the
// system's trusted roots (OpenSSL's default verify paths: Debian's CA bundle), and never send a
// client certificate. Each connection additionally gets the server name for SNI and has the
// certificate checked against that host name or IP address (prepare_tls_client).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "runtime/asio.hpp"

namespace qm::runtime {

using TlsContext = std::shared_ptr<asio::ssl::context>;

// The process's settings, built on first use under a once-only guard and kept for the run; when
// building failed, the failure's text instead (never retried).
const std::expected<TlsContext, std::string>& tls_client_settings();

// The same settings, trusting the certificates in `ca_file` in addition to the system's roots.
// For test servers with a certificate authority made at test time, and the developer tool.
std::expected<TlsContext, std::string> make_tls_client_context(const std::string& ca_file);

// Whether `host` is a DNS name or an IP address (IPv6 without brackets).
bool is_tls_server_name(std::string_view host);

// Prepares a client connection before its handshake: SNI for a DNS name (none for an IP
// address), and verification of the certificate against the name or address. A wildcard in
// the certificate matches only a whole leftmost label ("*.example.com", not "im*.example.com").
std::expected<void, std::string> prepare_tls_client(SSL* ssl, std::string_view host);

// The text of a failed handshake: OpenSSL's reason, with the certificate check's own reason
// when the chain or name was refused.
std::string tls_failure_text(const error_code& ec, SSL* ssl);

}  // namespace qm::runtime
