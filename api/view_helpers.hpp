#pragma once
// Small conversions that many handlers share when they turn stored records into what the
// interface receives, and the fixed rules by which a few jobs pick entries. Pure functions.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/app_event.hpp"
#include "records/shared.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace qm::api {

// Milliseconds of an instant, the division rounding toward zero.
inline std::int64_t instant_ms(core::Instant at) { return at.to_ms(); }
std::optional<std::int64_t> instant_ms(const std::optional<core::Instant>& at);
// A 64-bit count held at 4,294,967,295.
std::uint32_t count_to_u32(std::uint64_t count);

// The participants of a conversation row: calls `f` with the leading contact, when there is
// one, then with each of `contacts` whose address (ASCII letters folded) was not met before.
// Nothing is kept: an address met again matches the leading contact or an earlier contact,
// and a contact left out matches one that was kept, so comparing with all earlier ones finds
// the same.
template <class C, class F>
void for_each_participant(const C* leading, std::span<const C> contacts, F&& f) {
  if (leading) f(*leading);
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    const C& c = contacts[i];
    auto met = [&](const C& earlier) { return core::iequals_ascii(earlier.address, c.address); };
    if ((leading && met(*leading)) || std::any_of(contacts.begin(), contacts.begin() + i, met)) continue;
    f(c);
  }
}

// for_each_participant's people in a list.
std::vector<records::Person> collect_participants(std::optional<records::Person> leading,
                                                  std::vector<records::Person> contacts);

// A draft's attachment as it is stored.
struct StoredDraftAttachment {
  std::string id;
  std::string filename;
  std::string mime_type;
  std::string data;
  std::optional<std::string> content_id;
  std::uint64_t recorded_size = 0;
  friend bool operator==(const StoredDraftAttachment&, const StoredDraftAttachment&) = default;
};
// The size is the data's length when there is data, the recorded size otherwise.
records::DraftAttachmentView draft_attachment_view(const StoredDraftAttachment& attachment);
// A copy of the stored attachment the interface's entry names; its content id only when the
// entry has one too.
std::optional<StoredDraftAttachment> find_draft_attachment(
    const std::map<std::string, StoredDraftAttachment, std::less<>>& stored, const records::DraftAttachmentView& entry);

// One stored phishing reason: "~", a kind, then each argument after U+001F; free text
// otherwise (empty kind, the whole text as the one argument).
struct PhishingReason {
  std::string kind;
  std::vector<std::string> arguments;
  friend bool operator==(const PhishingReason&, const PhishingReason&) = default;
};
// Nothing for "~" followed by a kind that is not one of the nine.
std::optional<PhishingReason> parse_phishing_reason(std::string_view stored);

// "<br>" for an empty line, else "<div>" + the line with &, < and > escaped + "</div>".
std::string line_to_html_div(std::string_view line);
// Every piece between line feeds as line_to_html_div, joined; an empty text gives one empty
// block.
std::string text_to_html_lines(std::string_view text);
// The lines of a text: a carriage return before the line feed dropped, no extra empty line
// after a final line feed, none for an empty text.
std::vector<std::string> collect_lines(std::string_view text);
// The text before its first "/", or all of it.
std::string_view text_before_slash(std::string_view text);

// Whether a message's body must be downloaded before printing.
bool needs_body_for_print(std::string_view message_id, bool body_loaded, std::uint32_t uid,
                          const std::optional<std::string>& chosen_message_id);

// A model entry {id, name} for each listed name.
struct ModelEntry {
  std::string id;
  std::string name;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};
std::vector<ModelEntry> collect_model_entries(const std::vector<std::string>& names);

template <class T>
std::vector<T> optional_to_list(std::optional<T> value) {
  std::vector<T> list;
  if (value) list.push_back(std::move(*value));
  return list;
}

// One (account id, state) pair per table entry, in the table's order.
AccountStates collect_account_states(const AccountStates& table);

// The first queued item of `kind`; earlier items of other kinds are dropped from `queue`,
// later items stay queued.
template <class Item, class KindOf>
std::optional<Item> next_worker_item_for_folder(std::vector<Item>& queue, std::uint8_t kind, KindOf kind_of) {
  std::size_t at = 0;
  while (at < queue.size() && kind_of(queue[at]) != kind) ++at;
  if (at == queue.size()) {
    queue.clear();
    return std::nullopt;
  }
  Item item = std::move(queue[at]);
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  return item;
}

// Entries (text, number) to act on: the first when it is not the excluded one; each listed
// entry whose text differs from the reference's or whose number is below it, and that is not
// the excluded one.
using TextNumber = std::pair<std::string, std::int64_t>;
std::vector<TextNumber> collect_matching_entries(const std::optional<TextNumber>& first,
                                                 const std::vector<TextNumber>& entries, const TextNumber& reference,
                                                 const TextNumber& excluded);

// `prefix` + "#" + each UID in decimal.
std::vector<std::string> uid_keys(std::string_view prefix, const std::vector<std::uint32_t>& uids);

}  // namespace qm::api
