#pragma once
// Web and mail addresses in plain text turned into links that open outside the reading pane,
// without a referrer and without tracking parameters.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::reader {

struct FoundLink {
  std::string href;                  // after strip_tracking_params
  std::vector<std::string> removed;  // tracking parameter names removed from it
  std::size_t start = 0;             // byte range of the matched text in the input
  std::size_t end = 0;
};

struct FoundLinks {
  std::string html;  // the whole text, escaped, with an "a" element around each link
  std::vector<FoundLink> links;
};

FoundLinks find_links(std::string_view text);
// The links of find_links without the HTML.
std::vector<FoundLink> find_link_list(std::string_view text);
// The links of find_links one at a time, in text order, without a list of them (a text
// dense with addresses would otherwise hold a record per address).
void for_each_link(std::string_view text, const std::function<void(FoundLink&&)>& visit);
// The "a" element find_links writes around a link.
void append_link_html(std::string& out, const FoundLink& link, std::string_view text);

// One match of the link finder judged: the link it makes, or nothing.
std::optional<FoundLink> link_from_match(std::string_view matched, std::size_t start, std::size_t end, bool is_mail);
// A scheme-less address worth linking: a host beginning with "www." or ending in a known
// top-level domain.
bool looks_like_web_address(std::string_view text);

// The link finder: candidate web addresses (with or without a scheme; the search starts at
// every ":", "@" and ".") and mail addresses (whose domain has a dot), in text order, never
// overlapping. One pass over the text.
struct LinkMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_mail = false;
};
std::vector<LinkMatch> find_link_matches(std::string_view text);

}  // namespace qm::reader
