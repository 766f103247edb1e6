#pragma once
// Small routines that live with the stored records.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::store {

// Plain paragraphs as draft HTML: each paragraph escaped (& < > " in that order), its line
// feeds as "<br>", wrapped in "<p>...</p>"; joined with nothing between them.
std::string paragraphs_to_html(std::span<const std::string> paragraphs);

// The non-empty items of a comma-separated id list, as a set in byte order.
std::set<std::string> split_id_list(std::string_view list);

// The ids in ascending byte order joined by ","; "" for none.
std::string join_id_set(const std::set<std::string>& ids);

// The non-empty items of a list separated by single spaces (as referenceIDs is stored), in
// order; only the space separates, no other white space.
std::vector<std::string> split_at_spaces(std::string_view list);

}  // namespace qm::store
