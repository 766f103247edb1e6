#pragma once
// For tests: tests/peers/model_server.py, the scripted model peer, started on a free loopback
// port for one test and stopped with it, with blocking helpers that script its replies and
// read what it recorded (header-only; tests only).

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/source_dir.hpp"

namespace qm::intel::ai::testing {

class ModelPeer {
 public:
  explicit ModelPeer(std::vector<std::string> args = {}) : tls_(!args.empty() && args[0] == "--tls") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"/usr/bin/python3", core::source_dir() + "/tests/peers/model_server.py"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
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
    if (!ok) throw std::runtime_error("the model peer did not start");
    port_ = static_cast<unsigned short>(std::stoi(line));
  }
  ~ModelPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string base(const std::string& path = "", const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }

  // Appends replies (a JSON array text of reply objects) to the peer's queue.
  // One scripted answer with a status and a body given as text, for `script`'s list.
  static std::string reply(int status, std::string_view body) {
    std::string out = R"({"status":)" + std::to_string(status) + R"(,"body":)";
    core::json::append_string(out, body);
    return out + "}";
  }

  void script(const std::string& replies_json) { control("POST", "/control/script", replies_json); }
  // The recorded requests, parsed.
  core::json::Value requests() {
    auto v = core::json::parse(control("GET", "/control/requests", ""), {100});
    if (!v) throw std::runtime_error("the model peer's record didn't parse");
    return *v;
  }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    if (!c) throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    const std::string url = base(path);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("model peer control failed: ") + curl_easy_strerror(rc));
    return answer;
  }

  bool tls_ = false;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace qm::intel::ai::testing
