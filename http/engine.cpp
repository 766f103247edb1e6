/*
 * Runs HTTP transfers on one background thread over a libcurl multi handle. Other threads only
 * queue commands under a mutex and wake that thread, which runs them, lets libcurl make progress
 * and collects finished transfers. libcurl's callbacks fill the Transfer or hand pieces to its
 * sink, and record why they stopped in flags that transfer_error turns into an error. A transfer
 * added to the handle ends in finish, which calls its done and then destroys it. The transfer map
 * needs no lock because other threads leave it alone until the destructor has joined the thread.
 */
#include "http/engine.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstring>
#include <iterator>

#include "core/unicode.hpp"

namespace qm::api::http::detail {
namespace {

// A server's header block may take this much; more ends the request (a sender-controlled size).
constexpr std::size_t max_header_bytes = 64 * 1024;

// Returning anything but n makes libcurl fail the transfer. The byte count runs across interim
// answers as well, since the status-line branch clears the headers but not the count; exactly
// 65536 bytes still pass.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.header_bytes += n;
  if (t.header_bytes > max_header_bytes) {
    t.headers_too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (an interim 1xx, or the first): only the last one's headers count.
    t.response_headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(core::trim(line.substr(colon + 1))));
  return n;
}

// The limit is checked before anything is stored: with max_body 10 and 8 bytes taken, a piece of 2
// passes and one of 3 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.body_bytes + n > t.max_body) {
    t.body_too_large = true;
    return 0;
  }
  if (!t.sink) {
    t.response_body.append(data, n);
    t.body_bytes += n;
    return n;
  }
  // The head goes out just before the first piece. head_sent is set only once the sink took the
  // head, so a pause here offers it again, while a pause on the piece below doesn't repeat it.
  if (!t.head_sent) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    StreamItem head = StreamHead{static_cast<std::uint16_t>(status), t.response_headers};
    if (!t.sink(head)) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.head_sent = true;
  }
  if (n == 0) return 0;
  StreamItem piece = std::string(data, n);
  if (!t.sink(piece)) {
    // libcurl hands the same bytes again once the transfer is resumed.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Counted only after the sink took the piece; a refused one comes back and would be counted
  // twice.
  t.body_bytes += n;
  return n;
}

// The address bytes are in network order, as asio's bytes_type expects, so they are copied
// unswapped. Other families and short lengths give nullopt, which on_open_socket refuses when a
// check is set.
std::optional<asio::ip::address> address_of(const curl_sockaddr& a) {
  if (a.family == AF_INET && a.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &a.addr, sizeof in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return asio::ip::address_v4(bytes);
  }
  if (a.family == AF_INET6 && a.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &a.addr, sizeof in6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Runs when libcurl is about to open a connection, with the address it resolved: the one place
// where the address actually connected to can be judged (a name can resolve differently from
// one lookup to the next).
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t.address_check) {
    const auto a = address_of(*address);
    if (!a || !t.address_check(*a)) {
      t.address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CERTPROBLEM;
  // The file's certificates are added to the store already there; if they can't be loaded, the
  // connection fails instead of going on without them.
  if (t.extra_ca_file) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store || X509_STORE_load_file(store, t.extra_ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool is_tls_failure(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The easy handle goes first because it still points at both lists, which libcurl doesn't copy.
Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
  if (resolve_list) curl_slist_free_all(resolve_list);
}

// The recorded causes come before the result code, which says less: a refused address reaches
// libcurl as a failed connect, and an oversized body or header block as a write error. forced
// leads because a cancelled transfer may have set other flags already.
std::optional<HttpError> transfer_error(const Transfer& t) {
  using K = HttpError::Kind;
  if (t.forced) return t.forced;
  if (t.address_refused)
    return HttpError{K::address_refused, "The address leads to this computer or a private network, which isn't allowed here."};
  if (t.body_too_large)
    return HttpError{K::too_large, "The server's answer is larger than " + std::to_string(t.max_body) + " bytes."};
  if (t.headers_too_large) return HttpError{K::too_large, "The server's answer has too many headers."};
  if (t.result == CURLE_OK) return std::nullopt;
  const std::string why = curl_easy_strerror(t.result);
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError{K::cannot_connect, "Couldn't connect to the server: " + why};
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError{K::timed_out, "The server didn't answer in time."};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError{K::bad_address, "The address isn't a web address."};
    default:
      break;
  }
  if (is_tls_failure(t.result))
    return HttpError{K::tls, "The secure connection failed: " + (t.tls_detail.empty() ? why : t.tls_detail)};
  return HttpError{K::transport, "The connection failed: " + why};
}

std::expected<std::shared_ptr<Engine>, std::string> Engine::shared() {
  // A function-local static is initialised once even when several threads call together, so
  // curl_global_init runs here a single time, before the multi handle exists. A failed start is
  // remembered too.
  static const std::expected<std::shared_ptr<Engine>, std::string> engine =
      []() -> std::expected<std::shared_ptr<Engine>, std::string> {
    if (const CURLcode c = curl_global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK)
      return std::unexpected(std::string("libcurl couldn't start: ") + curl_easy_strerror(c));
    auto e = std::make_shared<Engine>();
    if (!e->multi_) return std::unexpected(std::string("libcurl couldn't start"));
    return e;
  }();
  return engine;
}

Engine::Engine() : multi_(curl_multi_init()) {
  if (multi_) thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  // Transfers still running when the process ends are abandoned, and so are the commands not run
  // yet (a start among them holds its transfer): their awaiting coroutines and executors are
  // gone by now, so nothing is completed, and destroying their callbacks would touch those
  // executors. They are kept, never destroyed, in a holder of the process that stays reachable
  // to the end, so that they aren't freed and aren't taken for a leak either.
  struct Abandoned {
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::deque<std::function<void()>> commands;
  };
  static auto* const abandoned = new Abandoned;
  for (auto& [id, t] : transfers_) {
    curl_multi_remove_handle(multi_, t->easy);
    abandoned->transfers.push_back(std::move(t));
  }
  transfers_.clear();
  std::move(commands_.begin(), commands_.end(), std::back_inserter(abandoned->commands));
  commands_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

std::uint64_t Engine::next_id() {
  std::lock_guard lock(mu_);
  return next_id_++;
}

void Engine::post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(command));
  }
  // Queued first, then woken: a wakeup sent while the thread isn't polling is kept by libcurl and
  // ends the next poll at once.
  curl_multi_wakeup(multi_);
}

void Engine::start(std::unique_ptr<Transfer> transfer) {
  // std::function needs a copyable callable and a lambda holding a unique_ptr isn't one, so
  // ownership passes through a raw pointer until the command runs.
  auto* raw = transfer.release();
  post([this, raw] { add(std::unique_ptr<Transfer>(raw)); });
}

void Engine::cancel(std::uint64_t id, HttpError reason) {
  post([this, id, reason = std::move(reason)] {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    it->second->forced = reason;
    // libcurl gives no completion message for a transfer stopped this way, so it is finished
    // directly; transfer_error looks at forced before this code.
    finish(id, CURLE_ABORTED_BY_CALLBACK);
  });
}

void Engine::resume(std::uint64_t id) {
  post([this, id] {
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second->paused) return;
    // Cleared before the call, since curl_easy_pause can deliver the held bytes at once through
    // on_body. If the sink is still full, on_body sets paused again; clearing it afterwards would
    // make later resumes do nothing.
    it->second->paused = false;
    curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
  });
}

void Engine::add(std::unique_ptr<Transfer> t) {
  t->easy = curl_easy_init();
  CURL* e = t->easy;
  if (!e) {
    t->result = CURLE_OUT_OF_MEMORY;
    if (t->done) t->done(*t);
    return;
  }
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects aren't followed here: HttpClient::send makes each hop a transfer of its own, with
  // its own address check and pins.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Quillmarch");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  if (t->no_proxy) {
    // The empty text switches off every proxy, the environment's included.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!t->pinned_addresses.empty()) {
    for (const auto& entry : t->pinned_addresses) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  }
  if (t->address_check || !t->pinned_addresses.empty()) {
    // A pooled connection was opened (and judged) for another request: a checked request
    // always makes, and judges, its own.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // Closing the connection afterwards keeps one reached through pinned addresses from serving a
    // later request.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (t->method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    // libcurl keeps the pointer without copying, so the body must stay unchanged in the Transfer
    // until it ends. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  }
  // libcurl sends "Expect: 100-continue" for larger bodies and waits for it; servers that
  // don't answer it would cost a second for nothing.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  for (const auto& [name, value] : t->headers) {
    const std::string line = name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->id)));
  curl_multi_add_handle(multi_, e);
  const auto id = t->id;
  transfers_.emplace(id, std::move(t));
}

// Takes the transfer out of the map before calling done, so a later cancel for the same id finds
// nothing and done runs once. The object, with its easy handle, is destroyed on return.
void Engine::finish(std::uint64_t id, CURLcode result) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  t->result = result;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  char* url = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) t->effective_url = url;
  if (is_tls_failure(result) && t->error_buffer[0]) t->tls_detail = t->error_buffer;
  if (t->done) t->done(*t);
}

void Engine::run() {
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      commands.swap(commands_);
    }
    // Run without the lock, since mu_ isn't recursive and a command may reach a done callback that
    // posts another. Commands still queued when stopping_ is seen stay for the destructor.
    for (auto& c : commands) c();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      // msg is no longer valid once finish removes the handle, so id and result are passed as
      // values.
      finish(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(priv)), msg->data.result);
    }
    // Waits for socket activity, a wakeup from post or one second, whichever comes first.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace qm::api::http::detail
