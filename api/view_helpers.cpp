/*
 * Stateless helpers that turn stored values into what the interface receives, and a few selection
 * rules. Each works from its arguments alone; the results own their data, except
 * text_before_slash, whose view points into the caller's text and must not outlive it. The two
 * line splitters differ on purpose at the end of a text: text_to_html_lines yields a block after a
 * final line feed, collect_lines does not.
 */
#include "api/view_helpers.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/unicode.hpp"

namespace qm::api {

// Keeps "no time" apart from the instant 0, which gives 0.
std::optional<std::int64_t> instant_ms(const std::optional<core::Instant>& at) {
  if (!at) return std::nullopt;
  return at->to_ms();
}

// A plain cast would wrap, turning 4,294,967,296 into 0.
std::uint32_t count_to_u32(std::uint64_t count) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count > max ? max : count);
}

std::vector<records::Person> collect_participants(std::optional<records::Person> leading,
                                                  std::vector<records::Person> contacts) {
  std::vector<records::Person> people;
  // An upper bound: repeated addresses are dropped, so the list may end up shorter.
  people.reserve(contacts.size() + (leading ? 1 : 0));
  for_each_participant(leading ? &*leading : nullptr, std::span<const records::Person>(contacts),
                       [&](const records::Person& p) { people.push_back(p); });
  return people;
}

records::DraftAttachmentView draft_attachment_view(const StoredDraftAttachment& a) {
  return records::DraftAttachmentView{a.id, a.filename, a.mime_type,
                                      a.data.empty() ? a.recorded_size : a.data.size(), a.content_id};
}

std::optional<StoredDraftAttachment> find_draft_attachment(
    const std::map<std::string, StoredDraftAttachment, std::less<>>& stored, const records::DraftAttachmentView& entry) {
  const auto found = stored.find(entry.id);
  if (found == stored.end()) return std::nullopt;
  StoredDraftAttachment copy = found->second;
  // Only the copy is changed. When the entry does have a content id, the stored one is kept, even
  // if the two differ.
  if (!entry.contentId) copy.content_id.reset();
  return copy;
}

std::optional<PhishingReason> parse_phishing_reason(std::string_view stored) {
  static constexpr std::array<std::string_view, 9> kinds{"known", "idn",  "imitates", "not-brand", "name",
                                                         "auth",  "link", "pressure", "model"};
  if (!stored.starts_with('~')) return PhishingReason{{}, {std::string(stored)}};
  std::vector<std::string> pieces;
  std::string_view rest = stored.substr(1);
  // Yields at least one piece, so front() below is valid. "~link" followed by two separated
  // arguments gives three pieces; a separator at the very end adds an empty argument.
  for (;;) {
    const auto cut = rest.find('\x1f');
    pieces.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // "~" alone gives an empty kind, which is not in the list and so returns nothing.
  if (std::find(kinds.begin(), kinds.end(), pieces.front()) == kinds.end()) return std::nullopt;
  PhishingReason reason{std::move(pieces.front()), {}};
  // Starts at the second piece, because the first was already moved into the kind.
  reason.arguments.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return reason;
}

std::string line_to_html_div(std::string_view line) {
  if (line.empty()) return "<br>";
  std::string out = "<div>";
  // One pass over the source characters, so the "&" of an added "&lt;" is not escaped again.
  // Quotes stay as they are, which suits text between tags but not an attribute value.
  for (char c : line) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out + "</div>";
}

// "a", a line feed and "b" give two div blocks; "a" with a final line feed gives its div and then
// "<br>". A carriage return is not removed here and stays inside the div.
std::string text_to_html_lines(std::string_view text) {
  std::string out;
  for (;;) {
    const auto cut = text.find('\n');
    out += line_to_html_div(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::string> collect_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    // Only a carriage return directly before a line feed is dropped; one at the end of an
    // unfinished last line is kept.
    if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

// Without a slash, find returns npos and substr then takes the whole text.
std::string_view text_before_slash(std::string_view text) { return text.substr(0, text.find('/')); }

// With no chosen message each one is judged by the other two tests; with one, all others are
// skipped. A UID of 0 answers false even when the body is not loaded.
bool needs_body_for_print(std::string_view message_id, bool body_loaded, std::uint32_t uid,
                          const std::optional<std::string>& chosen_message_id) {
  if (chosen_message_id && *chosen_message_id != message_id) return false;
  if (body_loaded) return false;
  return uid > 0;
}

std::vector<ModelEntry> collect_model_entries(const std::vector<std::string>& names) {
  std::vector<ModelEntry> entries;
  entries.reserve(names.size());
  for (const auto& n : names) entries.push_back({n, n});
  return entries;
}

AccountStates collect_account_states(const AccountStates& table) { return table; }

std::vector<TextNumber> collect_matching_entries(const std::optional<TextNumber>& first,
                                                 const std::vector<TextNumber>& entries, const TextNumber& reference,
                                                 const TextNumber& excluded) {
  std::vector<TextNumber> kept;
  // The first entry is tested only against the excluded one, not against the reference, and it
  // appears twice if `entries` lists it too and it passes there.
  if (first && *first != excluded) kept.push_back(*first);
  // With the reference ("A", 10), ("A", 9) is kept, ("A", 10) is dropped and ("B", 50) is kept,
  // since numbers are compared only under the same text.
  for (const auto& e : entries)
    if ((e.first != reference.first || e.second < reference.second) && e != excluded) kept.push_back(e);
  return kept;
}

// Keeps order and repeats: prefix "a" with 7 and 12 gives "a#7" and "a#12".
std::vector<std::string> uid_keys(std::string_view prefix, const std::vector<std::uint32_t>& uids) {
  std::vector<std::string> keys;
  keys.reserve(uids.size());
  for (auto uid : uids) keys.push_back(std::string(prefix) + "#" + std::to_string(uid));
  return keys;
}

}  // namespace qm::api
