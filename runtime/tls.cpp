/*
 * Builds TLS client contexts, decides which host strings may serve as server names, and prepares
 * single connections and describes their failures. The context turns on verification of the
 * certificate chain, but the expected name or address is set per connection by
 * prepare_tls_client(), which therefore has to run before the handshake.
 */
#include "runtime/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <exception>

namespace qm::runtime {
namespace {

std::string openssl_error_text() {
  // Takes the oldest error of this thread's queue; the rest is cleared below so that it can't
  // appear in the text of a later failure.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::expected<TlsContext, std::string> build(const std::string* extra_ca_file) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return std::unexpected(openssl_error_text());
    if (SSL_CTX_set_default_verify_paths(native) != 1) return std::unexpected(openssl_error_text());
    // The extra file adds to the default trust locations and doesn't replace them.
    if (extra_ca_file && SSL_CTX_load_verify_locations(native, extra_ca_file->c_str(), nullptr) != 1)
      return std::unexpected("cannot load " + *extra_ca_file + ": " + openssl_error_text());
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

const std::expected<TlsContext, std::string>& tls_client_settings() {
  // Built on the first call and kept, failure included: a failed build is not tried again.
  static const std::expected<TlsContext, std::string> settings = build(nullptr);
  return settings;
}

std::expected<TlsContext, std::string> make_tls_client_context(const std::string& ca_file) { return build(&ca_file); }

bool is_tls_server_name(std::string_view host) {
  if (host.empty()) return false;
  error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  // Addresses are accepted before the label rules, which would refuse the colons of "::1".
  if (!ec) return true;
  // Drops one trailing dot only: "a.." becomes "a." and then fails on its empty last label.
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked by the same branch as the others.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // The test for an empty label must come first: with a leading dot, `i - 1` below would wrap
      // around.
      if (label == 0 || label > 63) return false;
      // Checks the label's last and first character. For "-x.example" the dot is at 2 and the
      // label is 2 long, so index 0 holds the hyphen.
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    // std::isalnum is undefined for negative values, which a plain char may hold.
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    ++label;
  }
  return true;
}

std::expected<void, std::string> prepare_tls_client(SSL* ssl, std::string_view host) {
  const std::string name(host);
  error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) {
    // An IP address is checked against the certificate's IP entries and never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return std::unexpected(openssl_error_text());
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
  // A wildcard stands for one whole label only: "*.example.com", never "im*.example.com"
  // (RFC 6125 allows partial ones but advises against them; OpenSSL accepts them by default).
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The call above only tells the server which name is wanted; this one makes verification compare
  // the certificate with it.
  if (SSL_set1_host(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
  return {};
}

std::string tls_failure_text(const error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl) {
    // The generic error often hides why a certificate was refused, so the verification reason is
    // added in brackets when there is one.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

}  // namespace qm::runtime
