#pragma once
// The remote-picture commands: "images.loadMessage" (one message), "images.alwaysForSender"
// (a trusted sender), "settings.remoteImages" and "settings.setRemoteImages" (the mode). The
// decisions themselves are in api/view_pictures.hpp; the preferences live in "reader.json",
// rewritten whole (atomically) after every change while their lock is held.

#include <memory>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/app_views.hpp"
#include "records/compose_args.hpp"
#include "records/mailbox_args.hpp"

namespace qm::api {

// A message with its conversation and its own entry in it, read for the "images." commands.
struct MessageForPictures {
  store::ThreadMessages thread;
  store::ThreadMessage entry;
};
std::expected<MessageForPictures, ApiError> load_message_for_pictures(const ApiCore& core, std::string_view message_id);

// Writes "reader.json" from the record (the caller holds core.remote_images.mu); nothing
// without a data folder. "Settings couldn't be saved: " and the system's text on failure.
std::expected<void, ApiError> save_remote_images_locked(ApiCore& core);

HandlerResult<void> handle_images_load_message(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_images_always_for_sender(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<records::RemoteImagesSettings> handle_settings_remote_images(std::shared_ptr<ApiCore> core);
// The remote pictures of the message (its record id) that didn't load the last time it was shown
// with its pictures, and why; none when it wasn't.
HandlerResult<records::PictureFailuresView> handle_images_failures(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<void> handle_settings_set_remote_images(std::shared_ptr<ApiCore> core, records::RemoteImagesSettings args);

}  // namespace qm::api
