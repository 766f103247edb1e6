/*
 * Checks which host names a prepared client connection accepts, using certificates built in memory
 * and OpenSSL's own name check instead of a handshake. Each table row goes through a helper that
 * prepares a fresh connection, reads back its host flags and applies them to a new certificate.
 * Neither the chain nor the validity dates are examined, so a self-signed certificate is enough.
 */
#include "runtime/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qm::runtime {
namespace {

// A self-signed certificate naming `dns_name` only (in its subject alternative names).
std::shared_ptr<X509> certificate_for(const std::string& dns_name) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions such as
  // the alternative names below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  const std::string san = "DNS:" + dns_name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // Adds a copy, so the extension made above still has to be freed.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// What the host-name check of a connection prepared for `host` says of a certificate naming
// `pattern`: the check runs with the flags the connection carries into its handshake.
bool accepted(const std::string& host, const std::string& pattern) {
  const auto& settings = tls_client_settings();
  EXPECT_TRUE(settings.has_value());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new((*settings)->native_handle()), SSL_free);
  EXPECT_TRUE(prepare_tls_client(ssl.get(), host).has_value());
  const unsigned flags = X509_VERIFY_PARAM_get_hostflags(SSL_get0_param(ssl.get()));
  // X509_check_host gives 1 for a match, 0 for a mismatch and a negative number for an error, so
  // an error counts as not accepted.
  return X509_check_host(certificate_for(pattern).get(), host.data(), host.size(), flags, nullptr) == 1;
}

TEST(Tls, HostNamesMatchWholeLabelWildcardsOnly) {
  struct Case {
    const char* host;
    const char* certificate_names;
    bool accepted;
  } cases[] = {
      {"imap.quillmarch.test", "imap.quillmarch.test", true},
      {"imap.quillmarch.test", "*.quillmarch.test", true},
      {"IMAP.Quillmarch.Test", "*.quillmarch.test", true},
      {"imap.quillmarch.test", "im*.quillmarch.test", false},
      {"imap.quillmarch.test", "*ap.quillmarch.test", false},
      {"imap.quillmarch.test", "i*p.quillmarch.test", false},
      {"a.imap.quillmarch.test", "*.quillmarch.test", false},
      {"quillmarch.test", "*.quillmarch.test", false},
      {"smtp.quillmarch.test", "imap.quillmarch.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.host, c.certificate_names), c.accepted) << c.host << " / " << c.certificate_names;
}

}  // namespace
}  // namespace qm::runtime
