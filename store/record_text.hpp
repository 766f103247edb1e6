#pragma once
// Two small routines that live with the stored records.

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qm::store {

// Plain paragraphs as draft HTML: each paragraph escaped (& < > " in that order), its line
// feeds as "<br>", wrapped in "<p>...</p>"; joined with nothing between them.
std::string paragraphs_to_html(std::span<const std::string> paragraphs);

// The non-empty items of a comma-separated id list, as a set in byte order.
std::set<std::string> split_id_list(std::string_view list);

}  // namespace qm::store
