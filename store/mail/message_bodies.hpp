#pragma once
// Downloaded bodies: the inline decision for attachments, a body save inside a caller's
// transaction (derived there or beforehand), saving and reading one message on their own,
// and the messages still waiting for theirs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/signin.hpp"
#include "core/time.hpp"
#include "mime/parts.hpp"
#include "store/records/folder.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// True when the attachment is a picture the HTML shows: marked inline, with a content id and
// downloaded bytes, and "cid:" + the content id (both lower-cased) in `lower_html`.
bool is_shown_inline(const mime::FetchedAttachment& attachment, const std::optional<std::string>& lower_html);

// save_message_body inside the caller's write transaction, for callers that save
// many bodies in one (the body is derived while the transaction is open).
StoreResult<void> save_message_body(Connection& c, std::string_view message_id, const mime::ParsedBody& body);

// What a body save writes besides the body itself, derived from the body and the message's
// subject and date. Deriving is most of a save's own work (the HTML made into text, the
// sign-in code looked for); a caller that saves many bodies in one write transaction may
// derive them beforehand, on other threads, so the writer's lock is held only for writing.
struct DerivedBody {
  core::BodyFields fields;
  bool incomplete = false;
  std::vector<bool> shown;  // per attachment: an inline picture the HTML shows
  std::string names;        // attachmentNames
  bool has_attachments = false;
};

// The body derived as save_message_body derives it, reading the message's subject and date
// on a read connection; nothing when the message is gone. Safe to call from several threads.
StoreResult<std::optional<DerivedBody>> derive_message_body(Store& store, std::string_view message_id,
                                                            const mime::ParsedBody& body);

// The same derivation from the message's subject and date as stored, for a caller that holds
// them already (it has just stored the message's header) and would rather not read them back.
StoreResult<DerivedBody> derive_message_body(std::string_view subject, core::Instant date,
                                             const mime::ParsedBody& body);

// save_message_body inside the caller's write transaction, with `derived` made from the same
// body by derive_message_body. Writes exactly what save_message_body writes when the subject
// and date did not change in between. A message that is gone stores nothing; a `derived` of
// another body (another number of attachments) is refused.
StoreResult<void> save_derived_message_body(Connection& c, std::string_view message_id, const mime::ParsedBody& body,
                                            const DerivedBody& derived);

// Refuses a `derived` made from another body than `body` (another number of attachments), as
// every save of a derived body does before it writes.
StoreResult<void> refuse_other_body(const mime::ParsedBody& body, const DerivedBody& derived);

// One body of a batch for save_derived_message_bodies; what it points to outlives the call.
struct BodyToSave {
  std::string_view message_id;
  const mime::ParsedBody* body = nullptr;
  const DerivedBody* derived = nullptr;
};

// save_derived_message_body for each body in order, inside the caller's write transaction,
// storing what those calls one after the other would store; the search index's rows of the
// whole batch are written together after the messages' rows, which keeps FTS5 gathering
// their terms into one index segment. Nothing is written when a `derived` belongs to another
// body (the transaction is the caller's to roll back on any error).
StoreResult<void> save_derived_message_bodies(Connection& c, std::span<const BodyToSave> bodies);

// save_derived_message_bodies taken one body at a time, inside the caller's write
// transaction, for a caller that would rather not hold a whole batch of bodies: `add` writes
// the message's own rows at once (the body may be dropped as soon as it returns) and keeps
// only what its full-text row needs; `finish` writes the full-text rows of every body added
// since the last `finish`, together. Adding bodies and then finishing stores what
// save_derived_message_bodies of the same bodies stores. `add` refuses a `derived` of another
// body (without writing); on any error the caller rolls the transaction back.
class BodyBatch {
 public:
  BodyBatch();
  ~BodyBatch();
  BodyBatch(BodyBatch&&) noexcept;
  BodyBatch& operator=(BodyBatch&&) noexcept;

  StoreResult<void> add(Connection& c, std::string_view message_id, const mime::ParsedBody& body,
                        DerivedBody derived);
  // `add` for a message stored in this transaction by a header batch that left its full-text
  // row to the body save (FullTextRows::left_to_body_save): `finish` writes its first row, with
  // the body, instead of replacing one. For any other message the index would be corrupted.
  StoreResult<void> add_first_row(Connection& c, std::string_view message_id, const mime::ParsedBody& body,
                                  DerivedBody derived);
  // For a message whose row the header batch inserted with its body already (its bodies, the
  // derived columns and the loaded mark in the insert): writes its attachment rows, and `finish`
  // writes its first full-text row from the values given, those the row was inserted with.
  StoreResult<void> add_inserted(Connection& c, std::string_view message_id, std::int64_t seq, std::string subject,
                                 std::string sender_text, std::string recipients_text, const mime::ParsedBody& body,
                                 const DerivedBody& derived);
  // For such a message whose body is not stored after all (unreadable, refused): `finish` writes
  // its row from the stored header alone, the row the header batch would have written.
  StoreResult<void> index_header_only(Connection& c, std::string_view message_id);
  StoreResult<void> finish(Connection& c);

 private:
  struct Pending;
  std::vector<Pending> pending_;
};

// The account's messages in folders of the given roles (not empty) whose bodies are missing,
// dated `earliest` or later (any date without it), newest first, at most `limit`.
StoreResult<std::vector<Message>> messages_without_body(Connection& c, std::string_view account_id,
                                                        std::span<const FolderRole> roles,
                                                        std::optional<core::Instant> earliest, std::uint32_t limit);


// Stores a downloaded body with what is derived from it (plain text, snippet, sign-in code
// and link, incomplete mark) and its attachments, replacing earlier attachment rows; only
// pictures the HTML shows keep their bytes. A message that is gone stores nothing.
// The body saves are the only writers of a message's bodyText and attachmentNames: they
// replace its full-text row themselves (no trigger does for these two columns), so a change
// to either made any other way leaves the search index behind.
StoreResult<void> save_message_body(Store& store, std::string_view message_id, const mime::ParsedBody& body);

// One whole message, or nothing.
StoreResult<std::optional<Message>> message(Store& store, std::string_view message_id);

}  // namespace qm::store
