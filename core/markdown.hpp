#pragma once
// The small Markdown dialect in which drafts may be written: paragraphs, headings, lists,
// quotes and fenced code; code spans, links, strong and emphasis inline. HTML written by the
// user is escaped, never passed through. Every routine is a pure, total function.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/html_escape.hpp"

namespace qm::core {

struct MarkdownBlock {
  struct Paragraph {
    std::vector<std::string> lines;  // at least one
    friend bool operator==(const Paragraph&, const Paragraph&) = default;
  };
  struct Heading {
    unsigned level = 1;  // 1 to 6
    std::string text;
    friend bool operator==(const Heading&, const Heading&) = default;
  };
  struct List {
    bool numbered = false;
    std::vector<std::string> items;  // at least one
    friend bool operator==(const List&, const List&) = default;
  };
  struct Quote {
    std::string text;  // the lines without their markers, joined by line feeds
    friend bool operator==(const Quote&, const Quote&) = default;
  };
  struct Code {
    std::string text;  // the fence's lines, joined by line feeds
    friend bool operator==(const Code&, const Code&) = default;
  };

  std::variant<Paragraph, Heading, List, Quote, Code> value;
  friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

// Quotes nest: `depth` is 0 for the caller's text and one more inside each quote. At most
// 32 quote elements are nested; deeper markers stay as text.
std::string markdown_to_html(std::string_view text, unsigned depth = 0);
// The blocks' plain texts joined by two line feeds.
std::string markdown_to_plain_text(std::string_view text, unsigned depth = 0);

// A text as it goes into a model prompt: markdown_to_plain_text of it, then every run of
// white space that holds a line feed replaced by one blank, then trimmed of white space at
// both ends. One forward pass after the Markdown reading; never fails.
std::string tidy_text_for_prompt(std::string_view text);

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text);
std::string render_markdown_blocks(const MarkdownBlock& block, unsigned depth);

// One line of inline text to HTML. A link's target, like a code span, is set aside before
// the strong and emphasis passes, so delimiters in an address never become markup.
std::string render_markdown_inline(std::string_view line);
// One line of inline text without its markers: a link keeps its text, a code span its content.
std::string inline_markdown_to_text(std::string_view line);

// Replaces "&quot;", "&gt;", "&lt;" and, last, "&amp;" by the characters they stand for.
std::string unescape_html_basic(std::string_view text);

// `text` without blank characters (white space other than line breaks) at both ends.
std::string_view trim_whitespace(std::string_view text);

}  // namespace qm::core
