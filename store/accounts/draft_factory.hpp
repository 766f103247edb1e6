#pragma once
// Drafts made from a stored conversation: a new message, a reply, a reply to all, a forward,
// the same message sent again, and a follow-up to one of the user's own messages. The
// factory only reads the store (each read its own transaction) and writes nothing; the
// caller saves the draft.
//
// Layout: the signature goes into `body` after one empty paragraph for the user's text; the
// quoted or forwarded message goes into `quotedHtml`, so the signature stands above it. Only
// a message sent again puts the message itself into `body`.
//
// The sender's HTML never enters a draft as it came: it passes through the sanitiser the
// caller hands in (the reading view's, `reader::sanitize_quoted_html`), so nothing active in
// it reaches a message the user sends on.
//
// Attachments are carried only when their bytes are in the store or the caller fetched them
// from the server just now (`fetched`). A copy saved to disk is never attached, since the
// user may have changed it since; attachments left behind this way (not downloaded yet) are
// named in one paragraph at the end of `body` (`not_attached_paragraph`), so the user sees
// them before sending.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/draft.hpp"
#include "store/records/identity.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"
#include "store/records/thread_records.hpp"

namespace date {
class time_zone;
}

namespace qm::store {

// The same values, names and order as the compose start command's kind.
enum class DraftKind : std::uint8_t { new_message = 0, reply = 1, replyAll = 2, forward = 3, sendAgain = 4, followUp = 5 };

// Turns a sender's HTML into HTML safe to put into a draft.
using QuoteSanitizer = std::function<std::string(std::string_view)>;

struct ReplyDraftRequest {
  DraftKind kind = DraftKind::new_message;
  std::optional<std::string> threadId;
  std::optional<std::string> messageId;  // the `id` of a message of that thread
  Identity identity;                     // id, accountId, address and signatureHtml are used
  QuoteSanitizer sanitize;  // applied to every message HTML copied in; without one that HTML is escaped as text
  const date::time_zone* zone = nullptr;  // of the date texts; the computer's when null
  // Bytes the caller fetched from the server for attachments the store lacks, by attachment id.
  std::map<std::string, std::vector<std::byte>, std::less<>> fetched;
};

// The draft for the request, or the error of the first store read that failed (own
// addresses, the thread, a draft's server copy). A thread that doesn't exist, or has no
// messages, gives the same draft as a new message.
StoreResult<core::Draft> build_reply_draft(Store& store, const ReplyDraftRequest& request);

// The message to answer: the one with `message_id` when given and present; otherwise the
// last not from the user; otherwise the last. Null only for an empty list.
const ThreadMessage* pick_reply_target(std::span<const ThreadMessage> messages,
                                       const std::optional<std::string>& message_id);

// The subject unchanged when it begins with `prefix` (both lower-cased); otherwise the
// prefix, a blank and the subject. Nothing is trimmed.
std::string prefixed_subject(std::string_view prefix, std::string_view subject);

// English date texts, whatever the process's locale: "Tue, 5 Mar 2024 at 09:07" and
// "5 March 2024 at 09:07".
std::string reply_quote_date(core::Instant at, const date::time_zone* zone);
std::string forward_date(core::Instant at, const date::time_zone* zone);

// "On <date>, <name> &lt;<address>&gt; wrote:" above the message's body HTML (after
// `sanitize`) in a cite blockquote, with the marks of the system's own reply block.
std::string reply_quote_html(const Message& message, const date::time_zone* zone, const QuoteSanitizer& sanitize);

// The "Forwarded message" header block followed by the message's body HTML (after
// `sanitize`); `subject` is the conversation's.
std::string forward_block_html(const Message& message, std::string_view subject, const date::time_zone* zone,
                               const QuoteSanitizer& sanitize);

// One picture shown through a content id: the byte range of its whole img tag and its
// content id (percent escapes decoded where they decode, lower-cased).
struct CidReference {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string contentId;

  friend bool operator==(const CidReference&, const CidReference&) = default;
};

// Every img tag whose src is a "cid:" reference, in order; none without "cid:" in the text.
std::vector<CidReference> collect_cid_references(std::string_view html);

// The HTML without the img tags whose content id is not in `available` (lower-cased ids);
// nothing put in their place. Unchanged when every picture is available.
std::string rewrite_inline_images(std::string_view html, const std::set<std::string, std::less<>>& available);

// `<p data-quillmarch-own="not-attached">Not attached (not downloaded yet): a, b</p>` with
// the file names escaped and joined by ", ", each without bidirectional controls and other
// invisible characters (mime::strip_invisible_and_collapse); empty for an empty list.
std::string not_attached_paragraph(std::span<const std::string> filenames);

}  // namespace qm::store
