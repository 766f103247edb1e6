// The page checker used by the reading view's safety tests, and tests that it does see
// unsafe pages (so that a clean result elsewhere means something).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/unicode.hpp"
#include "reader/css.hpp"
#include "reader/html_parser.hpp"
#include "reader/page_check.hpp"
#include "reader/sanitizer_rules.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

namespace {

// A URL's scheme as a browser reads it: leading controls and spaces ignored, tabs and line
// breaks removed.
std::string browser_scheme(std::string_view url) {
  // Tabs and line breaks go first, wherever they stand, and leading controls and spaces are
  // dropped afterwards. So " java\tscript:x" becomes " javascript:x", then "javascript:x", and the
  // scheme is seen whole.
  std::string cleaned;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view t = cleaned;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  return url_scheme(t).value_or("");
}

// CSS with its escapes resolved, except that an escaped parenthesis or quote stays apart: a
// browser reads "\75 rl(" as url( but "url\28" as a plain name.
std::string resolve_css_escapes(std::string_view css) {
  std::string out;
  std::size_t i = 0;
  while (i < css.size()) {
    // A backslash that is the last character has nothing to escape and is copied as it stands.
    if (css[i] != '\\' || i + 1 >= css.size()) {
      out += css[i++];
      continue;
    }
    // Takes at most six hex digits after the backslash. For "\75 rl(" end stops at 3, the space at
    // 3 is taken with the escape, and "\75 " turns into "u", which joins up as "url(".
    std::size_t end = i + 1;
    while (end < css.size() && end < i + 7 && std::isxdigit(static_cast<unsigned char>(css[end]))) ++end;
    // With no hex digit, the escape is the backslash and the one byte after it.
    if (end == i + 1) end = i + 2;
    if (end < css.size() && end > i + 2 && (css[end] == ' ' || css[end] == '\t' || css[end] == '\n')) ++end;
    const std::string one = css_unescape(css.substr(i, end - i));
    // The placeholder byte keeps an escaped parenthesis from completing "url(" and an escaped
    // quote from opening or closing a string in check_css.
    out += (one == "(" || one == ")" || one == "'" || one == "\"") ? std::string("\x01") : one;
    i = end;
  }
  return out;
}

void check_css(std::string_view css, std::string_view proxy, const std::string& where,
               std::vector<std::string>& problems) {
  // Lower-casing comes after the escapes are resolved, because an escape can itself yield a
  // capital: "\55 RL(" becomes "URL(" first. Reported targets are therefore in lower case too.
  const std::string t = core::ascii_lower(resolve_css_escapes(css));
  if (t.find("@import") != std::string::npos) problems.push_back("@import in " + where);
  const std::string lower_proxy = core::ascii_lower(proxy);
  // The proxy is compared in lower case because the targets are. An empty proxy must be ruled out
  // separately, since every string starts with the empty string.
  auto allowed = [&](std::string_view target) {
    return target.starts_with("data:") || (!proxy.empty() && target.starts_with(lower_proxy));
  };
  for (std::size_t p = t.find("url("); p != std::string::npos; p = t.find("url(", p + 4)) {
    std::size_t q = p + 4;
    while (q < t.size() && (t[q] == ' ' || t[q] == '"' || t[q] == '\'' || t[q] == '\t' || t[q] == '\n')) ++q;
    // The target runs on to the end of the CSS, not just to the closing parenthesis. That is
    // enough for a prefix test, and the report cuts it to 40 characters.
    const std::string_view target = std::string_view(t).substr(q);
    if (!allowed(target)) problems.push_back("url() to " + std::string(target.substr(0, 40)) + " in " + where);
  }
  // Strings inside the picture functions are fetched too.
  for (std::string_view fn : {"image-set(", "image(", "cross-fade("}) {
    for (std::size_t p = t.find(fn); p != std::string::npos; p = t.find(fn, p + 1)) {
      // If no parenthesis closes the function, find gives npos and the minimum makes the scan run
      // to the end of the text.
      const std::size_t end = std::min(t.find(')', p), t.size());
      for (std::size_t q = p; q < end; ++q) {
        if (t[q] != '"' && t[q] != '\'') continue;
        const std::string_view target = std::string_view(t).substr(q + 1);
        if (!allowed(target)) problems.push_back(std::string(fn) + " string " + std::string(target.substr(0, 40)) + " in " + where);
        // Jumping to the matching quote keeps it from being taken as the start of another string.
        // An unclosed string has already been tested, so the scan can stop there.
        const std::size_t close = t.find(t[q], q + 1);
        if (close == std::string::npos) break;
        q = close;
      }
    }
  }
}

// A picture source the page may hold: data:, the picture proxy, or a fragment (which the
// page's policy refuses to load).
bool is_picture_source(std::string_view value, std::string_view proxy) {
  // Unlike in check_css, case counts here and a fragment is accepted.
  const std::string_view v = core::trim(value);
  return v.starts_with("data:") || v.starts_with('#') || (!proxy.empty() && v.starts_with(proxy));
}

}  // namespace

// Walks the parsed tree once and collects problems without stopping at the first, so one element
// can add several lines.
std::vector<std::string> unsafe_page_parts(std::string_view page, std::string_view proxy_prefix) {
  std::vector<std::string> problems;
  const Document doc = parse_html_document(page);
  const auto& rules = sanitizer_rules();
  std::size_t csp_count = 0;
  for (NodeId id = doc.node(doc.root()).first_child; id != no_node; id = doc.next_in_order(id, doc.root())) {
    const Node& n = doc.node(id);
    if (n.kind == NodeKind::Text) {
      if (n.parent != no_node && doc.is_element(n.parent, "style")) check_css(n.text, proxy_prefix, "style", problems);
      continue;
    }
    if (n.kind != NodeKind::Element) continue;
    // A foreign element is a problem whatever it carries, so its attributes are not looked at.
    if (n.ns != Namespace::Html) {
      problems.push_back("foreign element " + n.name);
      continue;
    }
    const bool page_element = n.name == "html" || n.name == "head" || n.name == "body";
    // These names pass without the sanitizer's rules, and are held to narrower conditions below.
    const bool ours = n.name == "meta" || n.name == "label" || n.name == "input";
    if (!page_element && !ours && !rules.allows_element(n.name)) problems.push_back("element " + n.name);
    const bool in_head = n.parent != no_node && doc.is_element(n.parent, "head");
    if (n.name == "meta") {
      if (!in_head) problems.push_back("meta outside the head");
      if (const auto* equiv = doc.attribute(id, "http-equiv")) {
        if (!core::iequals_ascii(*equiv, "Content-Security-Policy")) problems.push_back("meta http-equiv " + *equiv);
        const auto* content = doc.attribute(id, "content");
        // Only the beginning is compared, so the policy may go on after "data:", for instance with
        // a further picture source.
        if (!content || !content->starts_with("default-src 'none'; img-src data:"))
          problems.push_back("changed content security policy");
        ++csp_count;
      }
    }
    if (n.name == "input") {
      const auto* type = doc.attribute(id, "type");
      const auto* iid = doc.attribute(id, "id");
      // Exactly three attributes are required. Besides type and id there is one more, and the
      // attribute loop reports it if its name is not class.
      if (!type || *type != "checkbox" || !iid || *iid != "quillmarch-fold" || n.attributes.size() != 3)
        problems.push_back("input that is not the fold toggle");
    }
    for (const auto& a : n.attributes) {
      const std::string where = a.name + " on " + n.name;
      // Tested apart from the allowed names, so a handler is reported even if the rules were to
      // let it through.
      if (a.name.starts_with("on")) problems.push_back("event handler " + where);
      bool known = rules.allows_attribute(n.name, a.name) || (n.name == "a" && (a.name == "target" || a.name == "rel" || a.name == "referrerpolicy"));
      // For meta, label, input and body these assignments replace the answer from the rules, so
      // the order matters: a style attribute on body is reported whatever the rules say.
      if (n.name == "meta") known = a.name == "charset" || a.name == "http-equiv" || a.name == "content" || a.name == "name";
      if (n.name == "label") known = a.name == "for" || a.name == "class" || a.name == "title" || a.name == "aria-label";
      if (n.name == "input") known = a.name == "type" || a.name == "id" || a.name == "class";
      if (n.name == "body") known = a.name == "class";
      if (!known) problems.push_back("attribute " + where);
      if (a.name == "href") {
        const std::string scheme = browser_scheme(a.value);
        // A fragment stays within the page, so it needs neither an accepted scheme nor a target.
        const bool fragment = core::trim(a.value).starts_with('#');
        if (!fragment && scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
          problems.push_back("link " + a.value.substr(0, 40));
        if (!fragment && (doc.attribute(id, "target") == nullptr || *doc.attribute(id, "target") != "_blank"))
          problems.push_back("link that opens in the pane " + a.value.substr(0, 40));
      }
      // Checked by attribute name on whatever element holds it, which covers a table's background
      // as well as an img's src.
      if ((a.name == "src" || a.name == "background") && !is_picture_source(a.value, proxy_prefix))
        problems.push_back("picture source " + a.value.substr(0, 40) + " (" + where + ")");
      if (a.name == "style") check_css(a.value, proxy_prefix, where, problems);
    }
  }
  // Zero is a problem as well as two or more. This is the only check that catches the test page
  // without a policy.
  if (csp_count != 1) problems.push_back("content security policies: " + std::to_string(csp_count));
  return problems;
}

namespace {

// The checker must see what it is there to see, or a clean result means nothing.
TEST(PageCheck, SeesUnsafePages) {
  // This opening is acceptable by itself, as the two clean pages below confirm, so a problem in a
  // page built on it comes from the part appended.
  const std::string head =
      "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
      "data:\"></head><body>";
  // The escaped cases depend on resolve_css_escapes: "u\72l(" becomes "url(" and "@\69mport"
  // becomes "@import", as the letter after the two digits is not a hex digit.
  const std::string unsafe[] = {
      head + "<script>x</script>",
      head + "<img src=x onerror=y>",
      head + "<a href=' java\tscript:x' target=_blank>a</a>",
      head + "<a href='https://x'>opens in the pane</a>",
      head + "<div style='background:u\\72l(https://x/a)'>",
      head + "<style>@\\69mport 'x';</style>",
      head + "<svg></svg>",
      head + "<table background='https://x/a.png'>",
      head + "<div style=\"background:image-set('https://x/a' 1x)\">",
      head + "<meta http-equiv=refresh content='0;url=https://x'>",
      "<html><body>no policy",
      head + "<p><form><input name=q></form>",
  };
  // Asks only that something is reported, not which check reported it.
  for (const auto& page : unsafe) EXPECT_FALSE(unsafe_page_parts(page, "").empty()) << page;
  EXPECT_TRUE(unsafe_page_parts(head + "<img src='data:image/png;base64,AA'><a href='#x'>a</a>", "").empty());
  // The same kind of source passes only because its beginning matches the proxy prefix given here.
  EXPECT_TRUE(unsafe_page_parts(head + "<img src='qm-img://localhost/?u=x'>", "qm-img:").empty());
}

}  // namespace
}  // namespace qm::reader
