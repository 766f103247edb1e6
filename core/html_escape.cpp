/*
 * Copies byte by byte; multi-byte UTF-8 passes through unchanged, since none of its bytes equals
 * one of the four ASCII characters.
 */
#include "core/html_escape.hpp"

namespace qm::core {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace qm::core
