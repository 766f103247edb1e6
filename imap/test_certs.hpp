#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made once per
// test process with the openssl tool in a fresh temporary folder (header-only; tests only).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qm::imap::testing {

struct TestCerts {
  std::string dir, ca, cert, key;
  std::string other_cert, other_key;  // signed by the same CA for "mail.other.test" only
};

// Removes the folder when the test process ends.
struct CertsFolderRemover {
  std::string dir;
  ~CertsFolderRemover() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

inline const TestCerts& test_certs() {
  static const TestCerts certs = [] {
    char tmpl[] = "/tmp/qm-imap-certs-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    const std::string t = tmpl;
    TestCerts c{t, t + "/ca.pem", t + "/server.pem", t + "/server.key", t + "/other.pem", t + "/other.key"};
    const std::string d = c.dir;
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quillmarch Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj '/CN=mail.other.test' "
        ">/dev/null 2>&1 && printf 'subjectAltName=DNS:mail.other.test\\n' > other.cnf && "
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
        "-extfile other.cnf >/dev/null 2>&1";
    static CertsFolderRemover remover{d};
    if (std::system(script.c_str()) != 0) throw std::runtime_error("making test certificates failed");
    return c;
  }();
  return certs;
}

}  // namespace qm::imap::testing
