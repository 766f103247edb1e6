#include "intel/detection/meeting_links.hpp"

#include "core/regex.hpp"

namespace qm::intel::detection {
namespace {

const core::Regex& meeting_link_pattern() {
  // Every service but Google Meet runs to the first blank, double quote, "<", ">" or
  // backslash; a Meet address is its three-part code and nothing after it.
  static const core::Regex re(
      "https://(?:[\\w-]+\\.)?(?:"
      "zoom\\.us/(?:j|my|w)/[^\\s\"<>\\\\]+"
      "|meet\\.google\\.com/[a-z]+-[a-z]+-[a-z]+"
      "|teams\\.microsoft\\.com/l/meetup-join/[^\\s\"<>\\\\]+"
      "|teams\\.live\\.com/meet/[^\\s\"<>\\\\]+"
      "|[\\w-]+\\.webex\\.com/[^\\s\"<>\\\\]+"
      "|whereby\\.com/[^\\s\"<>\\\\]+"
      "|meet\\.jit\\.si/[^\\s\"<>\\\\]+"
      "|facetime\\.apple\\.com/join[^\\s\"<>\\\\]+"
      ")");
  return re;
}

bool is_trimmed(char c) { return c == '.' || c == ',' || c == ';' || c == ')' || c == '>'; }

}  // namespace

std::optional<std::string> find_meeting_link(std::span<const std::string_view> texts) {
  for (const std::string_view text : texts) {
    const auto m = meeting_link_pattern().find(text);
    if (!m) continue;
    std::string_view link = m->str();
    while (!link.empty() && is_trimmed(link.front())) link.remove_prefix(1);
    while (!link.empty() && is_trimmed(link.back())) link.remove_suffix(1);
    if (!link.empty()) return std::string(link);
  }
  return std::nullopt;
}

}  // namespace qm::intel::detection
