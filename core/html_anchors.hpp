#pragma once
// The anchors of an HTML body as a browser's tokenizer reads them: start tags named "a", each
// with its link target, the first attribute named exactly "href" (any ASCII case). A browser
// keeps the first of a repeated attribute and reads an attribute as a name, an optional "=" and
// a value in double quotes, in single quotes or unquoted, so "href" written inside another
// attribute's name or value (data-href, xhref, title="see href=...") is no target. Text,
// comments and the content of raw-text elements (style, script, title, textarea, ...) hold no
// tags.
//
// The sign-in link and sign-in secret checks read link targets here, so a decoy attribute
// that fools one reader can't fool another; the phishing verdict and the screening read whole
// links from the reading view's parse tree (reader/shown_anchors.hpp), which also follows an
// anchor the parser reopens. One pass over the text, linear in its length whatever it holds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/html_attribute.hpp"
#include "core/tag_scanner.hpp"

namespace qm::core {

struct AnchorTag {
  std::size_t start = 0;  // the "<"
  std::size_t end = 0;    // just after the ">"
  // The first href attribute; an empty value (start == end) when written without one.
  std::optional<HtmlAttributeValue> href;
};

// Where an anchor's content ends, and where the text goes on after the anchor.
struct AnchorEnd {
  std::size_t content_end = 0;  // one past the last byte of the content
  std::size_t end = 0;          // after its "</a>"; content_end when nothing closed it by name
  bool end_tag = false;         // closed by its own "</a>"
};

class AnchorScanner {
 public:
  // `html` must outlive the scanner.
  explicit AnchorScanner(std::string_view html) : scanner_(html) {}

  // The next start tag named "a" after the last one (or after the end of the anchor `close`
  // answered last).
  std::optional<AnchorTag> next();

  // The end of the content of the anchor `next` answered last, where a browser ends the
  // element: at its "</a>"; at the next "<a" (a new anchor closes an open one; `next` answers
  // it then); at the end of an element that was open before the anchor (its container: "</p>",
  // "</td>", "</b>", ...) or at a start tag that ends that container (a "<td>" in a table
  // cell, a "<div>" or "<p>" in a paragraph, a "<li>" in a list item); otherwise at the end of
  // the text. Anchors are never inside one another.
  AnchorEnd close();

 private:
  // The next tag, with raw text and plaintext stepped over.
  bool next_tag(ScannedTag& tag);
  // Whether a tag opens or closes an element that `open_` counts, and counting it.
  static bool counted(const ScannedTag& tag);
  void count(const ScannedTag& tag);

  TagScanner scanner_;
  ScannedTag tag_;
  bool pending_ = false;  // tag_ holds an "<a" that `close` met and `next` hasn't answered
  // How many of each element are open, counted from start and end tags alone (an element a
  // browser closes without an end tag stays counted: the count errs towards ending an anchor
  // early, never late).
  std::unordered_map<std::string, std::size_t> open_;
};

// The text a reader sees in an anchor's content (raw HTML): its text with comments and tags
// dropped and character references decoded (html_to_text), and without the characters that
// show nothing (soft hyphen, zero-width spaces and joiners, word joiner, byte order mark,
// bidi controls and the other default-ignorable ones). "pay<!-- -->pal.com" and
// "pay&shy;pal.com" read "paypal.com", as on the screen.
std::string anchor_shown_text(std::string_view content);

// `text` (valid UTF-8) without the characters that show nothing, the ones anchor_shown_text drops.
std::string without_invisible_characters(std::string_view text);

}  // namespace qm::core
