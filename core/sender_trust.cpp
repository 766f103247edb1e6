#include "core/sender_trust.hpp"

#include "core/unicode.hpp"

namespace qm::core {
namespace {

std::string_view without_final_dot(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return domain;
}

}  // namespace

bool authentication_vouches_for_sender(const SenderAuthentication& sender) {
  if (!sender.dmarc_pass || !sender.single_from || !sender.dmarc_domain) return false;
  const std::size_t at = sender.shown_from.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view shown = without_final_dot(trim(sender.shown_from.substr(at + 1)));
  const std::string_view passed = without_final_dot(trim(*sender.dmarc_domain));
  return !shown.empty() && iequals_ascii(shown, passed);
}

}  // namespace qm::core
