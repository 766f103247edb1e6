#pragma once
// The one rule for when a message's authentication result vouches for the sender the message
// shows. A receiving service's "pass" is about a domain; it tells nothing about a From
// address of another domain, nor about a message that shows more than one From. Every place
// that trusts an authentication result (the sender seal, phishing trust, pictures from a
// trusted sender) goes by this rule.

#include <optional>
#include <string_view>

#include "core/message_records.hpp"

namespace qm::core {

// What is known of a message's sender when its authentication is judged.
struct SenderAuthentication {
  bool dmarc_pass = false;                      // the result holds dmarc=pass
  std::optional<std::string_view> dmarc_domain;  // the domain that DMARC passed for (header.from)
  std::string_view shown_from;                   // the From address the message shows
  bool single_from = true;                       // the message has exactly one From field
  bool dkim_pass = false;                        // a DKIM signature passed
  std::optional<std::string_view> dkim_domain;   // the domain that signed it (header.d)
};

// The message reader applies this rule when it reads a header and stores its verdict as the
// result's `dmarc` flag (the stored record has no room for the domain): readers of stored
// results go by that flag.
//
// True when the message shows a single From and either DMARC passed for exactly the domain
// of the shown From address (the text after its last "@"; ASCII case and one final dot
// ignored on both sides), or a DKIM signature passed for a domain of the same organisation
// as that address (equal `registrable_domain`s: mail.airline.example signing for
// airline.example). A pass without a stated domain, a DMARC pass for any other domain (a
// parent or a sub-domain included), or a DKIM pass by an unrelated domain (anyone can sign
// mail with a throwaway domain) vouches for nothing.
bool authentication_vouches_for_sender(const SenderAuthentication& sender);

// The same rule over a stored result, whose `dmarc` flag already means a DMARC pass for the
// shown From (the reader applied the rule above) and whose `signedBy` is the DKIM signer.
bool stored_authentication_vouches_for_sender(const AuthenticationResult& result, std::string_view shown_from);

// Whether a stored result's `dmarc` flag stands under the rule above, for a result stored by a
// reader that kept a bare DMARC pass there (whatever domain it was for). A stored row keeps
// neither the domain DMARC passed for nor the number of From fields, so the DMARC half of the
// rule can't be applied to it; the DKIM half can: a passing signature by the organisation of
// the From address the row shows is, by DMARC's own alignment, a DMARC pass for that From.
// The row shows the From a signature covers: readers before the rule showed the last of
// several From fields, and signers and verifiers take the last one, so a From added above a
// signed message never reaches the row; a row stored since shows the first, but with a flag
// already cleared, and this never sets one. False when the flag is clear or doesn't stand.
bool stored_dmarc_flag_stands(const AuthenticationResult& result, std::string_view shown_from);

}  // namespace qm::core
