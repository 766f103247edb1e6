#pragma once
// The HTML reading view: a message's HTML body as one self-contained page for the reading
// pane and for printing. The page runs no script, loads nothing but pictures (data: ones, and
// through the picture proxy only when remote pictures are allowed), sends no referrer and
// submits no form; its links open outside the pane. Tracking pictures and link parameters
// are removed, designed mail (newsletters, receipts) keeps its own light canvas, and quoted
// history and signatures are folded behind a button.
//
// Pipeline: parse (with the nesting bounded), unwrap html and head and turn body into a div
// that keeps its colour, sanitise, rewrite (links, pictures, CSS, ids, bare addresses),
// serialise, test for designed mail, fold, wrap, and build the page. Pure and synchronous;
// every input yields a page.

#include <span>
#include <string>
#include <string_view>

#include "reader/dom.hpp"
#include "reader/render_options.hpp"
#include "reader/rewrite_context.hpp"

namespace qm::reader {

RenderedMessage render_html_message(std::string_view html, const InlineImageMap& inline_images,
                                    const RenderOptions& options);

// The page around a rendered body: charset, content security policy, no referrer, viewport,
// the theme and message style sheet, and a body element with `body_class` (a fixed text,
// written unescaped). Shared with the plain-text view.
std::string wrap_message_page(std::string_view body, std::string_view body_class, const RenderOptions& options);
// The same with the body given in pieces, written one after another.
std::string wrap_message_page(std::span<const std::string_view> body, std::string_view body_class,
                              const RenderOptions& options);

// The reading view's own style sheet (fold, designed-mail card, plain mail typography).
extern const std::string_view message_style_sheet;

// Unwraps html and head elements and turns a body the text wrote into a div whose bgcolor
// becomes a background colour in its style; a body only the parser supplied is unwrapped.
void convert_document_elements(Document& doc);

// Whether serialised markup looks like designed mail: a wide or coloured table, a CSS
// background colour, a CSS width of 400 to 999 pixels, or a media query. `apple_writer`
// discounts the per-paragraph colour rules of one mail application's HTML writer.
bool is_designed_markup(std::string_view markup, bool apple_writer);

}  // namespace qm::reader
