#pragma once
// Handing an attachment to the user: its bytes from the store or, when they aren't stored,
// from the mail server through the account's worker, refused when the attachment safety rules
// block it; and "attachment.save", which saves it into the Downloads folder under a name that
// no existing file has.

#include <expected>
#include <memory>
#include <string>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/mailbox_args.hpp"
#include "store/records/attachment.hpp"
#include "sync/worker.hpp"

namespace qm::api {

// What download_attachment gives: the record as read, the name to save it under, its bytes.
struct DownloadedAttachment {
  store::Attachment attachment;
  std::string file_name;  // attachment_file_name of the stored name: one path component
  std::string bytes;
};

// The attachment `attachment_id` ready to hand over. Fails with "This attachment can't be
// downloaded." for an unknown id or one with neither stored bytes nor a body part to fetch;
// with the safety rule's text when its stored name, then its safe name, is blocked, and the
// same for its content; with the server's failure (sync::sync_failure_text) when the download
// fails. Nothing is stored.
asio::awaitable<std::expected<DownloadedAttachment, ApiError>> download_attachment(std::shared_ptr<ApiCore> core,
                                                                                   std::string attachment_id);

// Writes the bytes into a new file of `folder` (made with its parents when missing) under
// `name` or the first free "stem (N).ext" (create_unique_file); a write that fails part-way
// removes the file it made. The new file's path, or the system's error text.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 const std::string& name, const std::string& bytes);

// Saves the attachment into the Downloads folder (made with its parents when missing) as a
// new file: "name", else "stem (2).ext" ... "stem (999).ext". The file is created
// exclusively and never through a link, so no existing file is ever replaced; when all 999
// names are taken the save fails. The file gets the mark of coming from the internet (where
// the file system takes it), its path is recorded on the attachment, and the path is the
// answer. File failures answer the system's own text; a save that fails part-way removes
// the file it made.
HandlerResult<std::string> handle_attachment_save(std::shared_ptr<ApiCore> core, records::IdArgs args);

}  // namespace qm::api
