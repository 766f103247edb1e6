/*
 * Puts an attachment's bytes on disk and hands the result to the desktop. Saving and opening both
 * begin with download_attachment, settle on a file name, and write a file marked as coming from
 * the internet; saving then records the path in the store, which is where showing the folder finds
 * it later. File work, store calls and the shell's callbacks go through runtime::in_store and are
 * awaited, so lambdas may refer to the coroutine's frame. In test-only mode files are still
 * written, but the shell's callbacks aren't called.
 */
#include "api/message/attachment_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "api/attachment_handlers.hpp"
#include "api/command_helpers.hpp"
#include "api/saved_files.hpp"
#include "core/private_folder.hpp"
#include "core/unicode.hpp"
#include "mime/safety.hpp"
#include "runtime/blocking.hpp"
#include "store/mail/attachment_files.hpp"

namespace qm::api {

namespace {

namespace fs = std::filesystem;

// Takes the number instead of reading errno, so a chosen code such as EEXIST can be worded as
// well.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

ApiError plain(std::string text) { return ApiError::plain(std::move(text)); }

// A name made of 36 lower-case characters: 8-4-4-4-12 hexadecimal digits joined by "-".
bool is_uuid_name(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // The dashes follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Writes the copy into a new subfolder; its path, or the system's text.
std::expected<fs::path, std::string> write_opened_copy(const fs::path& folder, const std::string& name,
                                                       const std::string& bytes) {
  // A folder of its own lets each copy keep the attachment's name, even when the same one is
  // opened twice. The folder's name must be one is_uuid_name accepts, or clean_opened_copies would
  // never remove it.
  auto sub = core::ensure_private_subfolder(folder, new_uuid_text(), ::getuid());
  if (!sub) return std::unexpected(sub.error());
  auto created = create_unique_file(*sub, name);
  if (!created) return std::unexpected(created.error().message());
  const fs::path path = created->path();
  // The mark goes on before any byte is written, so no program sees the file unmarked.
  mark_file_from_internet(path);
  // Closing counts as part of writing, since a file system may report a delayed write error only
  // then.
  auto written = created->write_all(bytes);
  if (written) written = created->close();
  if (!written) return std::unexpected(written.error().message());
  return path;
}

}  // namespace

std::expected<void, std::string> replace_with_marked_file(const fs::path& target, std::string_view bytes) {
  // A bare file name has no parent, so "." stands in. The new file has to be in the target's own
  // folder because a rename can't cross file systems.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string leaf = target.filename().string();
  // A new file of our own beside the target: made exclusively, never through a link. Its name
  // takes as much of the target's as fits beside the dot and the suffix.
  const std::string_view kept =
      std::string_view(leaf).substr(0, core::grapheme_prefix_length(leaf, max_file_name_bytes - 15));
  std::string temp_name;
  int fd = -1;
  // Another name is tried only when the last one was taken; any other error, such as a folder
  // without write permission, ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // One byte for the dot, six for ".part-" and eight from the UUID make the 15 kept free above,
    // so the whole name stays within max_file_name_bytes. For "old.pdf" it is ".old.pdf.part-" and
    // eight characters.
    temp_name = "." + std::string(kept) + ".part-" + new_uuid_text().substr(0, 8);
    // Mode 0666 leaves the permissions to the user's umask, as for an ordinary saved file.
    fd = ::open((folder / temp_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  // Here a hundred names in a row were taken.
  if (fd < 0) return std::unexpected(errno_text(EEXIST));
  const fs::path temp = folder / temp_name;
  CreatedFile file(temp, fd);
  mark_file_from_internet(temp);
  auto written = file.write_all(bytes);
  // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (written && ::fsync(file.fd()) != 0) written = std::unexpected(std::error_code(errno, std::generic_category()));
  if (written) written = file.close();
  // The rename swaps the directory entry in one step. If the target is a link, the link itself is
  // replaced and the file it points to isn't touched.
  if (written && std::rename(temp.c_str(), target.c_str()) != 0)
    written = std::unexpected(std::error_code(errno, std::generic_category()));
  // A failed write, sync, close or rename ends up here. The rename comes last, so the target is
  // still the old file, and the error is already held in `written`, so unlink can't change what is
  // reported.
  if (!written) {
    (void)::unlink(temp.c_str());
    return std::unexpected(written.error().message());
  }
  return {};
}

std::expected<fs::path, std::string> opened_copies_folder(const ApiCore& core) {
  if (core.test_mode.active) {
    const fs::path folder = core.test_mode.scratch / "Opened";
    std::error_code ec;
    // A folder that exists already is no error here.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return folder;
  }
  // A per-user folder closed to others: in a shared temporary folder another user could make
  // the folder first or plant links in it.
  return core::private_folder("opened");
}

void clean_opened_copies(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or can't be read has nothing to clean.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_uuid_name(name)) continue;
    // symlink_status: a link is judged as a link (and left alone), never by what it points to.
    const auto status = fs::symlink_status(entry.path(), ec);
    if (ec || !fs::is_directory(status)) continue;
    const auto written = fs::last_write_time(entry.path(), ec);
    // A failed last_write_time answers the smallest possible time, so ec is tested before the age
    // is worked out. A folder exactly 24 hours old stays, as does one dated later than `now`.
    if (ec || now - written <= std::chrono::hours(24)) continue;
    // remove_all deletes links inside as links; it never follows one.
    fs::remove_all(entry.path(), ec);
  }
}

HandlerResult<std::optional<std::string>> handle_attachment_save_as(std::shared_ptr<ApiCore> core,
                                                                    records::IdArgs args) {
  using Out = std::expected<std::optional<std::string>, ApiError>;
  // Checked before the download, so nothing is fetched when there is nowhere to record the result.
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto got = co_await download_attachment(core, args.id);
  if (!got) co_return std::unexpected(std::move(got.error()));

  fs::path target;
  if (core->ask_save_location && !core->test_mode.active) {
    std::optional<fs::path> chosen;
    try {
      // By reference to this frame: g++ 12 destroys the captures of a lambda made inside co_await
      // twice.
      const auto ask = core->ask_save_location;
      const std::string& name = got->file_name;
      chosen = co_await runtime::in_store([&] { return ask(name); });
    } catch (const std::exception& e) {
      co_return std::unexpected(plain(e.what()));
    }
    // Cancelling is a success without a path: nothing is written and the recorded path stays as it
    // was.
    if (!chosen) co_return Out(std::nullopt);
    // The dialog may answer a path ending in "/", which has no file name. Then
    // attachment_file_name gets an empty name to work from, and the result goes inside that folder
    // instead of beside it.
    const std::string typed = chosen->has_filename() ? chosen->filename().string() : std::string();
    const std::string final_name = attachment_file_name(typed, got->attachment.mimeType);
    // The user can type any name, so the rules are asked again about the very name that will be
    // written: "report.pdf" may have become "report.exe".
    if (mime::attachment_block_reason(got->bytes, final_name, got->attachment.mimeType))
      co_return std::unexpected(plain(std::string(program_name_text)));
    target = chosen->has_filename() ? chosen->parent_path() / final_name : *chosen / final_name;
    auto written = co_await runtime::in_store([&] { return replace_with_marked_file(target, got->bytes); });
    if (!written) co_return std::unexpected(plain(std::move(written.error())));
  } else {
    auto written = co_await runtime::in_store([&] { return write_new_file((*opened)->downloads, got->file_name, got->bytes); });
    if (!written) co_return std::unexpected(plain(std::move(written.error())));
    target = *written;
    mark_file_from_internet(target);
  }
  // A path on Linux may hold any bytes, while the answer is text; the store and the caller get the
  // same valid UTF-8.
  std::string path_text = core::to_valid_utf8(target.string());
  // Recorded last, so the store doesn't name a file before it is completely written.
  auto recorded = co_await runtime::in_store([&] { return store::set_attachment_local_path(*(*opened)->store, args.id, path_text); });
  if (!recorded) co_return std::unexpected(store_error_to_api_error(recorded.error()));
  co_return Out(std::move(path_text));
}

HandlerResult<void> handle_attachment_show_in_folder(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stored = co_await runtime::in_store([&] { return store::attachment(*(*opened)->store, args.id); });
  if (!stored) co_return std::unexpected(store_error_to_api_error(stored.error()));
  // Two layers: the outer result says whether the read worked, the inner one whether the
  // attachment exists.
  if (!*stored) co_return std::unexpected(plain("This attachment isn't here any more."));
  const auto& local = (*stored)->localPath;
  std::error_code ec;
  // Never saved, an empty path and a file deleted since all get the same answer; with ec, a
  // failing lookup counts as missing instead of throwing.
  if (!local || local->empty() || !fs::exists(fs::path(*local), ec))
    co_return std::unexpected(plain("It isn't saved any more. Save it again to show it in its folder."));
  // Placed after the lookups, so test copies still get the errors for unknown and unsaved
  // attachments.
  if (core->test_mode.active) {
    std::fputs("[test-only] a saved attachment wasn't shown in its folder (test copies don't hand files to the system)\n",
               stderr);
    co_return std::expected<void, ApiError>{};
  }
  if (!core->show_in_folder) co_return std::unexpected(plain("Folders can't be shown from here."));
  const auto show = core->show_in_folder;
  const fs::path path(*local);
  auto shown = co_await runtime::in_store([&] { return show(path); });
  if (!shown) {
    auto error = folder_error_message(shown.error());
    co_return std::unexpected(std::move(*error));
  }
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::AttachmentOpenResult> handle_attachment_open(std::shared_ptr<ApiCore> core,
                                                                    records::AttachmentOpenArgs args) {
  using Out = std::expected<records::AttachmentOpenResult, ApiError>;
  auto got = co_await download_attachment(core, args.id);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto& a = got->attachment;
  if (!args.confirmed) {
    // The name as stored and the name used on disk can differ, for instance when a long one is
    // shortened, so a caution for either stops the opening.
    for (const std::string* name : std::initializer_list<const std::string*>{&a.filename, &got->file_name}) {
      auto verdict = mime::attachment_verdict(got->bytes, *name, a.mimeType);
      // A caution is an answer, not an error: nothing has been written yet, and the caller repeats
      // the command with `confirmed` set to go on.
      if (verdict.kind == mime::AttachmentVerdict::Kind::Caution)
        co_return Out(records::AttachmentOpenResult{false, std::move(verdict.text)});
    }
  }
  auto folder = opened_copies_folder(*core);
  if (!folder) co_return std::unexpected(plain(std::move(folder.error())));
  // Old copies are cleared before the new one is made. The lambda captures by reference for the
  // compiler's sake, as in handle_attachment_save_as.
  auto copy = co_await runtime::in_store([&]() -> std::expected<fs::path, std::string> {
    clean_opened_copies(*folder, fs::file_time_type::clock::now());
    return write_opened_copy(*folder, got->file_name, got->bytes);
  });
  if (!copy) co_return std::unexpected(plain(std::move(copy.error())));
  if (core->test_mode.active) {
    std::fputs("[test-only] an attachment wasn't opened (test copies don't hand files to the system)\n", stderr);
    co_return Out(records::AttachmentOpenResult{true, std::nullopt});
  }
  if (!core->open_file) co_return std::unexpected(plain("Attachments can't be opened from here."));
  const auto open_with = core->open_file;
  auto opened_file = co_await runtime::in_store([&] { return open_with(*copy); });
  if (!opened_file) co_return std::unexpected(plain("It couldn't be opened: " + opened_file.error()));
  co_return Out(records::AttachmentOpenResult{true, std::nullopt});
}

}  // namespace qm::api
