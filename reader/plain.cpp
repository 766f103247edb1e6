/*
 * Turns the text of a message into a complete HTML page. Line ends are made uniform, the text is
 * cut into paragraphs at blank lines, and one index, the fold start, divides them into a shown
 * part and a folded tail. Each paragraph becomes a p element through the same helper, which also
 * adds to a link count and a list of removed names kept for the whole message.
 */
#include "reader/plain.hpp"

#include <algorithm>
#include <span>

#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/addresses.hpp"
#include "reader/folding.hpp"
#include "reader/sanitize.hpp"
#include "reader/serialize.hpp"

namespace qm::reader {

namespace {

// Anchored only at the end, so the verb must stand right before the final colon: "On Mon, Ann
// wrote:" matches, "Ann wrote to Bob:" does not.
const core::Regex& attribution_pattern() {
  static const core::Regex r(R"((?i)(wrote|schrieb|a écrit|escribió|ha scritto|schreef|skrev)\s*:$)");
  return r;
}
const core::Regex& sign_off_pattern() {
  static const core::Regex r(
      R"((?i)^(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for Windows|Sent from Yahoo Mail|Von meinem)\b)");
  return r;
}

// The separator must not be empty, or the search would stay at the same place for ever.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    const std::string_view piece = core::trim(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return pieces;
}

// Also true when no line is left from `from` on, which lets an attribution line standing alone
// count as part of the tail.
bool all_quoted(const std::vector<std::string>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].starts_with('>')) return false;
  }
  return true;
}

bool in_quoted_tail(const std::string& paragraph) {
  const auto lines = paragraph_lines(paragraph);
  if (lines.empty()) return false;
  if (all_quoted(lines, 0)) return true;
  if (attribution_pattern().search(lines[0]) && all_quoted(lines, 1)) return true;
  return lines.size() == 1 && sign_off_pattern().search(lines[0]) && core::char_count(lines[0]) <= 79;
}

bool starts_signature_or_quote(const std::string& paragraph) {
  const auto lines = paragraph_lines(paragraph);
  if (lines.empty()) return false;
  if (lines[0] == "--") return true;
  const std::string first = core::to_lower(lines[0]);
  if (first.find("-----original message-----") != std::string::npos) return true;
  if (!first.starts_with("from:")) return false;
  // Looks at no more than three lines after "From:"; with From, To, Sent the match comes at i = 2.
  for (std::size_t i = 1; i < lines.size() && i <= 3; ++i) {
    const std::string line = core::to_lower(lines[i]);
    if (line.starts_with("sent:") || line.starts_with("date:")) return true;
  }
  return false;
}

// Text escaped, each line feed written as a br element.
void append_text_with_breaks(std::string& out, std::string_view text) {
  while (true) {
    const std::size_t line_end = text.find('\n');
    append_escaped_attribute(out, text.substr(0, line_end));
    // Must return before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
    // without end.
    if (line_end == std::string_view::npos) return;
    out += "<br>";
    text.remove_prefix(line_end + 1);
  }
}

// One paragraph's p element appended to `out`, link by link: no list of the links and no
// second copy of the markup to turn line breaks into br elements (links hold none).
void append_paragraph_html(std::string& out, std::string_view paragraph, std::uint32_t& links_cleaned,
                           std::vector<std::string>& removed_names, std::string_view class_attribute) {
  out += "<p";
  if (!class_attribute.empty()) out += " class=\"" + std::string(class_attribute) + "\"";
  out += " style=\"white-space: pre-wrap\">";
  std::size_t copied = 0;
  for_each_link(paragraph, [&](FoundLink&& link) {
    if (!link.removed.empty()) {
      ++links_cleaned;
      removed_names.insert(removed_names.end(), link.removed.begin(), link.removed.end());
    }
    append_text_with_breaks(out, paragraph.substr(copied, link.start - copied));
    append_link_html(out, link, paragraph);
    copied = link.end;
  });
  append_text_with_breaks(out, paragraph.substr(copied));
  out += "</p>";
}

bool has_letter_or_digit(std::span<const std::string> paragraphs) {
  for (const auto& p : paragraphs) {
    std::size_t pos = 0;
    while (pos < p.size()) {
      if (core::is_alphanumeric(core::decode_utf8(p, pos))) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> plain_paragraphs(std::string_view text) { return split_trimmed(text, "\n\n"); }
std::vector<std::string> paragraph_lines(std::string_view paragraph) { return split_trimmed(paragraph, "\n"); }

std::string plain_text_to_html(std::string_view paragraph, std::uint32_t& links_cleaned,
                               std::vector<std::string>& removed_names, std::string_view class_attribute) {
  std::string out;
  append_paragraph_html(out, paragraph, links_cleaned, removed_names, class_attribute);
  return out;
}

RenderedMessage render_plain_message(std::string_view text, const RenderOptions& options) {
  // Has to come before the split, since "\r\n\r\n" holds no "\n\n" and the paragraphs would run
  // together.
  const std::vector<std::string> paragraphs = plain_paragraphs(core::replace_all(text, "\r\n", "\n"));

  // The quoted tail, walked from the end; k is the last paragraph outside it.
  std::size_t fold_start = paragraphs.size();
  // Signed, so that it can reach -1 when there are no paragraphs or all of them belong to the
  // tail; then nothing folds.
  long k = static_cast<long>(paragraphs.size()) - 1;
  while (k >= 0 && in_quoted_tail(paragraphs[static_cast<std::size_t>(k)])) --k;
  if (k >= 0) {
    fold_start = static_cast<std::size_t>(k) + 1;
    // The first paragraph never starts the fold here. The earliest match wins and takes ordinary
    // text after it along: in "Hi", "--\nAnn", "more", "> quoted" the walk gives 3, then i = 1
    // lowers it to 1.
    for (std::size_t i = 1; i <= static_cast<std::size_t>(k); ++i) {
      if (starts_signature_or_quote(paragraphs[i])) {
        fold_start = i;
        break;
      }
    }
  }
  bool fold = fold_start < paragraphs.size() && has_letter_or_digit(std::span(paragraphs).first(fold_start));
  for (const auto& p : paragraphs) {
    if (core::to_lower(p).find("forwarded message") != std::string::npos) fold = false;
  }
  // Puts every paragraph into the shown loop below when folding was refused.
  if (!fold) fold_start = paragraphs.size();

  // The markup goes into the page in pieces, the fold's wrapper around them without a copy.
  std::uint32_t links_cleaned = 0;
  std::vector<std::string> removed;
  std::string shown, folded;
  for (std::size_t i = 0; i < fold_start; ++i) append_paragraph_html(shown, paragraphs[i], links_cleaned, removed, "");
  if (fold) {
    folded = fold_button(options.fold_label);
    for (std::size_t i = fold_start; i < paragraphs.size(); ++i)
      append_paragraph_html(folded, paragraphs[i], links_cleaned, removed, "quillmarch-folded");
  }
  // These are views, so both strings must be finished before this point and outlive the call that
  // wraps the page.
  const std::string_view fold_pieces[] = {fold_wrapper_start, shown, folded, fold_wrapper_end};
  const std::string_view plain_pieces[] = {shown};
  const std::span<const std::string_view> pieces = fold ? std::span<const std::string_view>(fold_pieces)
                                                        : std::span<const std::string_view>(plain_pieces);
  // unique drops only neighbours that are equal, so the names are sorted first.
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());

  RenderedMessage result;
  result.page = wrap_message_page(pieces, options.dark_page ? "plain quillmarch-dark" : "plain", options);
  result.stripped_params = std::move(removed);
  result.links_cleaned = links_cleaned;
  result.is_folded = fold;
  return result;
}

}  // namespace qm::reader
