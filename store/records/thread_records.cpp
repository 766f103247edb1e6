/*
 * Turns loaded messages into conversation records and derives the keys and lists that go with
 * them. The pointers kept by first_copy_per_message_id feed thread_message_records, which copies
 * each message and adds attachments and marks. Returned pointers and string views refer to the
 * caller's messages, which must outlive them, while records, category ids and bulk pairs own their
 * data.
 */
#include "store/records/thread_records.hpp"

#include <map>

namespace qm::store {

namespace {

// Calls f(piece) for each non-empty piece of `text` between `separator`s.
template <class F>
void each_piece(std::string_view text, char separator, F&& f) {
  std::size_t start = 0;
  // For "a,b" the pieces start at 0 and 2, then `start` becomes 4 and the loop ends. Empty text or
  // a trailing separator costs one more pass that finds nothing to report.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) f(text.substr(start, end - start));
    start = end + 1;
  }
}

// Attachments known only by name until the body, and with it the attachment, is fetched. A name
// that a stored row already stands for (the rows a message is stored with from its structure,
// before its body) gets no second entry; each row covers one name.
void append_placeholders(const Message& m, std::vector<Attachment>& out) {
  std::map<std::string, std::size_t, std::less<>> stored;  // copies: `out` grows below
  for (const Attachment& a : out) ++stored[a.filename];
  std::size_t n = 0;
  each_piece(m.attachmentNames, '\n', [&](std::string_view name) {
    // Counting rows instead of only noting names matters for repeats: with "a.pdf" listed twice
    // and stored once, the first uses up the row and the second gets a placeholder.
    if (auto row = stored.find(name); row != stored.end() && row->second > 0) {
      --row->second;
      return;
    }
    Attachment a;
    // `n` moves only when a placeholder is made, so ids run from "@pending0" without gaps,
    // whichever names were skipped.
    a.id = m.id + "@pending" + std::to_string(n++);
    a.messageRowID = m.id;
    a.filename = name;
    a.mimeType = "application/octet-stream";
    out.push_back(std::move(a));
  });
}

}  // namespace

std::vector<const LoadedMessage*> first_copy_per_message_id(std::span<const LoadedMessage* const> messages,
                                                            TextSet& met) {
  std::vector<const LoadedMessage*> kept;
  kept.reserve(messages.size());
  for (const LoadedMessage* loaded : messages) {
    const auto& message_id = loaded->message.messageID;
    // A message without a Message-ID never touches `met`, so such messages can't displace one
    // another. As `met` belongs to the caller, copies are also recognised across calls that share
    // it.
    if (!message_id || met.insert(*message_id).second) kept.push_back(loaded);
  }
  return kept;
}

std::vector<ThreadMessage> thread_message_records(std::span<const LoadedMessage* const> messages,
                                                  const AttachmentsByMessage& attachments, const OwnAddresses& own,
                                                  const TextSet& draft_message_ids) {
  std::vector<ThreadMessage> records;
  records.reserve(messages.size());
  for (const LoadedMessage* loaded : messages) {
    const Message& m = loaded->message;
    ThreadMessage record;
    record.message = m;
    record.folderRole = loaded->folderRole;
    if (auto stored = attachments.find(std::string_view(m.id)); stored != attachments.end())
      record.attachments = stored->second;
    // Must follow the copying of the stored rows, since append_placeholders looks in this list for
    // names that already have one.
    if (!m.isBodyLoaded && m.hasAttachments) append_placeholders(m, record.attachments);
    record.isFromMe = own.contains(own_address_key(m.fromAddress));
    // The second test marks a copy outside the drafts folders when its Message-ID also belongs to
    // a draft.
    record.isDraft = record.folderRole == FolderRole::drafts ||
                     (m.messageID && draft_message_ids.contains(std::string_view(*m.messageID)));
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string_view> loaded_message_ids(std::span<const LoadedMessage> messages) {
  std::vector<std::string_view> ids;
  ids.reserve(messages.size());
  for (const LoadedMessage& loaded : messages) ids.push_back(loaded.message.id);
  return ids;
}

std::vector<std::string> thread_user_category_ids(std::span<const LoadedMessage* const> messages) {
  std::vector<std::string> ids;
  for (const LoadedMessage* loaded : messages)
    each_piece(loaded->message.userCategoryIDs, ',', [&](std::string_view id) { ids.emplace_back(id); });
  return ids;
}

std::vector<std::pair<Message, bool>> with_bulk_flags(std::vector<Message> messages, const TextMap<bool>& bulk) {
  std::vector<std::pair<Message, bool>> paired;
  paired.reserve(messages.size());
  for (Message& m : messages) {
    // The lookup reads m.id, so it has to come before the message is moved into the pair.
    const auto found = bulk.find(std::string_view(m.id));
    const bool is_bulk = found != bulk.end() && found->second;
    paired.emplace_back(std::move(m), is_bulk);
  }
  return paired;
}

std::pair<std::string_view, std::string_view> detection_key(const Message& m) {
  return {m.accountID, m.messageID ? std::string_view(*m.messageID) : std::string_view(m.id)};
}

}  // namespace qm::store
