#pragma once
// What the rewriting handlers of one message share: the tally they count into, the read-only
// context they rewrite pictures with, and the message's inline pictures.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qm::reader {

// Content key (see inline_image_key) to a data URL ("data:" type ";base64," text).
using InlineImageMap = std::map<std::string, std::string, std::less<>>;

struct RewriteTally {
  std::set<std::string> tracker_domains;        // registrable domains of removed tracking pictures
  std::set<std::string> stripped_params;        // tracking parameter names removed from links
  std::set<std::string> missing_inline_images;  // content ids with no inline picture
  std::uint32_t remote_pictures = 0;
  std::uint32_t blocked_pictures = 0;
  std::uint32_t trackers_removed = 0;
  std::uint32_t links_cleaned = 0;
  // On a dark page: the styles whose colours went, as markup a light page would have written
  // for them, so that designed mail is told apart on the sender's colours in both modes.
  std::string light_styles;
};

struct RewriteContext {
  std::string_view picture_proxy_prefix;
  const InlineImageMap& inline_images;
  bool load_remote_pictures = false;
  // The page is made for a dark interface: the message's own text and background colours go.
  bool dark_page = false;
};

}  // namespace qm::reader
