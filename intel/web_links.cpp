#include "intel/web_links.hpp"

#include "core/unicode.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel {

std::string replace_web_links(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (is_regex_space(core::decode_utf8(text, next))) {
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    // One run of characters that are not white space.
    const std::size_t start = pos;
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t after = end;
      if (is_regex_space(core::decode_utf8(text, after))) break;
      end = after;
    }
    const std::string_view run = text.substr(start, end - start);
    // "\S+://\S+": the first "://" after the run's first character leaves the most room
    // after it; when something follows it, the whole run is the address.
    const std::size_t scheme = run.find("://", 1);
    std::size_t link_start = std::string_view::npos;
    if (scheme != std::string_view::npos && scheme + 3 < run.size()) {
      link_start = 0;
    } else if (const std::size_t www = run.find("www."); www != std::string_view::npos && www + 4 < run.size()) {
      link_start = www;
    }
    if (link_start == std::string_view::npos) {
      out.append(run);
    } else {
      out.append(run.substr(0, link_start));
      out.append(replacement);
    }
    pos = end;
  }
  return out;
}

}  // namespace qm::intel
