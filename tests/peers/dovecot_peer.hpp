#pragma once
// Shared set-up of the tests against the Dovecot servers that dovecot.sh starts as ctest
// fixtures (header-only; peer tests only): where each variant listens, clients signed in as its
// user, and doveadm acting on the mailbox as another client would.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "imap/client.hpp"
#include "runtime/runtime.hpp"

namespace qm::imap::peers {

struct Peer {
  std::map<std::string, std::string> env;
  std::uint16_t port(const char* key) const { return static_cast<std::uint16_t>(std::stoi(env.at(key))); }
  std::string config() const { return env.at("QM_PEER_DIR") + "/dovecot.conf"; }
  std::string user() const { return env.at("QM_PEER_USER"); }
};

inline Peer peer(const std::string& variant) {
  const char* state = std::getenv("QM_PEERS_STATE");
  if (!state) throw std::runtime_error("QM_PEERS_STATE is not set: run through ctest");
  std::ifstream in(std::string(state) + "/dovecot-" + variant + "/peer.env");
  if (!in) throw std::runtime_error("no peer.env for " + variant);
  Peer p;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    p.env[line.substr(0, eq)] = value;
  }
  return p;
}

// A shell word: every argument goes to the shell single-quoted.
inline std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs doveadm on the peer's configuration for its user; `input` goes to its standard input.
// Returns its standard output; throws when it fails.
inline std::string doveadm(const Peer& p, const std::string& command, const std::vector<std::string>& args,
                           const std::string& input = {}) {
  std::string line = "doveadm -c " + shell_word(p.config()) + " " + command + " -u " + shell_word(p.user());
  for (const auto& a : args) line += " " + shell_word(a);
  std::string out;
  int status;
  if (!input.empty()) {
    FILE* f = ::popen((line + " >/dev/null").c_str(), "w");
    if (!f) throw std::runtime_error("popen failed");
    std::fwrite(input.data(), 1, input.size(), f);
    status = ::pclose(f);
  } else {
    FILE* f = ::popen(line.c_str(), "r");
    if (!f) throw std::runtime_error("popen failed");
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
    status = ::pclose(f);
  }
  if (status != 0 && command == "mailbox create" && !args.empty()) {
    // Under many sessions of the same user at once, Dovecot may make the folder and still answer
    // "Mailbox already exists"; every test creates folders of names only it uses, so a folder that
    // is there now is the one just made.
    try {
      doveadm(p, "mailbox status", {"messages", args.back()});
      return out;
    } catch (const std::runtime_error&) {
    }
  }
  if (status != 0) throw std::runtime_error("doveadm " + command + " failed: " + line);
  return out;
}

// A folder name of this run: the fixtures live as long as one ctest run, the names stay apart
// when a test binary is run again by hand.
// A folder name no other test process uses on the shared peer: process ids come round again
// within one run of the whole suite (the kernel's limit can be as low as 32768), so a random part
// is added to them.
inline std::string unique_folder(const std::string& base) {
  static const std::string run = [] {
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1'000'000'000u);
  }();
  return base + "-" + run;
}

struct Rig {
  runtime::Runtime rt{2};

  std::shared_ptr<ImapClient> client(const Peer& p, core::Security security, std::string password,
                                     bool trust_ca = true) {
    ImapClientSettings s;
    const bool tls = security == core::Security::tls;
    s.endpoint = {"127.0.0.1", p.port(tls ? "QM_PEER_PORT_IMAPS" : "QM_PEER_PORT_IMAP"), security};
    s.username = p.user();
    s.address = s.username + "@quillmarch.test";
    s.credential = {MailCredential::Password{std::move(password)}};
    ImapClientEnvironment env;
    if (trust_ca) env.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"));
    return ImapClient::create(rt.executor(), s, env);
  }
  std::shared_ptr<ImapClient> client(const Peer& p) {
    return client(p, core::Security::tls, p.env.at("QM_PEER_PASSWORD"));
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return runtime::block_on(rt.executor(), std::move(aw));
  }
};

// Adds a mail user of the caller's own to the peer's passwd-file with the first user's ids, in
// one write (other tests append at the same time). The server may notice it a moment later.
inline void add_mail_user(const Peer& p, const std::string& name, const std::string& password) {
  const std::string dir = p.env.at("QM_PEER_DIR");
  std::string uid_gid = "8:8";
  {
    std::ifstream in(dir + "/users");
    std::string first;
    std::getline(in, first);
    // name:{PLAIN}password:uid:gid::home; the password may hold ':', so count from the end.
    const auto home = first.rfind("::");
    const auto gid = first.rfind(':', home - 1);
    const auto uid = first.rfind(':', gid - 1);
    uid_gid = first.substr(uid + 1, home - uid - 1);
  }
  const std::string line = name + ":{PLAIN}" + password + ":" + uid_gid + "::" + dir + "/home/" + name + "\n";
  std::ofstream(dir + "/users", std::ios::app) << line << std::flush;
}

}  // namespace qm::imap::peers
