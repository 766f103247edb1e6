#pragma once
// The record of one message of a loaded conversation, and the in-memory steps that store
// operations run over many loaded messages. Nothing here reads the database or fails.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records/attachment.hpp"
#include "store/records/folder.hpp"
#include "store/records/message.hpp"
#include "store/records/message_queries.hpp"
#include "store/db/text_set.hpp"

namespace qm::store {

// A message as loaded together with its folder's role.
struct LoadedMessage {
  Message message;
  FolderRole folderRole = FolderRole::other;

  friend bool operator==(const LoadedMessage&, const LoadedMessage&) = default;
};

// The messages of a conversation (in order) that are the first of their Message-ID, and
// those without one. `met` holds the Message-IDs already seen and gains every kept one.
std::vector<const LoadedMessage*> first_copy_per_message_id(std::span<const LoadedMessage* const> messages,
                                                            TextSet& met);

// One message of a loaded conversation; owns its copies of the message and attachments.
struct ThreadMessage {
  Message message;
  std::vector<Attachment> attachments;  // the stored ones in row order, then placeholders
  bool isFromMe = false;                // the sender is one of the own addresses of the conversation's account
  bool isDraft = false;
  FolderRole folderRole = FolderRole::other;

  friend bool operator==(const ThreadMessage&, const ThreadMessage&) = default;
};

// Stored attachments by message id, each list in row order.
using AttachmentsByMessage = TextMap<std::vector<Attachment>>;

// One ThreadMessage per message of `messages` (a conversation after
// first_copy_per_message_id), in order:
// - attachments: the message's entry of `attachments`, then, only while its body is not
//   loaded and it has attachments, one placeholder per non-empty line of attachmentNames
//   (id "<message id>@pending<n>", MIME type "application/octet-stream", size 0);
// - isFromMe: own_address_key(fromAddress) is in `own` (the own addresses of the account of
//   the conversation's first message);
// - isDraft: the folder's role is drafts, or the message's Message-ID is in
//   `draft_message_ids` (those of the conversation's messages in drafts folders, copies
//   included).
std::vector<ThreadMessage> thread_message_records(std::span<const LoadedMessage* const> messages,
                                                  const AttachmentsByMessage& attachments, const OwnAddresses& own,
                                                  const TextSet& draft_message_ids);

// The ids of the loaded messages, in order; views of the messages' own texts.
std::vector<std::string_view> loaded_message_ids(std::span<const LoadedMessage> messages);

// The pieces of each message's userCategoryIDs split at commas, in order, empty pieces left
// out; nothing trimmed or merged (the caller sorts and removes repeats).
std::vector<std::string> thread_user_category_ids(std::span<const LoadedMessage* const> messages);

// Each message paired with its entry of `bulk` (false when it has none), in order.
std::vector<std::pair<Message, bool>> with_bulk_flags(std::vector<Message> messages, const TextMap<bool>& bulk);

// The key under which detection results of a message are kept: its account and its
// Message-ID, or its id when it has none.
std::pair<std::string_view, std::string_view> detection_key(const Message& m);

// Walks `candidates` in order and keeps a message only when its detection key was not met
// before in this call; stops once `max` messages are kept (dropped copies do not count).
template <class T, class Get = std::identity>
std::vector<const T*> first_copy_per_account_message_id(std::span<const T> candidates, std::size_t max,
                                                        Get message_of = {}) {
  std::vector<const T*> kept;
  TextSet met;
  std::string key;
  for (const T& candidate : candidates) {
    if (kept.size() >= max) break;
    const auto [account, message_id] = detection_key(std::invoke(message_of, candidate));
    // The account id's length goes first, so no pair of texts can run into another.
    key = std::to_string(account.size());
    key += ':';
    key += account;
    key += message_id;
    if (met.insert(key).second) kept.push_back(&candidate);
  }
  return kept;
}

}  // namespace qm::store
