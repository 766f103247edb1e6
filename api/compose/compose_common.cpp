/*
 * Converts a draft between its stored form and the form the compose window edits, and holds small
 * helpers the compose commands share. A save first passes through merge_compose_draft, which reads
 * the stored draft and notes its attachment ids, and then through write_compose_draft, which
 * merges the window's edits again over what the store holds at the moment of writing. Both rely on
 * merge_window_over, so the rules for which fields and attachments win are in one place. The
 * preference functions at the end work on core.compose, whose record is guarded by its mutex.
 */
#include "api/compose/compose_common.hpp"

#include <algorithm>
#include <map>

#include "records/settings_compose.hpp"
#include "records/settings_io.hpp"
#include "core/markdown.hpp"
#include "core/strings.hpp"
#include "store/accounts/draft_store.hpp"

namespace qm::api::compose {

// Both bounds are themselves accepted. The range is checked first, so instant_from_ms sees only
// values within it; if it still gives nothing, so does this.
std::optional<core::Instant> timestamp_from_ms(std::int64_t ms) {
  if (ms < core::Instant::min_ms || ms > core::Instant::max_ms) return std::nullopt;
  auto at = core::instant_from_ms(ms);
  if (!at) return std::nullopt;
  return *at;
}

std::optional<core::Instant> timestamp_from_ms(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return timestamp_from_ms(*ms);
}

// The loop ends only after a piece with no line feed behind it, so a text ending in a line feed
// gets a last blank block and an empty text gives one blank block. "a\n" becomes a block holding
// a, then a blank one.
std::string quote_plain_text_as_html(std::string_view text) {
  std::string out;
  for (;;) {
    const auto cut = text.find('\n');
    // Without a further line feed cut is npos, and substr then takes the whole rest.
    const std::string_view piece = text.substr(0, cut);
    if (piece.empty()) {
      out += "<div><br></div>";
    } else {
      out += "<div>";
      for (char c : piece) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          default: out += c;
        }
      }
      out += "</div>";
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

records::DraftAttachmentView attachment_view(const core::DraftAttachment& a) {
  // Counting the bytes when they are there keeps a recorded size that was never filled in from
  // reaching the window: recorded 0 with one byte of data shows as 1.
  return {a.id, a.filename, a.mimeType, a.data.empty() ? a.size : a.data.size(), a.contentId};
}

namespace {

// Names are header text: a line break or another control character typed or pasted into one
// doesn't reach the stored draft.
std::vector<core::Contact> contacts_of(const std::vector<records::Person>& people) {
  std::vector<core::Contact> out;
  out.reserve(people.size());
  for (const auto& p : people) out.push_back({core::single_line_text(p.name), p.address});
  return out;
}

std::vector<records::Person> people_of(const std::vector<core::Contact>& contacts) {
  std::vector<records::Person> out;
  out.reserve(contacts.size());
  for (const auto& c : contacts) out.push_back({c.name, c.address});
  return out;
}

std::optional<std::int64_t> ms_of(const std::optional<core::Instant>& at) {
  if (!at) return std::nullopt;
  return at->to_ms();
}

}  // namespace

// Example for the attachments: the store has A and B, seen holds A, and the window lists nothing.
// A was shown and is no longer listed, so it goes; B is in neither list, so it stays. With a null
// seen both would go.
core::Draft merge_window_over(std::optional<core::Draft> stored, const records::ComposeDraft& window,
                              const SeenAttachments* seen) {
  core::Draft draft;
  std::vector<core::DraftAttachment> stored_attachments;
  if (stored) {
    draft = std::move(*stored);
    // Set aside so that the merged list can be built in the window's order. The window's views
    // carry no bytes, so the content of a kept file has to come from here.
    stored_attachments = std::move(draft.attachments);
  } else {
    draft = core::Draft::make(window.accountId);
    // The draft goes under the id the window already uses, so that later calls naming that id find
    // it.
    draft.id = window.id;
  }
  draft.accountId = window.accountId;
  draft.identityId = window.identityId;
  draft.to = contacts_of(window.to);
  draft.cc = contacts_of(window.cc);
  draft.bcc = contacts_of(window.bcc);
  draft.subject = core::single_line_text(window.subject);
  draft.quotedHtml = window.quotedHtml;
  draft.markdownSource = window.markdownSource;
  draft.format = window.format.value_or(core::BodyFormat::rich);
  draft.isPlainText = window.isPlainText;
  // A time out of range becomes none: it clears an earlier reminder and doesn't fail the save.
  draft.remindIfNoReplyBy = timestamp_from_ms(window.remindIfNoReplyByMs);
  // Needs draft.format set above. For Markdown the window's own body is ignored, and a missing
  // source is rendered as an empty text.
  draft.body = draft.format == core::BodyFormat::markdown ? core::markdown_to_html(window.markdownSource.value_or(""))
                                                          : window.body;

  // The window keeps stored attachments by id; an id it lists that the store lacks is dropped.
  draft.attachments.clear();
  for (const auto& view : window.attachments) {
    auto it = std::ranges::find(stored_attachments, view.id, &core::DraftAttachment::id);
    if (it == stored_attachments.end()) continue;
    core::DraftAttachment kept = *it;  // a view listed twice keeps two copies, as the window shows
    // The window can take a content id away but not set or change one: a differing id in the view
    // is ignored and the stored one stays.
    if (!view.contentId) kept.contentId.reset();
    draft.attachments.push_back(std::move(kept));
  }
  // A file the window never showed (attached by another client of the draft since the window
  // read it, or since the merge began) can't have been removed by its user: it stays, after the
  // window's.
  if (seen)
    for (auto& a : stored_attachments)
      if (std::ranges::find(*seen, a.id) == seen->end() &&
          std::ranges::find(window.attachments, a.id, &records::DraftAttachmentView::id) == window.attachments.end())
        draft.attachments.push_back(std::move(a));
  return draft;
}

// The merge gets a null seen, so this result holds only attachments the window lists. It serves
// for looking at the draft, such as its state, before write_compose_draft merges afresh.
std::expected<core::Draft, ApiError> merge_compose_draft(store::Store& store, const records::ComposeDraft& window,
                                                         SeenAttachments* seen) {
  auto stored = store::draft(store, window.id);
  if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
  // Must come before the stored draft is moved into the merge. The ids are appended, and with no
  // stored draft seen stays as it was.
  if (seen && *stored)
    for (const auto& a : (*stored)->attachments) seen->push_back(a.id);
  return merge_window_over(std::move(*stored), window, nullptr);
}

std::expected<bool, ApiError> write_compose_draft(store::Store& store, const records::ComposeDraft& window,
                                                  const SeenAttachments& seen,
                                                  const std::function<void(core::Draft&)>& finish) {
  return as_api(store::change_draft_if_state(
      store, window.id, core::DraftState::editing, [&](std::optional<core::Draft> stored) -> std::optional<core::Draft> {
        core::Draft draft = merge_window_over(std::move(stored), window, &seen);
        // finish is empty by default, and calling an empty std::function throws.
        if (finish) finish(draft);
        return draft;
      }));
}

// Returns a reference to one of its arguments, so both must outlive the result. A list that is
// present but empty counts as given: nothing was shown, so nothing can be removed.
const SeenAttachments& removable_attachments(const std::optional<std::vector<std::string>>& shown,
                                             const SeenAttachments& read) {
  return shown ? *shown : read;
}

records::ComposeDraft compose_draft_from(const core::Draft& d) {
  records::ComposeDraft out;
  out.id = d.id;
  out.accountId = d.accountId;
  out.identityId = d.identityId;
  out.to = people_of(d.to);
  out.cc = people_of(d.cc);
  out.bcc = people_of(d.bcc);
  out.subject = d.subject;
  out.body = d.body;
  out.quotedHtml = d.quotedHtml;
  for (const auto& a : d.attachments) out.attachments.push_back(attachment_view(a));
  out.replyThreadId = d.replyThreadId;
  out.state = d.state;
  out.sendAtMs = ms_of(d.sendAt);
  out.remindIfNoReplyByMs = ms_of(d.remindIfNoReplyBy);
  out.lastError = d.lastError;
  out.isPlainText = d.isPlainText;
  // The first thing still missing decides. A recipient in any of the three lists is enough to move
  // on, and a subject of blanks counts as missing.
  if (d.to.empty() && d.cc.empty() && d.bcc.empty())
    out.initialField = "to";
  else if (core::trim_whitespace(d.subject).empty())
    out.initialField = "subject";
  else
    out.initialField = "body";
  out.format = d.format;
  out.markdownSource = d.markdownSource;
  return out;
}

records::ComposePrefs compose_prefs_snapshot(ApiCore& core) {
  std::lock_guard lock(core.compose.mu);
  // The copy is made before the guard unlocks, so it never mixes two states of the record.
  return core.compose.record;
}

std::expected<void, ApiError> write_compose_file(const ApiCore& core) {
  // Having no path counts as success: the preferences then live in memory only.
  if (!core.compose.path) return {};
  auto written = records::replace_file(*core.compose.path, records::write_compose_prefs(core.compose.record));
  if (!written) return std::unexpected(ApiError::plain("Settings couldn't be saved: " + written.error()));
  return {};
}

// 0 gives 5, 12 stays 12 and 90 gives 30.
std::uint32_t clamped_undo_seconds(std::uint32_t stored) { return std::clamp<std::uint32_t>(stored, 5, 30); }

}  // namespace qm::api::compose
