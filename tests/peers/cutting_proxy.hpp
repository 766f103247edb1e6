#pragma once
// A plain-text proxy on loopback that cuts an IMAP link at a chosen command, for the peer tests.
//
// It relays every connection between a client and a server's plain port, line by line, each in
// threads of its own. The first client line that holds `cut_at` (on any connection) cuts that
// link once: the proxy either passes the command on, waits for the server's tagged answer and
// drops the link without handing it on (`withhold_answer`), or hands the answer on and drops
// the link when the client's next command comes. Every other line, and every later connection,
// is relayed untouched.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::peers {

class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t server_port, std::string cut_at, bool withhold_answer)
      : server_port_(server_port), cut_at_(std::move(cut_at)), withhold_(withhold_answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~CuttingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    std::vector<std::thread> links;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      links = std::move(links_);
    }
    for (auto& t : links) t.join();
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  static bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') return true;
    }
    return false;
  }
  static void send_all(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(server_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(client);
      open_.push_back(server);
      links_.emplace_back([this, client, server] {
        relay(client, server);
        std::lock_guard done(mu_);
        std::erase(open_, client);
        std::erase(open_, server);
        ::close(client);
        ::close(server);
      });
    }
  }

  // Until either side closes (or the cut).
  void relay(int client, int server) {
    std::mutex mu;
    std::string withheld_tag;  // the tagged answer that is not handed on
    std::atomic<bool> done{false};
    auto drop = [&] {
      done = true;
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    };
    std::thread from_server([&] {
      std::string line;
      while (!done && read_line(server, line)) {
        {
          std::lock_guard lock(mu);
          if (!withheld_tag.empty() && line.starts_with(withheld_tag + " ")) {
            drop();
            return;
          }
        }
        send_all(client, line);
      }
      ::shutdown(client, SHUT_RDWR);
    });
    std::string line;
    bool drop_on_next = false;
    while (!done && read_line(client, line)) {
      if (drop_on_next) {
        drop();
        break;
      }
      if (line.find(cut_at_) != std::string::npos && !cut_.exchange(true)) {
        if (withhold_) {
          std::lock_guard lock(mu);
          withheld_tag = line.substr(0, line.find(' '));
        } else {
          drop_on_next = true;
        }
      }
      send_all(server, line);
    }
    ::shutdown(server, SHUT_RDWR);
    from_server.join();
  }

  std::uint16_t server_port_;
  std::string cut_at_;
  bool withhold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;  // sockets of links still relayed
  std::vector<std::thread> links_;
};

}  // namespace qm::peers
