/*
 * Turns a stored attachment record into bytes the user may have, and those bytes into a new file.
 * download_attachment reads the record, checks its names, takes the bytes from the store or the
 * mail server, and then checks the content. handle_attachment_save builds on it: it writes the
 * file, marks it as coming from the internet and records its path, in that order, so a path is
 * recorded only for a file that was written completely. Store and file work goes through in_store,
 * while the fetch from the server is awaited directly.
 */
#include "api/attachment_handlers.hpp"

#include <unistd.h>

#include <cstring>

#include "api/command_helpers.hpp"
#include "api/saved_files.hpp"
#include "core/unicode.hpp"
#include "imap/errors.hpp"
#include "mime/safety.hpp"
#include "runtime/blocking.hpp"
#include "store/mail/attachment_files.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

constexpr std::string_view cannot_download = "This attachment can't be downloaded.";

// The first Blocked verdict of the stored name, then of the safe name.
std::optional<std::string> name_block(const store::Attachment& a, const std::string& safe_name) {
  // Both names are needed, as making a name safe can change its ending: "setup.exe." passes as
  // stored, but the name it would be saved under is blocked.
  for (const std::string* name : {&a.filename, &safe_name}) {
    auto verdict = mime::attachment_name_verdict(*name, a.mimeType);
    if (verdict.kind == mime::AttachmentVerdict::Kind::Blocked) return std::move(verdict.text);
  }
  return std::nullopt;
}

// Judges the bytes under both names, the stored one first, and gives the first reason found; no
// value means neither name gives a reason to block.
std::optional<std::string> content_block(const store::Attachment& a, const std::string& safe_name,
                                         const std::string& bytes) {
  for (const std::string* name : {&a.filename, &safe_name})
    if (auto reason = mime::attachment_block_reason(bytes, *name, a.mimeType)) return reason;
  return std::nullopt;
}

std::string bytes_text(const std::vector<std::byte>& data) {
  std::string out(data.size(), '\0');
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                 const std::string& name, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists is no error; a plain file standing at that path is.
  if (ec) return std::unexpected(ec.message());
  auto created = create_unique_file(folder, name);
  if (!created) return std::unexpected(created.error().message());
  const auto path = created->path();
  auto written = created->write_all(bytes);
  // Closing counts as part of the write, because a file system may report a failed write only
  // then.
  if (written) written = created->close();
  if (!written) {
    // The file is ours (made exclusively just now): a half-written copy is not left behind.
    (void)::unlink(path.c_str());
    return std::unexpected(written.error().message());
  }
  return path;
}

asio::awaitable<std::expected<DownloadedAttachment, ApiError>> download_attachment(std::shared_ptr<ApiCore> core,
                                                                                   std::string attachment_id) {
  using Out = std::expected<DownloadedAttachment, ApiError>;
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stored = co_await in_store([&] { return store::attachment(*(*opened)->store, attachment_id); });
  if (!stored) co_return std::unexpected(store_error_to_api_error(stored.error()));
  if (!*stored) co_return std::unexpected(ApiError::plain(std::string(cannot_download)));
  DownloadedAttachment out{std::move(**stored), {}, {}};
  // Refers into `out`, so `out` must not be moved before the last use of `a`; the move happens in
  // the final return.
  const store::Attachment& a = out.attachment;
  out.file_name = attachment_file_name(a.filename, a.mimeType);
  // Checked before the bytes are looked for, so a blocked name costs no download.
  if (auto blocked = name_block(a, out.file_name)) co_return std::unexpected(ApiError::plain(std::move(*blocked)));

  // Stored bytes win over a body part, so an attachment with both never needs the server.
  if (a.data) {
    out.bytes = bytes_text(*a.data);
  } else if (a.section) {
    auto fetched = co_await sync::fetch_attachment(*(*opened)->engine, a.messageRowID, *a.section);
    if (!fetched) co_return std::unexpected(ApiError::plain(sync::sync_failure_text(fetched.error())));
    out.bytes = std::move(*fetched);
  } else {
    co_return std::unexpected(ApiError::plain(std::string(cannot_download)));
  }
  // Runs after both branches, so stored bytes are checked just as fetched ones are.
  if (auto blocked = content_block(a, out.file_name, out.bytes))
    co_return std::unexpected(ApiError::plain(std::move(*blocked)));
  co_return Out(std::move(out));
}

HandlerResult<std::string> handle_attachment_save(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto downloaded = co_await download_attachment(core, args.id);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));

  const auto folder = (*opened)->downloads;
  auto saved = co_await in_store([&] { return write_new_file(folder, downloaded->file_name, downloaded->bytes); });
  if (!saved) co_return std::unexpected(ApiError::plain(std::move(saved.error())));
  // The outcome is not looked at: a file system that can't hold the mark doesn't fail the save.
  mark_file_from_internet(*saved);
  // A path may hold bytes that are not valid UTF-8, while the database and the answer take text.
  // For such a path the recorded text differs from the real name; the file itself keeps its name.
  std::string path_text = core::to_valid_utf8(saved->string());
  auto recorded = co_await in_store(
      [&] { return store::set_attachment_local_path(*(*opened)->store, args.id, path_text); });
  if (!recorded) co_return std::unexpected(store_error_to_api_error(recorded.error()));
  co_return path_text;
}

}  // namespace qm::api
