/*
 * Converts between stored text and lists: paragraphs to HTML, and separated lists to their items.
 * Both splitters walk the text with a start index and skip empty items.
 */
#include "store/records/record_text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/html_escape.hpp"
#include "core/strings.hpp"

namespace qm::store {

std::string paragraphs_to_html(std::span<const std::string> paragraphs) {
  std::string html;
  for (const std::string& paragraph : paragraphs) {
    // Escaping comes first; the other way round, the "<br>" tags would be escaped too.
    const std::string text = core::replace_all(core::escape_html(paragraph), "\n", "<br>");
    html += "<p>";
    html += text;
    html += "</p>";
  }
  return html;
}

std::set<std::string> split_id_list(std::string_view list) {
  std::set<std::string> ids;
  std::size_t start = 0;
  // With "a," the second pass starts at 2, the size, finds nothing and moves start to 3, which
  // ends the loop.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) ids.emplace(list.substr(start, comma - start));
    start = comma + 1;
  }
  return ids;
}

std::string join_id_set(const std::set<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

std::vector<std::string> split_at_spaces(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    // npos exceeds any size, so min turns "no more spaces" into the end of the list.
    const std::size_t blank = std::min(list.find(' ', start), list.size());
    if (blank > start) out.emplace_back(list.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

}  // namespace qm::store
