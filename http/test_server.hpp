#pragma once
// For tests: the local web server of tests/peers/fake_authority.py, started on a free loopback
// port for one test (or one suite) and stopped with it (header-only; tests only).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/source_dir.hpp"

namespace qm::api::http::testing {

class FakeWebServer {
 public:
  explicit FakeWebServer(std::vector<std::string> args = {}) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = core::source_dir() + "/tests/peers/fake_authority.py";
    std::vector<std::string> argv_s = {"/usr/bin/python3", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server goes with the test process, also when a time-out kills that one.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    const bool ok = f && fgets(line, sizeof line, f);
    if (f) fclose(f);
    if (!ok) throw std::runtime_error("the fake web server did not start");
    port_ = static_cast<unsigned short>(std::stoi(line));
  }
  ~FakeWebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace qm::api::http::testing
