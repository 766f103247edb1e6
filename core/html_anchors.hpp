#pragma once
// The anchors of an HTML body as a browser's tokenizer reads them: start tags named "a", each
// with its link target, the first attribute named exactly "href" (any ASCII case). A browser
// keeps the first of a repeated attribute and reads an attribute as a name, an optional "=" and
// a value in double quotes, in single quotes or unquoted, so "href" written inside another
// attribute's name or value (data-href, xhref, title="see href=...") is no target. Text,
// comments and the content of raw-text elements (style, script, title, textarea, ...) hold no
// tags.
//
// Every check that judges where a message's links go reads them here (the phishing verdict,
// the screening for outside assistants, the sign-in link, the sign-in secrets), so a decoy
// attribute that fools one reader can't fool another. One pass over the text, linear in its
// length whatever it holds.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/html_attribute.hpp"
#include "core/tag_scanner.hpp"

namespace qm::core {

struct AnchorTag {
  std::size_t start = 0;  // the "<"
  std::size_t end = 0;    // just after the ">"
  // The first href attribute; an empty value (start == end) when written without one.
  std::optional<HtmlAttributeValue> href;
};

// Where an end tag lies: from its "<" to just after its ">".
struct TagSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

class AnchorScanner {
 public:
  // `html` must outlive the scanner.
  explicit AnchorScanner(std::string_view html) : scanner_(html) {}

  // The next start tag named "a" after the last one (or after the last end tag `close` found).
  std::optional<AnchorTag> next();

  // The end of the content of the anchor `next` answered last: the first end tag named "a"
  // after it. The scanner goes on after that end tag, so anchors inside the content are passed
  // over. Nothing when no such end tag follows; the scanner is then at the end of the text (no
  // later anchor can have one either).
  std::optional<TagSpan> close();

 private:
  // The next tag, with raw text and plaintext stepped over.
  bool next_tag(ScannedTag& tag);

  TagScanner scanner_;
  ScannedTag tag_;
};

}  // namespace qm::core
