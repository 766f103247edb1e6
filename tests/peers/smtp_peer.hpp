#pragma once
// Shared set-up of the SMTP peer tests (header-only; peer tests only): where the servers that
// postfix.sh and smtp_variants.sh start listen, and sender records aimed at them.

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "runtime/runtime.hpp"
#include "smtp/dialogue.hpp"

namespace qm::smtp::peers {

struct PeerEnv {
  std::map<std::string, std::string> values;
  const std::string& at(const std::string& key) const { return values.at(key); }
  std::uint16_t port(const std::string& key) const { return static_cast<std::uint16_t>(std::stoi(values.at(key))); }
};

// STATE/<name>/peer.env as the start script wrote it.
inline PeerEnv peer_env(const std::string& name) {
  const char* state = std::getenv("QM_PEERS_STATE");
  if (!state) throw std::runtime_error("QM_PEERS_STATE is not set: run through ctest");
  std::ifstream in(std::string(state) + "/" + name + "/peer.env");
  if (!in) throw std::runtime_error("no peer.env for " + name);
  PeerEnv env;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    env.values[line.substr(0, eq)] = value;
  }
  return env;
}

// A sender record for a server on this computer whose certificate comes from `ca_file`.
inline SmtpSenderRecord record_for(std::uint16_t port, core::Security security, std::string user, std::string password,
                                   const std::string& ca_file) {
  SmtpSenderRecord r;
  r.server = {"127.0.0.1", port, security};
  r.username = std::move(user);
  r.credential = {imap::MailCredential::Password{std::move(password)}};
  auto tls = runtime::make_tls_client_context(ca_file);
  if (!tls) throw std::runtime_error(tls.error());
  r.transport.tls = *tls;
  return r;
}

}  // namespace qm::smtp::peers
