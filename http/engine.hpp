#pragma once
// The thread that runs libcurl's multi interface for every HttpClient of the process (internal
// to the HTTP client).
//
// Transfers are handed over as `Transfer` objects; the engine adds them to its multi handle,
// drives them, and when one ends calls its `done` on the engine's thread, after which the
// transfer is destroyed. Callers never touch a transfer once handed over: they reach it by id
// (cancel, resume), and a command for a transfer that already ended does nothing.

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"

namespace qm::api::http::detail {

struct Transfer {
  std::uint64_t id = 0;
  // The request, as libcurl is given it.
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::size_t max_body = 0;
  AddressCheck address_check;
  std::optional<std::string> extra_ca_file;
  bool no_proxy = false;
  // "host:port:address[,address...]" entries: the only addresses the host may be reached at.
  std::vector<std::string> pinned_addresses;

  // The answer as it arrives.
  std::vector<Header> response_headers;
  std::size_t header_bytes = 0;
  std::string response_body;
  std::size_t body_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
  bool address_refused = false;
  std::optional<HttpError> forced;  // set by cancel(): the reason the transfer was stopped
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string effective_url;
  std::string tls_detail;  // libcurl's words on a failed handshake (no request data in them)

  // Streaming: each piece goes to `sink`; false means "no room now" and pauses the transfer
  // until resume(). Without a sink the body is kept in `response_body`.
  std::function<bool(StreamItem&)> sink;
  bool head_sent = false;
  bool paused = false;

  // Called once on the engine's thread when the transfer ended (any way).
  std::function<void(Transfer&)> done;

  // libcurl's state, owned by the engine.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~Transfer();
};

class Engine {
 public:
  // The process's engine, started on first use.
  static std::expected<std::shared_ptr<Engine>, std::string> shared();

  ~Engine();
  std::uint64_t next_id();
  void start(std::unique_ptr<Transfer> transfer);
  // Stops the transfer with `reason` as its outcome.
  void cancel(std::uint64_t id, HttpError reason);
  // Lets a paused streaming transfer go on.
  void resume(std::uint64_t id);

  Engine();

 private:
  void run();
  void post(std::function<void()> command);
  void add(std::unique_ptr<Transfer> transfer);
  void finish(std::uint64_t id, CURLcode result);

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  // Owned by the engine's thread only.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::thread thread_;
};

// The outcome of one finished transfer as the caller sees it: the error, if any.
std::optional<HttpError> transfer_error(const Transfer& t);

}  // namespace qm::api::http::detail
