/*
 * Decides whether a DMARC or DKIM pass backs the domain in the From address a message shows. The
 * two functions for stored results translate their row into a SenderAuthentication and hand it to
 * authentication_vouches_for_sender, which makes the comparisons.
 */
#include "core/sender_trust.hpp"

#include "core/domains.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

std::string_view without_final_dot(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return domain;
}

}  // namespace

bool authentication_vouches_for_sender(const SenderAuthentication& sender) {
  if (!sender.single_from) return false;
  const std::size_t at = sender.shown_from.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view shown = without_final_dot(trim(sender.shown_from.substr(at + 1)));
  if (shown.empty()) return false;
  if (sender.dmarc_pass && sender.dmarc_domain &&
      iequals_ascii(shown, without_final_dot(trim(*sender.dmarc_domain)))) {
    return true;
  }
  // A DMARC pass for another domain doesn't end the check: with bank.example shown, a passing
  // signature by mail.bank.example still vouches here.
  if (sender.dkim_pass && sender.dkim_domain) {
    const std::string organisation = registrable_domain(shown);
    // If neither domain had a registrable part, two empty strings would compare equal, so an empty
    // one is refused first.
    return !organisation.empty() && registrable_domain(trim(*sender.dkim_domain)) == organisation;
  }
  return false;
}

bool stored_authentication_vouches_for_sender(const AuthenticationResult& result, std::string_view shown_from) {
  const std::size_t at = shown_from.rfind('@');
  SenderAuthentication sender;
  sender.shown_from = shown_from;
  sender.dmarc_pass = result.dmarc;
  // Taken from the shown address itself, so a non-empty domain matches and the flag alone decides;
  // without an "@" it stays unset.
  if (at != std::string_view::npos) sender.dmarc_domain = shown_from.substr(at + 1);
  sender.dkim_pass = result.dkim;
  if (result.signedBy) sender.dkim_domain = *result.signedBy;
  return authentication_vouches_for_sender(sender);
}

bool stored_dmarc_flag_stands(const AuthenticationResult& result, std::string_view shown_from) {
  if (!result.dmarc) return false;
  SenderAuthentication sender;
  sender.shown_from = shown_from;
  sender.dmarc_pass = true;  // for a domain the row doesn't keep: this half never vouches
  sender.dkim_pass = result.dkim;
  if (result.signedBy) sender.dkim_domain = *result.signedBy;
  return authentication_vouches_for_sender(sender);
}

}  // namespace qm::core
