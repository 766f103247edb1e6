/*
 * Keeps the user's choices about remote pictures and answers questions about them. Permissions are
 * given to one message or to a sender, next to a general mode, and all of them live in one record
 * guarded by a mutex. Handlers that need a message look it up in the store first, and take the
 * mutex only to change the record and save it.
 */
#include "api/message/remote_images.hpp"

#include "api/command_helpers.hpp"
#include "api/view_pictures.hpp"
#include "core/unicode.hpp"
#include "runtime/blocking.hpp"
#include "store/mail/thread_view.hpp"
#include "store/mail/message_bodies.hpp"

namespace qm::api {

namespace {

ApiError plain(std::string text) { return ApiError::plain(std::move(text)); }

std::expected<void, ApiError> ok() { return {}; }

}  // namespace

// Finds the message by id, then its conversation, and returns both, because the junk check needs
// the whole thread and not the message alone.
std::expected<MessageForPictures, ApiError> load_message_for_pictures(const ApiCore& core, std::string_view message_id) {
  auto opened = require_opened(core);
  if (!opened) return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto message = store::message(db, message_id);
  if (!message) return std::unexpected(store_error_to_api_error(message.error()));
  if (!*message) return std::unexpected(plain("This message isn't here any more."));
  auto thread = store::thread_messages(db, (*message)->threadID);
  if (!thread) return std::unexpected(store_error_to_api_error(thread.error()));
  if (!*thread) return std::unexpected(plain("This conversation isn't here any more."));
  for (const auto& e : (*thread)->messages)
    if (e.message.id == (*message)->id) {
      store::ThreadMessage entry = e;  // copied before the conversation moves out
      return MessageForPictures{std::move(**thread), std::move(entry)};
    }
  // The message and the conversation are read separately, so a message found at first can still be
  // absent from the list.
  return std::unexpected(plain("This message isn't here any more."));
}

// The caller must hold `remote_images.mu`, since the record is read here. Without a path the
// change lives in memory only and counts as a success.
std::expected<void, ApiError> save_remote_images_locked(ApiCore& core) {
  if (!core.remote_images.path) return ok();
  // Replaced atomically: a crash never leaves half a "reader.json".
  auto written = records::replace_file(*core.remote_images.path, records::write_remote_images_prefs(core.remote_images.record));
  // The change made before the call stays in memory even when writing fails; only the caller
  // learns of the error.
  if (!written) return std::unexpected(plain("Settings couldn't be saved: " + written.error()));
  return ok();
}

HandlerResult<void> handle_images_load_message(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto found = co_await runtime::in_store([&] { return load_message_for_pictures(*core, args.id); });
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string key = remote_content_key(found->entry.message);
  // Taken after the last co_await, so the mutex is not held while the coroutine is suspended.
  std::lock_guard lock(core->remote_images.mu);
  records::allow_message_pictures(core->remote_images.record, key);
  co_return save_remote_images_locked(*core);
}

HandlerResult<records::PictureFailuresView> handle_images_failures(std::shared_ptr<ApiCore> core,
                                                                   records::IdArgs args) {
  const PictureFailures found = core->pictures.failures_of_message(args.id);
  co_return records::PictureFailuresView{found.failed, found.reasons};
}

HandlerResult<void> handle_images_always_for_sender(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto decided = co_await runtime::in_store([&]() -> std::expected<std::string, ApiError> {
    auto found = load_message_for_pictures(*core, args.id);
    if (!found) return std::unexpected(std::move(found.error()));
    auto suspect = thread_is_junk_or_suspect(*core, found->thread);
    if (!suspect) return std::unexpected(std::move(suspect.error()));
    // Refused before anything is changed: a lasting permission is not given on the strength of a
    // suspect conversation.
    if (*suspect)
      return std::unexpected(plain("Images in Junk and in suspected spam or phishing load one message at a time, when you ask."));
    return core::to_lower(core::trim(found->entry.message.fromAddress));
  });
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  // An address that is empty or all blanks would add an entry that names nobody.
  if (decided->empty()) co_return std::unexpected(plain("This message has no sender to trust."));
  std::lock_guard lock(core->remote_images.mu);
  core->remote_images.record.remoteContentSenders.insert(*decided);
  co_return save_remote_images_locked(*core);
}

HandlerResult<records::RemoteImagesSettings> handle_settings_remote_images(std::shared_ptr<ApiCore> core) {
  std::lock_guard lock(core->remote_images.mu);
  co_return records::RemoteImagesSettings{core->remote_images.record.remoteImages};
}

HandlerResult<void> handle_settings_set_remote_images(std::shared_ptr<ApiCore> core, records::RemoteImagesSettings args) {
  std::lock_guard lock(core->remote_images.mu);
  // Only the general mode changes; permissions given to senders and single messages stay in the
  // record.
  core->remote_images.record.remoteImages = args.load;
  co_return save_remote_images_locked(*core);
}

}  // namespace qm::api
