#pragma once
// The attachment commands beside "attachment.save": "attachment.saveAs" (the user picks the
// place), "attachment.showInFolder" and "attachment.open" (a private copy handed to the
// program the system associates with it).
//
// Every file written here carries the mark of coming from the internet; an attachment the
// safety rules block is never written, and one they only call risky is opened only after the
// user confirmed it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "records/mailbox_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

// "That name would make it a program, which Quillmarch doesn't save."
inline constexpr std::string_view program_name_text = "That name would make it a program, which Quillmarch doesn't save.";

// Asks where to save (outside test-only mode, when the shell has a dialog) and writes the
// bytes there; without a dialog, into the Downloads folder under a free name. A chosen file
// that exists is replaced only once the new bytes are wholly written beside it (renamed over
// it), so a failed write leaves the old file as it was. The saved path, or nothing when the
// dialog was cancelled.
HandlerResult<std::optional<std::string>> handle_attachment_save_as(std::shared_ptr<ApiCore> core,
                                                                    records::IdArgs args);

// Shows the last saved copy in the file manager.
HandlerResult<void> handle_attachment_show_in_folder(std::shared_ptr<ApiCore> core, records::IdArgs args);

// Writes a private copy into a new UUID-named subfolder of the opened-copies folder and hands
// it to the system's opener; a risky attachment answers its caution first unless confirmed.
HandlerResult<records::AttachmentOpenResult> handle_attachment_open(std::shared_ptr<ApiCore> core,
                                                                    records::AttachmentOpenArgs args);

// The folder of opened copies: "Opened" in the data folder in test-only mode, else the
// "opened" subfolder of the user's private folder (made when missing).
std::expected<std::filesystem::path, std::string> opened_copies_folder(const ApiCore& core);

// Deletes the UUID-named subfolders of `folder` last written more than 24 hours before
// `now`. Files, links, other names and younger folders stay; every failure is ignored.
void clean_opened_copies(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// Writes `bytes` to `target` through a new file beside it that is renamed over it; the new
// file gets the internet mark before the rename. The system's error text on failure, and then
// `target` is unchanged and nothing is left beside it.
std::expected<void, std::string> replace_with_marked_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qm::api
