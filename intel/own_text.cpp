/*
 * Reduces a message body to the words its writer typed. extract_own_text picks the source, splits
 * it into paragraphs at blank lines and hands them to strip_quoted_text, which cuts at the first
 * quote mark and, when no letter or digit is left above it, looks again from the bottom of the
 * same paragraphs. The line tests work on views into the paragraph strings, so those strings must
 * stay alive and unmoved while the views are used. OwnTextForCompose runs this over queued drafts
 * and then recent own messages, one item per call.
 */
#include "intel/own_text.hpp"

#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel {
namespace {

// The start of the line is free, since a name or date comes before the verb, but the colon must
// end it apart from one line break. "wrote: " with a trailing space does not match, so callers
// trim first. Compiled once, on first use.
const core::Regex& attribution_pattern() {
  static const core::Regex pattern(
      "(?i)(wrote|schrieb|a écrit|escribió|ha scritto|schreef|skrev)\\s*:"
      "(?:\\r\\n|[\\n\\x0B\\x0C\\r\\x{85}\\x{2028}\\x{2029}])?\\z");
  return pattern;
}

// The closing word boundary keeps "Sent from myself" from matching "Sent from my".
const core::Regex& phone_footer_pattern() {
  static const core::Regex pattern(
      "(?i)^(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for Windows|Sent from Yahoo "
      "Mail|Von meinem)\\b");
  return pattern;
}

// An empty paragraph gives one empty line, and "a\n" gives "a" and an empty line, so the result
// has at least one entry. The views keep their place in the paragraph, which cut_at_first_quote
// uses to work out offsets.
std::vector<std::string_view> split_lines(std::string_view paragraph) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = paragraph.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(paragraph.substr(start));
      return lines;
    }
    lines.push_back(paragraph.substr(start, lf - start));
    start = lf + 1;
  }
}

bool starts_sent_or_date(std::string_view line) {
  return starts_with_ascii_ci(line, "sent:") || starts_with_ascii_ci(line, "date:");
}

// "From:" with a "Sent:" or "Date:" line among the next three: an Outlook-style header block.
bool opens_header_block(std::span<const std::string_view> lines, std::size_t i, bool skip_empty) {
  // The line at `i` is not trimmed here, unlike those after it, so callers pass lines already
  // trimmed.
  if (!starts_with_ascii_ci(lines[i], "from:")) return false;
  std::size_t seen = 0;
  for (std::size_t j = i + 1; j < lines.size() && seen < 3; ++j) {
    const std::string_view next = trim_horizontal_space(lines[j]);
    if (skip_empty && next.empty()) continue;
    ++seen;
    if (starts_sent_or_date(next)) return true;
  }
  return false;
}

bool is_quote_mark(std::span<const std::string_view> lines, std::size_t i) {
  const std::string_view trimmed = trim_horizontal_space(lines[i]);
  if (is_attribution_line(trimmed)) return true;
  if (contains_ascii_ci(trimmed, "-----original message-----")) return true;
  if (starts_with_ascii_ci(trimmed, "from:")) {
    std::vector<std::string_view> trimmed_lines;
    // Four lines at most, the "From:" line and the three that may decide it, so a text full of
    // "From:" lines does not trim the rest of the paragraph each time.
    for (std::size_t j = i; j < lines.size() && j <= i + 3; ++j) trimmed_lines.push_back(trim_horizontal_space(lines[j]));
    if (opens_header_block(trimmed_lines, 0, false)) return true;
  }
  if (trimmed.size() >= 10 && trimmed.starts_with("__________")) return true;
  // Compared after trimming, so the usual "-- " matches while "---" does not.
  if (trimmed == "--") return true;
  return is_phone_footer(trimmed);
}

bool any_has_letter_or_digit(std::span<const std::string> paragraphs) {
  for (const auto& p : paragraphs) {
    if (has_letter_or_digit(p)) return true;
  }
  return false;
}

// The first pass: everything above the first quote mark below the writer's first line.
std::vector<std::string> cut_at_first_quote(std::span<const std::string> paragraphs) {
  std::vector<std::string> kept;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    const auto lines = split_lines(paragraphs[p]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The first line is exempt, so a text that opens with a quote keeps that line; if it is a
      // bare ">", the second pass takes over.
      const bool opening = p == 0 && i == 0;
      if (opening) continue;
      const bool cuts = is_quote_mark(lines, i) || trim_horizontal_space(lines[i]).starts_with('>');
      if (!cuts) continue;
      // Lines 0 .. i-1 of this paragraph are retained, unchanged.
      if (i > 0) {
        const std::size_t end = static_cast<std::size_t>(lines[i - 1].data() + lines[i - 1].size() - paragraphs[p].data());
        kept.emplace_back(paragraphs[p].substr(0, end));
      }
      return kept;
    }
    kept.push_back(paragraphs[p]);
  }
  return kept;
}

// True when no lines remain from `from` on, so an attribution line standing alone as a paragraph
// is dropped as well.
bool all_start_with_quote(std::span<const std::string_view> lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].starts_with('>')) return false;
  }
  return true;
}

bool is_dropped_from_bottom(std::string_view paragraph) {
  const auto lines = nonempty_trimmed_lines(paragraph);
  if (lines.empty() || all_start_with_quote(lines, 0)) return true;
  if (is_attribution_line(lines[0]) && all_start_with_quote(lines, 1)) return true;
  return lines.size() == 1 && is_phone_footer(lines[0]);
}

bool opens_signature_or_forward(std::string_view paragraph) {
  const auto lines = nonempty_trimmed_lines(paragraph);
  if (lines.empty()) return false;
  const std::string_view first = lines[0];
  return first == "--" || contains_ascii_ci(first, "-----original message-----") ||
         opens_header_block(lines, 0, true);
}

// The second pass: the reply at the bottom of a text that opens with quoted lines.
std::vector<std::string> reply_at_bottom(std::span<const std::string> paragraphs) {
  std::size_t k = paragraphs.size();
  while (k > 0 && is_dropped_from_bottom(paragraphs[k - 1])) --k;
  std::size_t cut = k;
  // The opening paragraph is not tested, so a cut there cannot leave nothing. For {">\n> quoted",
  // "My reply", "--\nBob"} nothing is dropped from the bottom, `cut` becomes 2 and the first two
  // paragraphs are returned.
  for (std::size_t i = 1; i < k; ++i) {
    if (opens_signature_or_forward(paragraphs[i])) {
      cut = i;
      break;
    }
  }
  const auto before = paragraphs.subspan(0, cut);
  // With nothing to cut, or no letters before the cut, the whole input is returned, so quoted text
  // is preferred to an empty answer.
  if (cut < paragraphs.size() && any_has_letter_or_digit(before)) {
    for (const auto& p : paragraphs) {
      if (contains_ascii_ci(p, "forwarded message")) return {paragraphs.begin(), paragraphs.end()};
    }
    return {before.begin(), before.end()};
  }
  return {paragraphs.begin(), paragraphs.end()};
}

// Where the program's signature block starts: the first "<div" whose tag (up to the next
// ">") holds class="quillmarch-signature". One pass over the text: every piece between two
// ">" is looked at once, so crafted HTML of unclosed tags costs no more than its length.
std::optional<std::size_t> signature_block_start(std::string_view html) {
  std::size_t segment = 0;
  while (segment < html.size()) {
    std::size_t segment_end = html.find('>', segment);
    if (segment_end == std::string_view::npos) segment_end = html.size();
    // Starts at 0 and not at `segment`, so that positions found in it are positions in `html`.
    const std::string_view piece = html.substr(0, segment_end);
    const std::size_t div = find_ascii_ci(piece, "<div", segment);
    if (div != std::string_view::npos) {
      std::size_t from = div + 4;
      while (true) {
        const std::size_t cls = find_ascii_ci(piece, "class", from);
        if (cls == std::string_view::npos) break;
        std::size_t pos = cls + 5;
        const auto skip_space = [&] {
          while (pos < piece.size()) {
            std::size_t next = pos;
            if (!core::is_white_space(core::decode_utf8(piece, next))) break;
            pos = next;
          }
        };
        skip_space();
        if (pos < piece.size() && piece[pos] == '=') {
          ++pos;
          skip_space();
          // Both quotes are part of the comparison, so a longer class list or single quotes do not
          // match.
          if (starts_with_ascii_ci(piece.substr(pos), "\"quillmarch-signature\"")) return div;
        }
        from = cls + 1;
      }
    }
    segment = segment_end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_attribution_line(std::string_view trimmed_line) { return attribution_pattern().search(trimmed_line); }

bool is_phone_footer(std::string_view trimmed_line) {
  return has_fewer_chars_than(trimmed_line, 80) && phone_footer_pattern().search(trimmed_line);
}

bool has_letter_or_digit(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (core::is_alphanumeric(core::decode_utf8(text, pos))) return true;
  }
  return false;
}

std::vector<std::string_view> nonempty_trimmed_lines(std::string_view paragraph) {
  std::vector<std::string_view> out;
  for (const auto line : split_lines(paragraph)) {
    const std::string_view trimmed = trim_horizontal_space(line);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

// The second pass gets the original paragraphs, since the first has already discarded the reply it
// looks for.
std::vector<std::string> strip_quoted_text(std::span<const std::string> paragraphs) {
  auto kept = cut_at_first_quote(paragraphs);
  if (any_has_letter_or_digit(kept)) return kept;
  return reply_at_bottom(paragraphs);
}

std::string extract_own_text(const std::optional<std::string>& html, const std::optional<std::string>& text) {
  const std::optional<std::size_t> signature = html ? signature_block_start(*html) : std::nullopt;
  std::string source;
  if (signature) {
    source = core::html_to_text(std::string_view(*html).substr(0, *signature));
  } else if ((text && !text->empty()) || !html) {
    source = text.value_or(std::string());
  } else {
    source = core::html_to_text(*html);
  }
  // Must come before the split: "\r\n\r\n" holds no "\n\n".
  source = core::replace_all(source, "\r\n", "\n");
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start <= source.size()) {
    const std::size_t sep = source.find("\n\n", start);
    const std::size_t end = sep == std::string::npos ? source.size() : sep;
    const std::string_view piece = core::trim(std::string_view(source).substr(start, end - start));
    if (!piece.empty()) paragraphs.emplace_back(piece);
    // Needed for the loop to end: npos + 2 wraps to 1, and the scan would start over.
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  return join(strip_quoted_text(paragraphs), "\n\n");
}

// The ids are copied and may go away after the call; the two spans are not.
OwnTextForCompose::OwnTextForCompose(std::span<const core::Draft> outbox, std::string_view thread_id,
                                     std::string_view draft_id, std::span<const ComposeConversationMessage> messages,
                                     core::Instant cut_off)
    : outbox_(outbox), thread_id_(thread_id), draft_id_(draft_id), messages_(messages), cut_off_(cut_off) {}

std::optional<OwnTextItem> OwnTextForCompose::next() {
  while (draft_pos_ < outbox_.size()) {
    // The position moves on before the test, so a skipped or returned draft is not looked at
    // again, and calls after the end keep giving nothing.
    const core::Draft& draft = outbox_[draft_pos_++];
    if (draft.replyThreadId && *draft.replyThreadId == thread_id_ && draft.id != draft_id_)
      return OwnTextItem{extract_own_text(draft.body, std::nullopt), true};
  }
  while (message_pos_ < messages_.size()) {
    const ComposeConversationMessage& message = messages_[message_pos_++];
    if (message.isOwn && !message.isHidden && message.date >= cut_off_)
      return OwnTextItem{extract_own_text(message.html, message.text), false};
  }
  return std::nullopt;
}

OwnTextForCompose own_text_for_compose(std::span<const core::Draft> outbox, std::string_view thread_id,
                                       std::string_view draft_id,
                                       std::span<const ComposeConversationMessage> messages, core::Instant cut_off) {
  return OwnTextForCompose(outbox, thread_id, draft_id, messages, cut_off);
}

}  // namespace qm::intel
