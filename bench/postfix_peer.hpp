#pragma once
// A Postfix (with its Dovecot) of a benchmark's own, started through the peer script the tests use;
// its settings are read from the script's peer.env. Postfix needs root: without it the benchmark
// that needs it is left out.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace qm::bench {

struct PostfixPeer {
  std::map<std::string, std::string> env;  // QM_PEER_* values
  std::string state;                       // the peer's folder, empty when not started

  // `name` names the state folder; `left_out` is printed when this isn't root.
  bool start(const std::string& name, const std::string& left_out) {
    if (::getuid() != 0) {
      std::cerr << left_out << "\n";
      return false;
    }
    state = "/tmp/qm-" + name + "-" + std::to_string(::getpid());
    const std::string command = std::string(QM_SOURCE_DIR) + "/tests/peers/postfix.sh start " + state + " >/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(state + "/peer.env");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      env[line.substr(0, eq)] = value;
    }
    return true;
  }

  void stop() {
    if (!state.empty()) (void)std::system((std::string(QM_SOURCE_DIR) + "/tests/peers/postfix.sh stop " + state).c_str());
  }
};

}  // namespace qm::bench
