#pragma once
// Small questions about conversations that commands ask before acting on them.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records/folder.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The folder role of the conversation's newest message outside Sent and Drafts that is
// shown (no pending action, or "restore"): where the conversation stands once its queued
// moves are done. Nothing when there is none. Runs in the caller's read transaction; a
// stored role the program does not know fails (StoreError::Invalid "folder role ...").
StoreResult<std::optional<FolderRole>> thread_remote_roles(Connection& c, std::string_view thread_id);

// Ids of the conversations' messages whose bodies are not downloaded yet: asked 500
// conversations at a time, newest first within each batch, batches in the given order.
StoreResult<std::vector<std::string>> unloaded_message_ids(Store& store, std::span<const std::string> thread_ids);

// The accounts owning messages of the conversations, each once, ascending. No transaction
// for an empty list.
StoreResult<std::set<std::string>> thread_account_ids(Store& store, std::span<const std::string> thread_ids);

// The conversations the messages belong to, each once, ascending: how many conversations a
// list of moved messages stands for. No transaction for an empty list.
StoreResult<std::set<std::string>> message_thread_ids(Store& store, std::span<const std::string> message_ids);

}  // namespace qm::store
