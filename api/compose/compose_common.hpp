#pragma once
// What the compose commands share: the window's draft turned back into a stored draft and the
// other way round, times from the window's milliseconds, a plain text as HTML blocks, the
// compose preferences' snapshot and file, and running store work on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "api/api_error.hpp"
#include "api/command_helpers.hpp"
#include "records/compose_args.hpp"
#include "core/draft.hpp"
#include "runtime/blocking.hpp"
#include "store/db/store.hpp"

namespace qm::api::compose {

// Store work (and every other blocking call) runs on the blocking pool, never on an I/O thread.
using api::in_store;

// A store result as a command's: the store error becomes "The mail database couldn't be read: ...".
template <class T>
std::expected<T, ApiError> as_api(store::StoreResult<T>&& result) {
  if (!result) return std::unexpected(store_error_to_api_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

inline constexpr std::string_view draft_gone_text =
    "This draft isn't here any more. It may have been sent or discarded on another device.";

// The instant of `ms` milliseconds since the epoch; none outside the years -9999 to 9999.
std::optional<core::Instant> timestamp_from_ms(std::int64_t ms);
std::optional<core::Instant> timestamp_from_ms(const std::optional<std::int64_t>& ms);

// The text cut at every line feed, each piece one "<div>...</div>" block with &, < and >
// escaped, an empty piece "<div><br></div>". A carriage return stays in its piece.
std::string quote_plain_text_as_html(std::string_view text);

// The attachment as the window lists it: the stored byte count when there are bytes, else
// the recorded size.
records::DraftAttachmentView attachment_view(const core::DraftAttachment& attachment);

// The ids of the stored attachments the window can have removed: those it was shown (as its
// save names them), else those the stored draft had when a merge read it.
using SeenAttachments = std::vector<std::string>;

// The window's draft over `stored` (none: a new draft under the window's id). The window gives
// the account, identity, recipients, subject, body (rendered from markdownSource for
// Markdown), quoted HTML, format, plain-text switch and reminder time, and which stored
// attachments stay; the stored draft keeps everything else (state, send time, threading,
// server copy, attempts). Recipient names and the subject lose their control characters
// (`single_line_text`). With `seen`, a stored attachment that is in neither `seen` nor the
// window's list (attached since `seen` was read) stays too, after the window's.
core::Draft merge_window_over(std::optional<core::Draft> stored, const records::ComposeDraft& window,
                              const SeenAttachments* seen);

// merge_window_over of the stored draft as read now (blocking: reads the store); `seen`, when
// given, receives the ids of the attachments that draft had.
std::expected<core::Draft, ApiError> merge_compose_draft(store::Store& store, const records::ComposeDraft& window,
                                                         SeenAttachments* seen = nullptr);

// Stores the window's draft merged again over the draft as the write finds it, while that is
// editing (store::change_draft_if_state), so that a file attached by another call and not in
// `seen` stays. `finish` changes the merged draft before it is written. False when nothing was
// written (no such draft, or no longer editing).
std::expected<bool, ApiError> write_compose_draft(store::Store& store, const records::ComposeDraft& window,
                                                  const SeenAttachments& seen,
                                                  const std::function<void(core::Draft&)>& finish = {});

// What the window can have removed: the attachments it names as shown when it names them,
// else `read` (the stored draft's as merge_compose_draft read them).
const SeenAttachments& removable_attachments(const std::optional<std::vector<std::string>>& shown,
                                             const SeenAttachments& read);

// The stored draft as the compose window edits it.
records::ComposeDraft compose_draft_from(const core::Draft& draft);

// A copy of the compose preferences taken under their lock.
records::ComposePrefs compose_prefs_snapshot(ApiCore& core);

// Writes the compose preferences to "compose.json" (atomically, the whole record) when the
// ApiCore has a path for it; the caller holds the lock. The error is "Settings couldn't be
// saved: " and the system's text.
std::expected<void, ApiError> write_compose_file(const ApiCore& core);

// The undo-send delay in seconds, held within 5 to 30.
std::uint32_t clamped_undo_seconds(std::uint32_t stored);

}  // namespace qm::api::compose
