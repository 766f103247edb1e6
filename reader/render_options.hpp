#pragma once
// The options and the result of both reading views (HTML and plain text).

#include <cstdint>
#include <string>
#include <vector>

namespace qm::reader {

struct RenderOptions {
  // Prefix of a remote picture's proxy URL; also decides the picture source the page allows.
  std::string picture_proxy_prefix = "qm-img://localhost/?u=";
  // Style text put in front of the message style sheet; defines the sheet's CSS variables.
  std::string theme_css;
  // Title and accessible label of the fold button.
  std::string fold_label = "Show the rest of the message";
  bool load_remote_pictures = false;
  // Designed mail is darkened to match a dark theme.
  bool dark_page = false;

  // The defaults above; callers start from them and adjust fields.
  static RenderOptions defaults() { return {}; }
};

struct RenderedMessage {
  std::string page;
  std::vector<std::string> tracker_domains;        // ascending byte order, no duplicates
  std::vector<std::string> stripped_params;        // ascending byte order, no duplicates
  std::vector<std::string> missing_inline_images;  // ascending byte order, no duplicates
  std::uint32_t remote_pictures = 0;
  std::uint32_t blocked_pictures = 0;  // 0 whenever remote pictures are loaded
  std::uint32_t trackers_removed = 0;
  std::uint32_t links_cleaned = 0;
  bool has_remote_pictures = false;
  bool is_designed = false;
  bool is_dark_designed = false;
  bool is_folded = false;
};

}  // namespace qm::reader
