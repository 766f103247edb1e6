#pragma once
// The small records that message parsing fills and the store keeps. The store writes and
// reads their JSON forms; here they are plain values.

#include <optional>
#include <string>

#include "core/address.hpp"

namespace qm::mime {

// A correspondent {name, address}: the one record the address readers of core make too.
using Contact = core::Contact;

// What the receiving service's Authentication-Results header said about the sender.
struct AuthenticationResult {
  bool spf = false;    // the SPF check passed
  bool dkim = false;   // a DKIM signature passed
  bool dmarc = false;  // the DMARC check passed
  std::optional<std::string> mailedBy;  // the envelope sender's domain
  std::optional<std::string> signedBy;  // the domain of a passing DKIM signature
  friend bool operator==(const AuthenticationResult&, const AuthenticationResult&) = default;
};

// How the sender offers to unsubscribe.
struct UnsubscribeInfo {
  bool oneClick = false;             // the https link accepts the one-click request
  std::optional<std::string> mailto;  // full "mailto:" link
  std::optional<std::string> https;   // full "https:" link
  friend bool operator==(const UnsubscribeInfo&, const UnsubscribeInfo&) = default;
};

}  // namespace qm::mime
