/*
 * Turns new messages and morning counts into the texts of desktop notifications, without showing
 * anything. A stored message becomes a notice, the notices of one event are filtered, reduced to
 * one per conversation and sorted, and then become single notifications or one summary. The markup
 * step comes last and escapes the text, so the planned notices hold it as plain text.
 */
#include "app/notices.hpp"

#include <glib.h>

#include <algorithm>


namespace qm::app {

namespace {

// An empty string counts as blank too. The range from tab to carriage return covers the codes 9 to
// 13.
bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Changes only A to Z; the bytes of other UTF-8 letters stay as they are, so such capitals still
// differ.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void replace_first(std::string& text, std::string_view what, const std::string& with) {
  if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

// Returns a reference into `n`, so the notice must outlive its use.
const std::string& display_name(const NewMailNotice& n) {
  return is_blank(n.sender_name) ? n.sender_address : n.sender_name;
}

}  // namespace

// Each search resumes after the digits just written, so the loop moves on through the label: "%lld
// of %d, %lld" with 3 becomes "3 of 3, 3".
std::string fill_count_placeholder(std::string label, std::uint64_t count) {
  const std::string digits = std::to_string(count);
  // Every "%lld", then every "%d" of the result (a label may name its count twice).
  for (const std::string_view mark : {std::string_view("%lld"), std::string_view("%d")})
    for (auto at = label.find(mark); at != std::string::npos; at = label.find(mark, at + digits.size()))
      label.replace(at, mark.size(), digits);
  return label;
}

NewMailNotice new_mail_notice(const store::Message& m, const std::set<std::string>& own_addresses) {
  // The values fill NewMailNotice by position, so their order must follow its fields.
  return {m.threadID, m.fromName, m.fromAddress, m.subject, m.snippet, m.categoryID, m.date, m.isSeen,
          own_addresses.contains(lower_ascii(m.fromAddress))};
}

std::vector<DesktopNotice> plan_new_mail(const std::vector<NewMailNotice>& notices,
                                         const api::records::ShellLabels& labels) {
  // The newest of each conversation; on equal dates the earlier one in the event stays.
  std::vector<const NewMailNotice*> kept;
  for (const auto& n : notices) {
    // Dropped before grouping, so a newer message that is already seen doesn't hide an older
    // unseen one of the same conversation.
    if (n.seen || n.from_self || n.category_id == "promotions" || n.category_id == "updates") continue;
    // `kept` points into `notices`. A newer message takes over its conversation's slot, and a
    // linear search is enough to find it.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const NewMailNotice* k) { return k->thread_id == n.thread_id; });
    if (same == kept.end()) kept.push_back(&n);
    else if (n.date > (*same)->date) *same = &n;
  }
  // The stable sort leaves conversations with equal dates in the order they first appeared.
  std::stable_sort(kept.begin(), kept.end(), [](const NewMailNotice* a, const NewMailNotice* b) { return a->date > b->date; });

  std::vector<DesktopNotice> out;
  if (kept.empty()) return out;
  if (kept.size() <= 4) {
    for (const auto* n : kept)
      out.push_back({display_name(*n), n->subject, n->snippet, {NoticeClick::Kind::open_thread, n->thread_id}});
    return out;
  }
  // Names are counted once each, but the title counts conversations: senders A, B, A, C, D give a
  // count of 5 and the body "A, B, C…".
  std::vector<std::string> names;
  for (const auto* n : kept)
    if (std::find(names.begin(), names.end(), display_name(*n)) == names.end()) names.push_back(display_name(*n));
  std::string body;
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) body += (i ? ", " : "") + names[i];
  if (names.size() > 3) body += "\u2026";
  out.push_back({fill_count_placeholder(labels.newMessages, kept.size()), "", body,
                 {NoticeClick::Kind::open_thread, std::nullopt}});
  return out;
}

std::optional<DesktopNotice> plan_morning_brief(const std::vector<std::uint32_t>& counts, const std::string& written,
                                                const api::records::ShellLabels& labels) {
  std::string line;
  // The shortest of the two lists and six sets the limit, so a missing label or count is never
  // read.
  const std::size_t n = std::min<std::size_t>({labels.briefCounts.size(), counts.size(), 6});
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[i] == 0) continue;
    std::string text = counts[i] == 1 ? labels.briefCounts[i].one : labels.briefCounts[i].other;
    const std::string digits = std::to_string(counts[i]);
    // A label may write its number as "%1$lld" or "%lld"; the first of each form is replaced.
    replace_first(text, "%1$lld", digits);
    replace_first(text, "%lld", digits);
    if (!line.empty()) line += " \u00b7 ";
    line += text;
  }
  const std::string body = trim(written);
  // Written text takes the body and moves the counts to the subtitle; without it the counts are
  // the body.
  if (!body.empty()) return DesktopNotice{labels.morningBrief, line, body, {NoticeClick::Kind::open_today, {}}};
  if (!line.empty()) return DesktopNotice{labels.morningBrief, "", line, {NoticeClick::Kind::open_today, {}}};
  return std::nullopt;
}

std::string notification_body_markup(const DesktopNotice& notice) {
  const std::string& subtitle = notice.subtitle;
  const std::string& body = notice.body;
  // The line break appears only when both parts have text, so no empty line is sent.
  const std::string text = subtitle.empty() ? body : body.empty() ? subtitle : subtitle + "\n" + body;
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  // GLib allocates the escaped copy, so it is copied into `out` and then freed here.
  g_free(escaped);
  return out;
}

}  // namespace qm::app
