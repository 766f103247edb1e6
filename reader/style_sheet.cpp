#include "reader/sanitize.hpp"

namespace qm::reader {

// The message page's own style sheet, placed after the theme text that defines its variables.
const std::string_view message_style_sheet = R"css(/* Quillmarch message page. The theme text placed in front of this sheet defines the variables it uses;
   without it, the browser's fallbacks apply. Everything here is scoped to the page of one message. */
/* The page belongs to the reader: a message's own CSS for the page body must neither colour nor move it. */
html,
body {
  margin: 0 !important;
  padding: 0 !important;
  background: transparent !important;
}
/* The reading pane sizes its view to the document box, so the box follows the content; "html:root" outweighs a message's own "html, body { height: 100% !important }" that comes later in the page. */
html:root {
  height: auto !important;
  min-height: 0 !important;
  max-height: none !important;
}
/* "break-word" and not "anywhere": "anywhere" also shrinks a table cell's narrowest width to one letter. */
body {
  -webkit-text-size-adjust: none;
  overflow-wrap: break-word;
}
/* Plain-text mail, and HTML mail that is not designed, takes the reading font, size, line height and colours
   of the interface, so that a short reply reads like the rest of the app. */
body.plain {
  font-family: var(--font-reading);
  font-size: var(--size-reading);
  line-height: var(--line-height-reading);
  color: var(--text-reading);
}
/* Links in the accent colour; paragraphs spaced like the plain-text view's own paragraphs, the last
   one without a margin so the card's padding alone closes the message. */
body.plain a {
  color: var(--accent);
}
body.plain p {
  margin: 0 0 10px;
}
body.plain p:last-child {
  margin-bottom: 0;
}
/* Quoted text in plain HTML mail: a hairline on the left and the body colour, as in the plain-text view. */
body.plain blockquote {
  margin: 8px 0;
  padding-left: 12px;
  border-left: 2px solid var(--border-hairline);
  color: var(--text-body);
}
body.plain hr {
  border: 0;
  border-top: 1px solid var(--border-hairline);
}
/* Preformatted text and code keep their line breaks but wrap inside the pane instead of scrolling it. */
body.plain pre,
body.plain code {
  font-family: ui-monospace, monospace;
  font-size: 0.9em;
  white-space: pre-wrap;
}
/* Pictures and tables never push the page wider than the pane, whatever widths its sender gave them in there. */
img {
  max-width: 100%;
  height: auto;
}
table {
  max-width: 100%;
}
/* Designed mail keeps its own light background, runs the full width of the card and keeps the card's space above and below. */
.quillmarch-designed {
  background: var(--designed-card-bg);
  color: var(--designed-card-text);
  color-scheme: light;
  padding: var(--card-padding-y) 0;
  overflow-x: auto;
}
/* A designed mail's outer wrapper with an inline maximum width gives way to the card's width; widths stay. */
.quillmarch-designed > div,
.quillmarch-designed > table {
  max-width: none !important;
}
/* Set by the reading pane's own script after layout: mail that paints no canvas of its own keeps the card's inset, a canvas runs to the edges, and a forward's note and header keep the inset. */
.quillmarch-designed.quillmarch-inset {
  padding: var(--card-padding-y) var(--card-padding-x);
}
.quillmarch-designed.quillmarch-flush {
  padding: 0;
}
.quillmarch-designed .quillmarch-aside {
  padding-left: var(--card-padding-x) !important;
  padding-right: var(--card-padding-x) !important;
  box-sizing: border-box;
}
/* A dark theme darkens designed mail, which then sits on the card's own colour and switches its own colour
   scheme, so form controls and scroll bars inside it follow. */
body.quillmarch-dark .quillmarch-designed {
  background: transparent;
  color: var(--text-reading);
  color-scheme: dark;
}
/* A dark page shows every message in the interface's colours: the colours a message sets for its text and
   its backgrounds give way, and so do pictures behind its text and a text fill colour (its pictures stay),
   so that no dark text sits on the dark card and no light box stands on it. The reader has already taken
   those declarations out of the message's own styles; these rules cover the attributes that set them. Links
   keep the accent colour and the fold button its own. The root takes the dark scheme too, so the frame's
   canvas stays clear even without the theme text. */
:root:has(> body.quillmarch-dark) {
  color-scheme: dark;
}
body.quillmarch-dark {
  color: var(--text-reading);
}
body.quillmarch-dark *:not(.quillmarch-fold-button) {
  color: inherit !important;
  background-color: transparent !important;
  background-image: none !important;
  -webkit-text-fill-color: currentcolor !important;
}
body.quillmarch-dark a[href] {
  color: var(--accent) !important;
}
/* The fold works with scripts off: a hidden checkbox that the label toggles; folded parts stay hidden while it is unchecked, and an element with the rest class hides its later siblings too. */
.quillmarch-fold-toggle {
  display: none;
}
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-folded,
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-fold-rest,
.quillmarch-fold-toggle:not(:checked) ~ .quillmarch-content .quillmarch-fold-rest ~ * {
  display: none !important;
}
/* The fold button: a small pill of three dots, in the tertiary text colour until it is hovered or the
   fold is open, and in the card's text colour inside designed mail. */
.quillmarch-fold-button {
  display: inline-block;
  margin: 6px 0;
  padding: 0 10px;
  border: 1px solid var(--border-hairline);
  border-radius: 999px;
  color: var(--text-tertiary);
  font: 600 13px/20px var(--font-interface);
  letter-spacing: 1px;
  cursor: pointer;
  user-select: none;
  -webkit-user-select: none;
}
.quillmarch-fold-button:hover {
  color: var(--text-primary);
  border-color: var(--border-control);
}
/* An open fold keeps its button in the primary text colour, so the reader sees the fold can be closed again. */
.quillmarch-fold-toggle:checked ~ .quillmarch-content .quillmarch-fold-button {
  color: var(--text-primary);
}
/* Inside designed mail the button takes the card's text colour, and under a dark theme the tertiary colour. */
.quillmarch-designed .quillmarch-fold-button {
  color: var(--designed-card-text);
}
body.quillmarch-dark .quillmarch-designed .quillmarch-fold-button {
  color: var(--text-tertiary);
}
)css";

}  // namespace qm::reader
