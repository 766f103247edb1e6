/*
 * Keeps the counts that limit remote picture loading and decides whether a message's pictures may
 * load unasked. A token is created by the registry and put into the address prefix; pictures,
 * bytes and failures are then counted under it. Each lookup takes the same mutex and searches
 * afresh, because a registration in between may have dropped the token. The decision has two
 * steps: the conversation is judged first, and that verdict is passed into the check of a single
 * message. Both steps return a store failure as an error, not as a yes or no.
 */
#include "api/view_pictures.hpp"

#include <algorithm>

#include "api/api_core.hpp"
#include "api/command_helpers.hpp"
#include "core/unicode.hpp"
#include "store/accounts/contacts.hpp"
#include "store/insights/phishing.hpp"
#include "store/mail/thread_lookups.hpp"

namespace qm::api {

std::string PictureRegistry::register_token(std::chrono::steady_clock::time_point now, std::string message_id) {
  std::string token = new_uuid_text();
  std::erase(token, '-');
  std::lock_guard lock(mu_);
  // An entry exactly 1800 seconds old goes, one of 1799 seconds stays. Expired entries go first,
  // so a live token is pushed out only when the live ones alone fill the registry.
  std::erase_if(permissions_, [&](const auto& entry) { return now - entry.second.created >= lifetime; });
  // With 256 held, the oldest is erased and 255 remain, so the insertion below ends at 256 at
  // most.
  while (permissions_.size() >= max_permissions) {
    auto oldest = std::min_element(permissions_.begin(), permissions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    permissions_.erase(oldest);
  }
  // The first serial is 1. Two registrations with the same clock reading still differ in it, which
  // is what failures_of_message relies on to find the newest.
  permissions_[token] = PicturePermission{now, 0, 0, std::move(message_id), {}, ++registered_};
  return token;
}

void PictureRegistry::note_failure(std::string_view token, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = permissions_.find(std::string(token));
  if (it == permissions_.end()) return;
  PictureFailures& f = it->second.failures;
  // Stops at the largest value instead of wrapping to 0.
  if (f.failed < UINT32_MAX) ++f.failed;
  // A repeated or a fifth distinct reason is still counted in `failed` but not listed: five
  // failures with two different reasons give 5 and a list of two.
  if (f.reasons.size() < PictureFailures::max_reasons && std::find(f.reasons.begin(), f.reasons.end(), reason) == f.reasons.end())
    f.reasons.emplace_back(reason);
}

// Scans all entries, since the map is keyed by token and one message can have several. An empty id
// matches nothing, although tokens may be registered with one.
PictureFailures PictureRegistry::failures_of_message(std::string_view message_id) const {
  std::lock_guard lock(mu_);
  const PicturePermission* newest = nullptr;
  for (const auto& [token, permission] : permissions_)
    if (!message_id.empty() && permission.message_id == message_id && (!newest || permission.serial > newest->serial))
      newest = &permission;
  // The copy is made while the lock is still held; the pointer must not be used after that.
  return newest ? newest->failures : PictureFailures{};
}

bool PictureRegistry::holds(std::string_view token) const {
  std::lock_guard lock(mu_);
  return permissions_.contains(std::string(token));
}

// The check and the increment share one lock, so two fetches at once cannot both take the last
// place. With a budget of 3 the third call succeeds and the fourth is refused without being
// counted.
std::optional<std::string> PictureRegistry::count_picture(std::string_view token, std::uint32_t budget) {
  std::lock_guard lock(mu_);
  auto it = permissions_.find(std::string(token));
  if (it == permissions_.end()) return std::string("Not a picture's address.");
  if (it->second.pictures >= budget) return std::string("This message has too many pictures to load.");
  ++it->second.pictures;
  return std::nullopt;
}

std::optional<std::string> PictureRegistry::count_bytes(std::string_view token, std::uint64_t bytes,
                                                        std::uint64_t budget) {
  std::lock_guard lock(mu_);
  auto it = permissions_.find(std::string(token));
  if (it == permissions_.end()) return std::string("Not a picture's address.");
  // Testing `bytes` first keeps the subtraction from wrapping below zero, and no sum can overflow.
  // With a budget of 100 and 70 counted, 30 more fits exactly, while 31 is refused because 70
  // exceeds 69. Refused bytes are not added.
  if (bytes > budget || it->second.bytes > budget - bytes) return std::string("This message's pictures are too large to load.");
  it->second.bytes += bytes;
  return std::nullopt;
}

std::size_t PictureRegistry::size() const {
  std::lock_guard lock(mu_);
  return permissions_.size();
}

std::string prefix_with_token(std::string_view prefix, std::string_view token) {
  if (prefix.size() <= 2 || !prefix.ends_with("u=")) return std::string(prefix);
  // The size check above keeps this index in range. An ending such as "menu=" is left alone,
  // because "u=" is not a whole parameter name there.
  const char before = prefix[prefix.size() - 3];
  if (before != '?' && before != '&') return std::string(prefix);
  std::string out(prefix.substr(0, prefix.size() - 2));
  out += "m=";
  out += token;
  out += "&u=";
  return out;
}

std::string register_picture_token(ApiCore& core, std::string_view prefix, std::string message_id) {
  return prefix_with_token(prefix, core.pictures.register_token(std::chrono::steady_clock::now(), std::move(message_id)));
}

std::string remote_content_key(const store::Message& message) {
  // White space is trimmed only for the test; the key is the Message-ID exactly as stored.
  if (message.messageID && !core::trim(*message.messageID).empty()) return *message.messageID;
  return message.id;
}

std::expected<bool, ApiError> thread_is_junk_or_suspect(const ApiCore& core, const store::ThreadMessages& thread) {
  auto opened = require_opened(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const store::ThreadMessage* deciding = nullptr;
  // Walks from the end, so the messages must be ordered oldest first.
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
    if (!it->isFromMe) {
      deciding = &*it;
      break;
    }
  if (!deciding && !thread.messages.empty()) deciding = &thread.messages.back();
  if (thread.isPhishing || (deciding && (deciding->message.isPhishing || deciding->message.isSpam))) return true;
  // The store is read only when the flags have not already decided.
  auto role = (*opened)->store->read(
      [&](store::Connection& c) { return store::thread_remote_roles(c, thread.threadID); });
  if (!role) return std::unexpected(store_error_to_api_error(role.error()));
  return *role == store::FolderRole::junk;
}

std::expected<bool, ApiError> remote_pictures_allowed(const ApiCore& core, const store::ThreadMessage& entry,
                                                      bool junk_or_suspect) {
  records::RemoteImagesPrefs prefs;
  {
    // Works on a copy, so the mutex is not held during the store calls below.
    std::lock_guard lock(core.remote_images.mu);
    prefs = core.remote_images.record;
  }
  const store::Message& m = entry.message;
  const std::string key = remote_content_key(m);
  // Comes before the junk test, so a message allowed one by one loads even in a junk conversation.
  if (std::ranges::find(prefs.remoteContentMessages, key) != prefs.remoteContentMessages.end()) return true;
  // Must stay ahead of the sender and mode checks, or a listed sender or the `always` mode would
  // load pictures in a junk conversation.
  if (junk_or_suspect) return false;
  const std::string sender = core::to_lower(core::trim(m.fromAddress));
  if (prefs.remoteContentSenders.contains(sender)) return true;
  switch (prefs.remoteImages) {
    case records::RemoteImagesMode::ask: return false;
    case records::RemoteImagesMode::always: return true;
    // Only this mode goes on to the store; the other two answer even when the core is not opened.
    case records::RemoteImagesMode::trusted: break;
  }
  auto opened = require_opened(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (entry.isFromMe) return true;
  auto auth = store::trusted_authentication(*(*opened)->store, m);
  if (!auth) return std::unexpected(store_error_to_api_error(auth.error()));
  if (*auth && (*auth)->dmarc) return true;
  if (sender.empty()) return false;
  auto written = store::has_written_to(*(*opened)->store, sender);
  if (!written) return std::unexpected(store_error_to_api_error(written.error()));
  return *written;
}

}  // namespace qm::api
