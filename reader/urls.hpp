#pragma once
// The reading view's URL rules: which links a message may carry and in what form, tracking
// parameters, picture URLs (inline, through the picture proxy, or none), links checked before
// they are opened, and the page's content security policy. Pure functions; a text that
// cannot be used gives an empty optional, never an error.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "reader/render_options.hpp"
#include "reader/rewrite_context.hpp"

namespace qm::reader {

// Replaces exactly "&amp;", "&quot;", "&lt;", "&gt;", "&nbsp;" and "&#39;"; any other "&" is
// copied as it stands.
std::string decode_html_text(std::string_view text);
// Escapes "&", "<", ">", the double quote and U+00A0; safe as element text and inside a
// double-quoted attribute value.
std::string encode_html_text(std::string_view text);

// The scheme before the first ":" with ASCII letters lower-cased, when it is one.
std::optional<std::string> url_scheme(std::string_view text);

// The URL without its tracking query parameters and the decoded lower-case names removed,
// in the order met; nothing when none was removed.
std::optional<std::pair<std::string, std::vector<std::string>>> split_tracking_params(std::string_view url);
std::vector<std::string> removed_tracking_params(std::string_view url);
std::string strip_tracking_params(std::string_view url);

struct UrlKind {
  struct Remote {
    std::string url;
  };
  struct InlineImage {
    std::string content_id;
  };
  struct Data {};
  struct Fragment {};
  struct Other {};
  std::variant<Remote, InlineImage, Data, Fragment, Other> value;

  const Remote* remote() const { return std::get_if<Remote>(&value); }
  const InlineImage* inline_image() const { return std::get_if<InlineImage>(&value); }
  bool is_data() const { return std::holds_alternative<Data>(value); }
  bool is_fragment() const { return std::holds_alternative<Fragment>(value); }
  bool is_other() const { return std::holds_alternative<Other>(value); }
};

UrlKind classify_url(std::string_view text);

// The key an inline picture is stored and looked up under: trimmed, angle brackets removed,
// lower-cased.
std::string inline_image_key(std::string_view content_id);

// A picture, background or CSS URL as the page may use it: an inline picture's data URL, a
// data: or fragment URL unchanged, a remote URL through the picture proxy (only when remote
// pictures are loaded; `blocking` refuses remote URLs outright, uncounted), else nothing.
// Counts remote, blocked and missing inline pictures into `tally`.
std::optional<std::string> rewrite_resource_url(RewriteTally& tally, const RewriteContext& context,
                                                std::string_view url, bool blocking);

// A link the user asked to open, cleaned of tracking parameters and normalised; nothing for
// anything but tel:, mailto:, and http(s) with "//" and a host.
std::optional<std::string> clean_external_link(std::string_view text);
// The absolute URL as a browser serialises it, with the characters a shell or mail program
// could misread percent-encoded; nothing for white space, controls or an unparsable URL.
std::optional<std::string> normalize_url_for_opening(std::string_view text);

// The page's content security policy: nothing runs or loads but pictures (data: and, when
// remote pictures are loaded, the picture proxy's source), inline styles and data: fonts.
std::string message_csp(const RenderOptions& options);

// Every byte except ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case
// hexadecimal digits.
std::string proxy_encode(std::string_view url);

}  // namespace qm::reader
