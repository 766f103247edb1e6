#pragma once
// The one error of every command: the whole sentence for the user and, from some handlers, a
// link that helps. The dispatcher's own errors and the shared helpers' never carry help.

#include <optional>
#include <string>
#include <string_view>

#include "store/db/store_error.hpp"

namespace qm::api {

struct ApiError {
  std::string message;
  std::optional<std::string> help;

  static ApiError plain(std::string message) { return ApiError{std::move(message), std::nullopt}; }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The plain text form: the message alone.
inline const std::string& to_string(const ApiError& error) { return error.message; }
// The debug form: ApiError { message: "...", help: None | Some("...") }.
std::string debug_text(const ApiError& error);
// {"message": ..., "help": ... or null}, as the shell answers the interface.
std::string to_json(const ApiError& error);

// "This part of Quillmarch isn't ready yet."
inline constexpr std::string_view not_ready_text = "This part of Quillmarch isn't ready yet.";
ApiError not_ready_error();

// "The mail database couldn't be read: " followed by the store error's text; no help.
ApiError store_error_to_api_error(const store::StoreError& error);

}  // namespace qm::api
