#pragma once
// The links of an HTML body as a reader meets them: each anchor the reading view's parser
// builds, with the text shown inside it. Every check that judges where a message's links go
// (the phishing verdict, the screening for outside assistants) reads them here, from the same
// tree a browser would build, so markup that a browser mends or shows as nothing can't make a
// link's text differ from what is on the screen.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::reader {

struct ShownAnchor {
  std::string text;  // what a reader sees inside the anchor
  std::string href;  // its target, character references decoded
  // When the parser made several elements of the anchor's tag, the text of each, in document
  // order (`text` joins them); empty when it made one. A reopened anchor may stand in another
  // paragraph or list item than the one it continues, where it reads as a link of its own.
  std::vector<std::string> pieces;
  // Offsets into `text` where an element inside the anchor (other than a word break) starts
  // or ends, with text on both sides, in increasing order. A style sheet, or a style a browser
  // reads otherwise than any check here, can hide what lies on either side, and a line break
  // parts them, so what shows as one may begin or end there.
  std::vector<std::size_t> breaks = {};
  // Where the link's text lies under more than one styling (the style, class and id attributes
  // of the elements inside it), the text under each, in the order the stylings first hold text:
  // text a style hides, however split, reads apart from the text shown. Where the page's style
  // sheets give texts to show beside elements (`content`, with `attr()` and `quotes`) whose rules
  // may apply to the anchor, an element inside it, one of the eight elements around it or its
  // element neighbours (at most 8 such texts of at most 100 bytes, of at most 256 compared), each
  // alone, before the first 64 bytes of the link's text and after its last 64, follow. Then the
  // readings of the link with the next one, where the two read as one name (see shown_anchors).
  std::vector<std::string> styled = {};
  friend bool operator==(const ShownAnchor&, const ShownAnchor&) = default;
};

// The first `limit` anchors of `html` in document order that have a non-empty target (their
// first href attribute; "href" inside another attribute's name or value is no target), each
// with the text inside it: text only (comments, templates, scripts, style sheets, text areas
// and the like show nothing), without elements an inline style hides (display none, visibility
// hidden or collapse; where the page has a style sheet, whose rules may show them again, they
// are kept) and without the characters that show nothing, blanks read as one space.
// Where the parser reopens an anchor after an element around it closed, or copies it while
// mending misnested tags ("<b><a href=x>www.</b>paypal.com</a>"), the copy's text continues
// the anchor it was made from. Text drawn right to left character by character (inside
// `<bdo dir=rtl>`, or after a right-to-left override, U+202E, up to its end) is read in the
// order it shows. An anchor right after another to the same organisation (its target's
// registrable domain), with no text shown between them (characters that show nothing count as
// none), reads as the end of that one: its text continues the text of the link before as well as
// making its own. Two anchors parted by a full stop alone (or a look-alike or middle dot), or to
// different organisations with nothing (or only text a style may hide) between them, read as one
// name where neither text shows a host alone and the name they make starts with "www." or ends in
// com, net or org: that reading is the first link's `styled`. Invalid UTF-8 reads as U+FFFD. Parsed within the reading view's
// limits, except that anchors with a target are never left out (see ParseLimits::keep_links).
std::vector<ShownAnchor> shown_anchors(std::string_view html, std::size_t limit);

// The host a link's address opens (core::href_host), written as a browser writes it: an
// international name in ASCII (IDNA), without the dot that ends an absolute name, so that it
// compares with shown_domains.
std::optional<std::string> link_target_host(std::string_view href);

// The domains the text of a link may show a reader, each lower case, in ASCII as a browser
// writes the host (international names and full-width letters through IDNA, look-alikes of
// the full stop as "."), without a leading "www.", each once: read from the whole text, from
// each piece and from the first word of a text of at most three words ("www.paypal.com ›";
// words end at white space and at breaks); and, where a style may hide part of the text, from
// the text before and after each break, each stretch between breaks, and two stretches with
// the one between them left out ("www.paypal<span hidden> </span>.com"), and the text under each
// styling. A text that isn't a host name or address shows none, nor one whose top-level name the
// root zone doesn't delegate ("Node.js", "St.Gallen"), nor a file's name ("invoice.pdf": an
// extension no registry gives out as a top-level name; "README.md", "setup.py": two words under
// a country's code that is also a common file's extension, without "www." or "://"); a part of the text,
// or a text whose middle dots (U+00B7 and its look-alikes) are read as full stops, shows one
// only with a familiar top-level name (a country's two letters, com, net, org, ...), so
// "World·Politics" shows none. Narrow spaces (U+2005 to U+200A, U+202F, U+205F) part no name; a
// port, a path and text after an "@" that follows a host ("www.paypal.com@x.example") are no
// part of the host.
std::vector<std::string> shown_domains(std::string_view text, const std::vector<std::string>& pieces,
                                       const std::vector<std::size_t>& breaks,
                                       const std::vector<std::string>& styled = {});

// A domain `shown_domains` reads from the link whose organisation (core::registrable_domain)
// differs from that of the host its address opens, with that host; nothing when every shown
// domain agrees, the text shows none or the address has no host.
struct MisleadingLink {
  std::string shown;
  std::string target;
};
std::optional<MisleadingLink> misleading_link(std::string_view text, const std::vector<std::string>& pieces,
                                              const std::vector<std::size_t>& breaks,
                                              const std::vector<std::string>& styled, std::string_view href);

}  // namespace qm::reader
