/*
 * Turns a found item or a mail invitation into an .ics file in a folder of its own and hands that
 * file to the system's opener. The handler at the end drives the helpers in a fixed order: find
 * the entry, look up an earlier addition, write the file, open it, record the addition. The first
 * step to fail ends the command with its error text, so an addition is recorded only once the file
 * is written and, outside test mode, opened. The steps that touch the store, the disk or the
 * opener run through in_store and are awaited one after another.
 */
#include "api/detection/calendar_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/command_helpers.hpp"
#include "api/hygiene/hygiene_common.hpp"
#include "api/saved_files.hpp"
#include "core/detected.hpp"
#include "core/invite.hpp"
#include "core/private_folder.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "store/insights/calendar_additions.hpp"
#include "store/insights/detections.hpp"
#include "store/mail/message_bodies.hpp"

namespace qm::api {

namespace detection {

namespace {

namespace fs = std::filesystem;

// Counted in characters, not bytes, and without the number and ".ics" added later.
constexpr std::size_t max_title_chars = 60;
// The highest number tried in a file name, which also bounds the search for a free one.
constexpr int last_number = 1000;

// Has to be called directly after the failed system call, since a later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

FileError system_error(std::error_code code) { return FileError{code, code.message()}; }

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Negative when opening failed or after release, and then there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor to the caller and leaves -1 behind, so the destructor won't close it a
  // second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the
// remaining 6. A call interrupted by a signal before writing anything is repeated; other errors
// end the loop.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// In test mode the folder lies beside the database, so /a/b/x.db gives /a/b/Calendar and the
// user's private folder isn't used. That needs a store with a path that has a parent; otherwise
// the caller gets an error text. The folder isn't created here.
std::expected<fs::path, std::string> calendar_export_folder(const ApiCore& core) {
  if (core.test_mode.active) {
    if (!core.opened || !core.opened->store) return std::unexpected("there's no folder for it");
    const auto& db_path = core.opened->store->path();
    if (!db_path || !db_path->has_parent_path()) return std::unexpected("there's no folder for it");
    return db_path->parent_path() / "Calendar";
  }
  return core::private_folder("calendar");
}

std::expected<void, FileError> ensure_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // A folder that already exists is no error, so repeated additions pass here.
  if (ec) return std::unexpected(system_error(ec));
  // Looks at the last part of the path itself without following it, so a link is refused even when
  // it leads to a folder.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(system_error(ec));
  if (!fs::is_directory(status))
    return std::unexpected(FileError{std::make_error_code(std::errc::not_a_directory), path.string() + " isn't a folder"});
  return {};
}

// Builds the file name without number or extension. Slashes become dashes before the general
// cleaning, so "Lunch 1/2" enters it as "Lunch 1-2".
std::string calendar_file_base(std::string_view title) {
  std::string slashes(title);
  for (char& c : slashes)
    if (c == '/' || c == '\\') c = '-';
  std::string safe = safe_file_name(slashes);
  // Converts the character limit into a byte length, so the cut falls between characters and never
  // inside a UTF-8 sequence.
  safe.resize(core::byte_len_of_chars(safe, max_title_chars));
  // A blank result or the bare word "attachment" says nothing about the event and is replaced.
  // Trimming serves only this test; the name is returned untrimmed.
  if (core::trim(safe).empty() || safe == "attachment") return "event";
  return safe;
}

std::expected<fs::path, FileError> create_unique_file(const fs::path& folder, std::string_view title,
                                                      std::string_view contents) {
  // Every name is made relative to the folder opened once, so a folder swapped for a link
  // after this point is never written into.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder path that ends in a link fails here because of O_NOFOLLOW.
  if (dir.get() < 0) return std::unexpected(system_error(last_error()));
  const std::string base = calendar_file_base(title);
  // For the title "Lunch" the names tried are "Lunch.ics", "Lunch (2).ics" and so on up to "Lunch
  // (1000).ics".
  for (int n = 1; n <= last_number; ++n) {
    const std::string name = n == 1 ? base + ".ics" : base + " (" + std::to_string(n) + ").ics";
    // O_EXCL makes the test for a free name and the creation one step, so two additions at the
    // same moment can't get the same file and an existing one is never overwritten. Only the owner
    // may read or write it.
    Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      // Only a taken name leads to the next number; another error, such as a full disk, would meet
      // every name alike.
      if (errno == EEXIST) continue;
      return std::unexpected(system_error(last_error()));
    }
    if (auto written = write_all(file.get(), contents); !written) return std::unexpected(system_error(written.error()));
    // Closed by hand because close can still report a failed write, which the destructor would
    // ignore. release comes first so that the descriptor isn't closed twice.
    if (::close(file.release()) != 0) return std::unexpected(system_error(last_error()));
    return folder / name;
  }
  return std::unexpected(FileError{std::make_error_code(std::errc::file_exists), "every name for this event is taken"});
}

std::string file_url_from_path(const fs::path& path) {
  std::string text = core::to_valid_utf8(path.string());
  for (char& c : text)
    if (c == '\\') c = '/';
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // In the worst case each byte becomes three, a percent sign and two digits.
  encoded.reserve(text.size() * 3);
  // Unsigned, so that bytes above 127 give a digit index from 0 to 15: "é" is C3 A9 and becomes
  // "%C3%A9".
  for (const unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == ':';
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return (encoded.starts_with('/') ? "file://" : "file:///") + encoded;
}

}  // namespace detection

HandlerResult<records::CalendarAddResult> handle_calendar_add(std::shared_ptr<ApiCore> core,
                                                              records::CalendarAddArgs args) {
  using detection::FileError;
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // Taken once, so the entry, the exported file, the record and the answer agree on the same
  // moment.
  const core::Instant now = st->wall_now();
  if (!args.messageId && !args.itemId) co_return std::unexpected(ApiError::plain("Nothing to add."));

  // A message id wins when both ids are given. This and the later lambdas capture locals by
  // reference, which works because each is awaited before the coroutine goes on.
  auto find_entry = [&]() -> std::expected<core::CalendarEntry, ApiError> {
    if (!args.messageId) {
      // itemId is known to be set here: the check above rejects a call with neither id, and this
      // branch has no message id.
      auto item = from_store(store::detected_item(*st, *args.itemId));
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) return std::unexpected(ApiError::plain("This isn't here any more."));
      return core::calendar_entry_from_item(**item, now);
    }
    auto message = from_store(store::message(*st, *args.messageId));
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) return std::unexpected(ApiError::plain("This message isn't here any more."));
    std::optional<core::Invite> invite;
    if ((*message)->calendarICS) invite = core::parse_invite((*message)->calendarICS.value());
    if (!invite) return std::unexpected(ApiError::plain("This message has no invitation."));
    return core::calendar_entry_from_invite(*invite, (*message)->threadID);
  };
  auto entry = co_await in_store(find_entry);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Tasks and deliveries go to the reminders; their entries have no end.
  const store::CalendarAddition addition{entry->id, entry->title, entry->start, entry->noEnd, entry->isAllDay};

  // Looked up before the new addition is recorded, or it could find the addition this call makes.
  auto find_earlier = [&] { return from_store(store::added_to_calendar(*st, addition, core::local_zone())); };
  auto earlier = co_await in_store(find_earlier);
  if (!earlier) co_return std::unexpected(std::move(earlier.error()));

  const std::string write_failed = "The calendar file couldn't be written: ";
  auto write_file = [&]() -> std::expected<std::filesystem::path, ApiError> {
    auto folder = detection::calendar_export_folder(*core);
    if (!folder) return std::unexpected(ApiError::plain(write_failed + folder.error()));
    if (auto made = detection::ensure_folder(*folder); !made)
      return std::unexpected(ApiError::plain(write_failed + made.error().text));
    const std::string text = core::export_detected_ics(*entry, now);
    auto path = detection::create_unique_file(*folder, entry->title, text);
    if (!path) return std::unexpected(ApiError::plain(write_failed + path.error().text));
    return std::move(*path);
  };
  auto path = co_await in_store(write_file);
  if (!path) co_return std::unexpected(std::move(path.error()));

  bool handed_over = false;
  // In test mode the file is written and the addition recorded, but nothing is opened and the
  // answer says opened is false.
  if (!core->test_mode.active) {
    // The shell's link opener takes web and mail addresses only; files go to the file opener,
    // which says whether the system could open it.
    if (!core->open_file) co_return std::unexpected(ApiError::plain("Files can't be opened from here."));
    const auto open_with = core->open_file;
    const std::filesystem::path written = *path;
    auto open_it = [&] { return open_with(written); };
    auto result = co_await in_store(open_it);
    if (!result) co_return std::unexpected(ApiError::plain("The calendar file couldn't be opened: " + result.error()));
    handed_over = true;
  }

  auto record = [&] { return from_store(store::record_added_to_calendar(*st, addition, now)); };
  auto recorded = co_await in_store(record);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  records::CalendarAddResult result;
  result.path = core::to_valid_utf8(path->string());
  result.opened = handed_over;
  result.addedAtMs = now.to_ms();
  // Left unset when no earlier addition was found, which tells a first addition from a repeated
  // one.
  if (*earlier) result.previouslyAddedMs = (*earlier)->addedAt.to_ms();
  co_return result;
}

}  // namespace qm::api
