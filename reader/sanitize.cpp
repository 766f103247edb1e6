#include "reader/sanitize.hpp"

#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/folding.hpp"
#include "reader/html_parser.hpp"
#include "reader/rewrite.hpp"
#include "reader/sanitizer_rules.hpp"
#include "reader/serialize.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

namespace {

constexpr std::string_view designed_wrapper_start = "<div class=\"quillmarch-designed\">";

const core::Regex& colour_value_pattern() {
  static const core::Regex r("^(?i)#?[0-9a-z]+$");
  return r;
}
const core::Regex& hex_colour_pattern() {
  static const core::Regex r("^(?i)([0-9a-f]{3}|[0-9a-f]{6})$");
  return r;
}
const core::Regex& cocoa_style_rule_pattern() {
  static const core::Regex r(R"((p|li|span|font)\.[a-z]+\d+\s*\{[^}]*\})");
  return r;
}
const core::Regex& designed_background_pattern() {
  static const core::Regex r(R"(background(-color)?\s*:\s*(#|rgb))");
  return r;
}
const core::Regex& designed_width_pattern() {
  static const core::Regex r(R"(width\s*:\s*[4-9]\d\dpx)");
  return r;
}
const core::Regex& table_width_attribute() {
  static const core::Regex r(R"(width\s*=\s*["']?[4-9]\d\d)");
  return r;
}

void convert_body_element(Document& doc, NodeId body) {
  if (const std::string* bg = doc.attribute(body, "bgcolor")) {
    const std::string value(core::trim(*bg));
    doc.remove_attribute(body, "bgcolor");
    if (colour_value_pattern().search(value)) {
      const std::string colour = hex_colour_pattern().search(value) ? "#" + value : value;
      std::string style = "background-color: " + colour;
      if (const std::string* old = doc.attribute(body, "style")) style += "; " + *old;
      doc.set_attribute(body, "style", std::move(style));
    }
  }
  doc.node(body).name = "div";
}

// A "<table" start whose tag (up to the next ">") names a background or a width of 400 to
// 999. Each span is looked at once: a later "<table" before the same ">" only sees part of
// the span an earlier one already searched.
bool has_designed_table(std::string_view lowered) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = lowered.find("<table", pos);
    if (open == std::string_view::npos) return false;
    const std::size_t from = open + 6;
    std::size_t gt = lowered.find('>', from);
    if (gt == std::string_view::npos) gt = lowered.size();
    const std::string_view span = lowered.substr(from, gt - from);
    if (span.find("bgcolor") != std::string_view::npos || span.find("background") != std::string_view::npos ||
        table_width_attribute().search(span))
      return true;
    pos = gt;
  }
}

// The cocoa per-paragraph rules removed. Cut at the last "}", every attempt that reaches a
// "{" finds its "}", so no attempt scans to the end of the text and fails.
std::string without_cocoa_rules(const std::string& lowered) {
  const std::size_t last = lowered.rfind('}');
  if (last == std::string::npos) return lowered;
  std::string out = cocoa_style_rule_pattern().replace_all(std::string_view(lowered).substr(0, last + 1), "");
  out.append(lowered, last + 1);
  return out;
}

}  // namespace

void convert_document_elements(Document& doc) {
  const NodeId root = doc.root();
  NodeId cur = doc.node(root).first_child;
  while (cur != no_node) {
    if (doc.is_element(cur, "html") || doc.is_element(cur, "head")) {
      const NodeId first = doc.node(cur).first_child;
      const NodeId after = doc.next_in_order(cur, root, true);
      doc.unwrap(cur);
      cur = first != no_node ? first : after;
      continue;
    }
    if (doc.is_element(cur, "body")) {
      // Only a body the mail wrote becomes a div; the parser's own has nothing to keep, and a
      // div in its place would take style rules meant for the mail's own wrapper.
      const Node& body = doc.node(cur);
      if (body.implied && body.attributes.empty()) {
        const NodeId first = body.first_child;
        const NodeId after = doc.next_in_order(cur, root, true);
        doc.unwrap(cur);
        cur = first != no_node ? first : after;
        continue;
      }
      convert_body_element(doc, cur);
    }
    cur = doc.next_in_order(cur, root);
  }
}

bool is_designed_markup(std::string_view markup, bool apple_writer) {
  const std::string lowered = core::to_lower(markup);
  if (has_designed_table(lowered)) return true;
  const bool background =
      apple_writer ? designed_background_pattern().search(without_cocoa_rules(lowered))
                   : designed_background_pattern().search(lowered);
  if (background) return true;
  if (designed_width_pattern().search(lowered)) return true;
  return lowered.find("@media") != std::string::npos;
}

std::string wrap_message_page(std::string_view body, std::string_view body_class, const RenderOptions& options) {
  const std::string_view pieces[] = {body};
  return wrap_message_page(pieces, body_class, options);
}

std::string wrap_message_page(std::span<const std::string_view> body, std::string_view body_class,
                              const RenderOptions& options) {
  const std::string style =
      core::replace_all(options.theme_css + std::string(message_style_sheet), "</", "<\\/");
  const std::string policy = encode_html_text(message_csp(options));
  std::size_t body_size = 0;
  for (std::string_view piece : body) body_size += piece.size();
  std::string page;
  page.reserve(body_size + style.size() + 512);
  page += "<!doctype html><html><head><meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n";
  page += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width\">\n";
  page += "<style>" + style + "</style></head>\n";
  page += "<body class=\"";
  page += body_class;
  page += "\">";
  for (std::string_view piece : body) page += piece;
  page += "</body></html>";
  return page;
}

RenderedMessage render_html_message(std::string_view html, const InlineImageMap& inline_images,
                                    const RenderOptions& options) {
  // One mail application's HTML writer puts a colour rule on every paragraph class.
  const bool apple_writer = core::find_ascii_case_insensitive(html, "cocoa html writer").has_value();

  // Parse, keep the body's colour on a plain div, sanitise; rewrite links, pictures, CSS, ids
  // and bare addresses (the pass works on the tree and has no failure of its own, so the
  // stricter fallback configuration is never needed). The tree goes once it is written out.
  RewriteTally tally;
  std::string markup;
  {
    Document doc = parse_html_document(html);
    convert_document_elements(doc);
    clean_document(doc, sanitizer_rules());
    doc.merge_adjacent_text(doc.root());
    const RewriteContext context{options.picture_proxy_prefix, inline_images, options.load_remote_pictures,
                                 options.dark_page};
    rewrite_document(doc, tally, context);
    markup = serialize_children(doc, doc.root());
  }

  // Designed mail (judged on the sender's own colours, also where a dark page took them out), folding.
  const bool designed = is_designed_markup(markup, apple_writer) ||
                        (!tally.light_styles.empty() && is_designed_markup(tally.light_styles, apple_writer));
  bool is_folded = false;
  if (auto folded = folded_markup(markup, options.fold_label)) {
    markup = std::move(*folded);
    is_folded = true;
  }

  // Wrappers and body class.
  const bool dark_designed = designed && options.dark_page;
  // Every page of a dark interface is marked dark, so that the mail's own colours give way there.
  const std::string_view body_class = dark_designed        ? "designed quillmarch-dark"
                                      : designed           ? "designed"
                                      : options.dark_page ? "plain quillmarch-dark"
                                                           : "plain";

  // Page and result.
  RenderedMessage result;
  // The fold's wrapper outside the designed-mail card, around the markup.
  const std::string_view body[] = {is_folded ? fold_wrapper_start : "", designed ? designed_wrapper_start : "",
                                   markup, designed ? "</div>" : "", is_folded ? fold_wrapper_end : ""};
  result.page = wrap_message_page(body, body_class, options);
  result.tracker_domains.assign(tally.tracker_domains.begin(), tally.tracker_domains.end());
  result.stripped_params.assign(tally.stripped_params.begin(), tally.stripped_params.end());
  result.missing_inline_images.assign(tally.missing_inline_images.begin(), tally.missing_inline_images.end());
  result.remote_pictures = tally.remote_pictures;
  result.blocked_pictures = options.load_remote_pictures ? 0 : tally.blocked_pictures;
  result.trackers_removed = tally.trackers_removed;
  result.links_cleaned = tally.links_cleaned;
  result.has_remote_pictures = tally.remote_pictures != 0;
  result.is_designed = designed;
  result.is_dark_designed = dark_designed;
  result.is_folded = is_folded;
  return result;
}

}  // namespace qm::reader
