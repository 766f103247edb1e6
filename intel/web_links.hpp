#pragma once
// Web addresses written as text: the pattern \S+://\S+|www\.\S+ as one linear scan (a
// backtracking search for "://" inside one long token takes time quadratic in its length).

#include <string>
#include <string_view>

namespace qm::intel {

// The text with every web address replaced by `replacement`. A web address is, within one
// run of characters that are not white space, the whole run when it holds "://" with at
// least one character before it and one after; otherwise, from the first "www." that has a
// character after it to the end of the run.
std::string replace_web_links(std::string_view text, std::string_view replacement);

}  // namespace qm::intel
