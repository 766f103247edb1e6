#pragma once
// Folder and sync commands: "folder.count" (stored messages of a folder), "folder.empty"
// (everything in Trash or Junk, on the server and here), "sync.refresh" (wake the workers),
// "sync.folder" (check one folder in the background) and "sync.loadOlder" (a batch of older
// mail per folder). Server work runs on the account's worker, under its job lock and with its
// session; a failed job logs that session out so the next one connects afresh.

#include <cstdint>
#include <memory>
#include <optional>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/mailbox_args.hpp"
#include "sync/worker.hpp"

namespace qm::api {

// The stored rows of the folder (pending actions included); 0 for an unknown folder.
HandlerResult<std::uint32_t> handle_folder_count(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Deletes every server message of a Trash or Junk folder up to its highest stored UID, except
// those with a local change still waiting, then the same rows here; answers how many went on
// the server. Nothing is deleted when the folder's UIDVALIDITY on the server is no longer the
// one its stored UIDs belong to.
HandlerResult<std::uint32_t> handle_folder_empty(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Asks every running worker (or the one of "accountId") for a full pass now, and starts the
// workers a locked keyring held back once their passwords can be read; answers at once.
HandlerResult<void> handle_sync_refresh(std::shared_ptr<ApiCore> core, records::AccountArgs args);
// Starts a check of one folder and answers at once; an unknown folder ends the check quietly.
HandlerResult<void> handle_sync_folder(std::shared_ptr<ApiCore> core, records::IdArgs args);
// One batch of older mail for each folder in turn; answers the headers fetched in all. A folder
// that is unknown or whose account isn't connected is skipped; a failed folder counts 0 and
// shows as its account's state.
HandlerResult<std::uint32_t> handle_sync_load_older(std::shared_ptr<ApiCore> core, records::FoldersArgs args);

// The refusal of "folder.empty" when the server's folder is no longer the one stored.
inline constexpr std::string_view folder_changed_text =
    "This folder changed on the server since Quillmarch last checked it. Check it again, then empty it.";

}  // namespace qm::api
