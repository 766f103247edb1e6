#pragma once
// One-click unsubscribing (RFC 8058): the transport for the single POST a mailing list's
// List-Unsubscribe-Post header promises to accept. Which address to use, whether it is https
// and how to judge the status are the unsubscribe command's business, not this file's.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/asio.hpp"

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

// The ApiCore's unsubscriber: the one a test or the shell installed, else the HTTP one made on
// first use and kept from then on.
struct UnsubscriberSlot {
  std::mutex mu;
  std::shared_ptr<Unsubscriber> unsubscriber;
};

// The unsubscriber of `core`, made on first use when none was installed.
std::shared_ptr<Unsubscriber> unsubscriber_for(ApiCore& core);

}  // namespace qm::api
