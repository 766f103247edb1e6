#pragma once
// "calendar.add": a detected item, or the invitation a message carries, written as an
// iCalendar file and handed to the user's calendar program; the addition is remembered so
// the views can show when the event was added before.
//
// Outside test-only mode the files go to a private folder of the user's own (the shared
// temporary folder would let another local user make the folder first, read the events or
// swap a file in before the calendar program opens it). Files are created exclusively with
// mode 0600 inside the opened folder, never through a link, and never replace a file.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "api/commands.hpp"
#include "records/hygiene_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

HandlerResult<records::CalendarAddResult> handle_calendar_add(std::shared_ptr<ApiCore> core,
                                                              records::CalendarAddArgs args);

namespace detection {

// A failed file operation: its kind and the text the user is shown after the command's
// own words.
struct FileError {
  std::error_code code;
  std::string text;
};

// Where calendar files go: the data folder's "Calendar" in test-only mode, else the private
// folder "calendar" of this user. The error is the text shown after "The calendar file
// couldn't be written: " ("there's no folder for it" when there is no data folder).
std::expected<std::filesystem::path, std::string> calendar_export_folder(const ApiCore& core);

// Makes the folder and every missing parent; then it must be a folder, not a link to one
// (else "<path> isn't a folder").
std::expected<void, FileError> ensure_folder(const std::filesystem::path& path);

// The title made into a file name ("/" and "\" as "-", safe_file_name, the first 60
// characters, "event" for nothing or "attachment"), tried as "<base>.ics", then
// "<base> (2).ics" up to "<base> (1000).ics": the first name not taken is created (mode
// 0600, exclusively, inside the opened folder) and `contents` written into it. Answers the
// file's path; every name taken gives "every name for this event is taken".
std::expected<std::filesystem::path, FileError> create_unique_file(const std::filesystem::path& folder,
                                                                   std::string_view title, std::string_view contents);

// The base name create_unique_file tries first, without ".ics".
std::string calendar_file_base(std::string_view title);

// "file://" and the path with "\" as "/", every byte but ASCII letters, digits and
// "/-_.~:" as "%XX"; exactly three slashes before the first part.
std::string file_url_from_path(const std::filesystem::path& path);

}  // namespace detection

}  // namespace qm::api
