#pragma once
// One-click unsubscribing (RFC 8058): the transport for the single POST a mailing list's
// List-Unsubscribe-Post header promises to accept. Which address to use, whether it is https
// and how to judge the status are the unsubscribe command's business, not this file's.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_client.hpp"
#include "core/test_mode.hpp"
#include "runtime/asio.hpp"

namespace qm::reader {
struct WhatwgUrl;
}

namespace qm::api {

class ApiCore;

class Unsubscriber {
 public:
  virtual ~Unsubscriber() = default;
  // A short description for debug output.
  virtual std::string describe() const = 0;
  // Sends "List-Unsubscribe=One-Click" as a form POST to `address`. The status of the final
  // answer (a redirect the policy stops is itself the final answer, so 3xx can come back), or
  // the error's display text when no answer came (no URL, connection, TLS, time limit).
  virtual asio::awaitable<std::expected<std::uint16_t, std::string>> one_click(std::string address) = 0;
};

// "Quillmarch unsubscribes only through https addresses."
inline constexpr std::string_view unsubscribe_https_text = "Quillmarch unsubscribes only through https addresses.";
// "Quillmarch doesn't send unsubscribe requests to this computer or its local network."
inline constexpr std::string_view unsubscribe_local_text =
    "Quillmarch doesn't send unsubscribe requests to this computer or its local network.";

// The HTTP transport. The address a mail names is parsed once (WHATWG) and every hop must be
// https with a host on the public internet: judged on an IP literal, on each address a name
// resolves to, and on the address actually connected to; no proxy; at most 4 redirects; 20
// seconds for the whole request. In test-only mode only this computer's servers are reached:
// the first address is refused otherwise, and a redirect elsewhere stops with its status.
// The client is built once, on the first request, and shared (or its failure kept).
class HttpUnsubscriber final : public Unsubscriber {
 public:
  HttpUnsubscriber(core::TestOnly test_mode, http::HttpClientSettings settings);
  std::string describe() const override;
  asio::awaitable<std::expected<std::uint16_t, std::string>> one_click(std::string address) override;

 private:
  std::expected<std::shared_ptr<http::HttpClient>, std::string> client();
  // The refusal of a hop's address by the policy, or nothing.
  std::optional<std::string> check_hop(const reader::WhatwgUrl& url, bool first) const;

  const core::TestOnly test_mode_;
  http::HttpClientSettings settings_;
  std::mutex mu_;
  std::optional<std::expected<std::shared_ptr<http::HttpClient>, std::string>> cell_;
};

// The ApiCore's unsubscriber: the one a test or the shell installed, else the HTTP one made on
// first use and kept from then on.
struct UnsubscriberSlot {
  std::mutex mu;
  std::shared_ptr<Unsubscriber> unsubscriber;
};

// The unsubscriber of `core`, made on first use when none was installed.
std::shared_ptr<Unsubscriber> unsubscriber_for(ApiCore& core);

}  // namespace qm::api
