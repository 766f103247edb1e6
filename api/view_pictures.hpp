#pragma once
// Whether a shown message may load its remote pictures, and the permissions that let the
// picture scheme fetch them: a random token per shown message, carried in the picture
// address prefix the reading view puts in front of every remote picture.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_error.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::api {

class ApiCore;

// The pictures of a token that didn't load: how many, and the distinct reasons in the order they
// first came (at most `max_reasons`).
struct PictureFailures {
  static constexpr std::size_t max_reasons = 4;
  std::uint32_t failed = 0;
  std::vector<std::string> reasons;
};

// The permission of one token: when it was made, for which message, and what was fetched (or
// refused) under it so far.
struct PicturePermission {
  std::chrono::steady_clock::time_point created;
  std::uint64_t bytes = 0;
  std::uint32_t pictures = 0;
  std::string message_id;
  PictureFailures failures;
  std::uint64_t serial = 0;  // later registrations have larger ones
};

// The tokens of the messages shown with their pictures. At most 256 are held; a token is
// dropped at the next registration once it is 1800 seconds old. Safe from any thread.
class PictureRegistry {
 public:
  static constexpr std::size_t max_permissions = 256;
  static constexpr std::chrono::seconds lifetime{1800};

  // A new token (32 lower-case hexadecimal digits of a random version 4 UUID), registered at
  // `now` after the old ones were dropped.
  std::string register_token(std::chrono::steady_clock::time_point now, std::string message_id = {});
  // Whether the token is held.
  bool holds(std::string_view token) const;
  // Counts one more picture for the token: nothing when it may load, else the refusal
  // ("Not a picture's address." for an unknown token; "This message has too many pictures to
  // load." once `budget` pictures were counted).
  std::optional<std::string> count_picture(std::string_view token, std::uint32_t budget);
  // Adds `bytes` to the token's total: nothing when the total stays within `budget`, else the
  // refusal (the token gone meanwhile, or "This message's pictures are too large to load.").
  std::optional<std::string> count_bytes(std::string_view token, std::uint64_t bytes, std::uint64_t budget);
  // Notes a picture of the token that didn't load, and why (nothing for an unknown token).
  void note_failure(std::string_view token, std::string_view reason);
  // The failures under the newest token registered for the message (none when it has none).
  PictureFailures failures_of_message(std::string_view message_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, PicturePermission> permissions_;
  std::uint64_t registered_ = 0;
};

// The prefix with the token put in: a prefix longer than two characters that ends in "?u="
// or "&u=" becomes the prefix without its "u=", then "m=", the token and "&u="; any other
// prefix stays as it is (its pictures have no token and are refused).
std::string prefix_with_token(std::string_view prefix, std::string_view token);

// A new permission in the core's registry, as the prefix that carries it; `message_id` names the
// shown message whose pictures it fetches (empty for a printout of several).
std::string register_picture_token(ApiCore& core, std::string_view prefix, std::string message_id = {});

// True when the conversation must not show remote pictures by itself: it is marked phishing,
// its deciding message (the newest not from the user, else the newest) is phishing or spam,
// or its newest shown message outside Sent and Drafts lies in Junk. Needs the opened core.
std::expected<bool, ApiError> thread_is_junk_or_suspect(const ApiCore& core, const store::ThreadMessages& thread);

// Whether the message's remote pictures load without asking: allowed one by one; never in a
// junk or suspect conversation otherwise; a trusted sender; the mode (ask: no, always: yes,
// trusted: the user's own mail, a DMARC pass the account trusts, or a sender the user has
// written to).
std::expected<bool, ApiError> remote_pictures_allowed(const ApiCore& core, const store::ThreadMessage& entry,
                                                      bool junk_or_suspect);

// The key under which a message's pictures are allowed: its Message-ID when that holds more
// than white space, else its record id.
std::string remote_content_key(const store::Message& message);

}  // namespace qm::api
