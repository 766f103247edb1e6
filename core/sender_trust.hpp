#pragma once
// The one rule for when a message's authentication result vouches for the sender the message
// shows. A receiving service's "pass" is about a domain; it tells nothing about a From
// address of another domain, nor about a message that shows more than one From. Every place
// that trusts an authentication result (the sender seal, phishing trust, pictures from a
// trusted sender) goes by this rule.

#include <optional>
#include <string_view>

namespace qm::core {

// What is known of a message's sender when its authentication is judged.
struct SenderAuthentication {
  bool dmarc_pass = false;                      // the result holds dmarc=pass
  std::optional<std::string_view> dmarc_domain;  // the domain that DMARC passed for (header.from)
  std::string_view shown_from;                   // the From address the message shows
  bool single_from = true;                       // the message has exactly one From field
};

// The message reader applies this rule when it reads a header and stores its verdict as the
// result's `dmarc` flag (the stored record has no room for the domain): readers of stored
// results go by that flag.
//
// True when DMARC passed for exactly the domain of the shown From address (the text after
// its last "@"; ASCII case and one final dot ignored on both sides) and the message shows
// a single From. A pass without a stated domain, or for any other domain (a parent or a
// sub-domain included), vouches for nothing.
bool authentication_vouches_for_sender(const SenderAuthentication& sender);

}  // namespace qm::core
