#pragma once
// Fetched headers become message rows: flags refreshed for a message already stored, a new
// message joined to its conversation (merging the conversations it shows to be one) and
// filed under a built-in category. Runs inside the caller's write transaction.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "mime/header.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"
#include "store/mail/message_bodies.hpp"

namespace qm::store {

// A message that was not stored before.
struct InsertedMessage {
  std::string id;  // folder id, "#", UID
  std::string threadID;
  core::Instant date;
  std::uint32_t uid = 0;  // the caller's UID when it fits 0 to 4294967295, else 0
  bool isSeen = false;
  friend bool operator==(const InsertedMessage&, const InsertedMessage&) = default;
};

// Stores one fetched header under `uid` (1 or more from the server; zero or negative for a
// local copy of sent mail the server has not numbered yet). Nothing when the row already
// existed (its three server flags are refreshed unless a local flag change is pending).
// When the server's copy replaces a local copy of the same message, the changes the user
// made on the local copy (pending move or deletion, pending flags, waiting-on) carry over.
StoreResult<std::optional<InsertedMessage>> insert_fetched_messages(Connection& c, std::string_view account_id,
                                                                    std::string_view folder_id, std::int64_t uid,
                                                                    const mime::MessageHeader& header);

// insert_fetched_messages for each header in order, each under its own `uid`, inside the
// caller's write transaction; the messages that were not stored before, in that order. Their
// full-text rows are written together after all of the batch's message rows, in one
// statement, rather than one by one as each row goes in: FTS5 then writes the batch's terms
// as one index segment. What is stored is exactly what the calls one after the other store.
// On an error the caller rolls the transaction back (nothing of the batch may be committed).
//
// With FullTextRows::left_to_body_save the batch writes no full-text rows: the caller stores
// every returned message's body in the same transaction through a BodyBatch, marking it as
// having no row yet (add_first_row, or index_header_only for a message whose body did not
// come), which writes each row once, with its body, instead of a header row that the body save
// deletes again. A message left without a row at commit is missing from search.
//
// A caller that holds some of the messages' bodies already may hand them in `bodies` (with
// left_to_body_save and that transaction's `batch`): a message among them that is new goes in
// with its body in the same insert, its attachments and its full-text row taken by `batch`
// (BodyBatch::add_inserted), so its row is written once instead of inserted and then updated
// by the body save. Each body is matched by its message id; the caller stores the bodies of the
// rest as before. What is stored is what the header batch and then the body batch store.
enum class FullTextRows : std::uint8_t { write, left_to_body_save };
StoreResult<std::vector<InsertedMessage>> insert_fetched_batch(Connection& c, std::string_view account_id,
                                                               std::string_view folder_id,
                                                               std::span<const mime::MessageHeader* const> headers,
                                                               FullTextRows rows = FullTextRows::write,
                                                               std::span<const BodyToSave> bodies = {},
                                                               BodyBatch* batch = nullptr);

// The built-in category of a message without a sender override: "primary", "updates" or
// "promotions", from the sender address, the subject and the bulk and unsubscribe marks.
std::string default_category(std::string_view from_address, std::string_view subject, bool is_bulk,
                             bool has_unsubscribe);

// The sender override's category when one is stored for the address (lower-cased first),
// else `default_category`.
StoreResult<std::string> choose_category(Connection& c, const mime::MessageHeader& header);

// "A" + ":" + Message-ID, or "A" + ":" + an upper-case UUID when there is no Message-ID.
std::string new_thread_id(std::string_view account_id, const std::optional<std::string>& message_id);

}  // namespace qm::store
