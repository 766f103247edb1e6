#pragma once
// A fetched header block and the facts of its fetch become the MessageHeader summary that
// the sync engine stores. Never fails: unreadable input degrades field by field, and a
// block the MIME parser finds no message in gives a placeholder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "mime/authentication.hpp"
#include "mime/limits.hpp"
#include "mime/records.hpp"

namespace qm::mime {

// An attachment as the message's structure lists it, before its bytes are downloaded.
struct ListedAttachment {
  std::string filename;  // cleaned, as in the attachment names
  std::string mime_type;
  std::string section;   // where the part lies, for fetching it
  std::uint64_t size = 0;  // the file's size foreseen from the part's encoded size
  friend bool operator==(const ListedAttachment&, const ListedAttachment&) = default;
};

// What the IMAP fetch itself knows of a message.
struct FetchFacts {
  std::optional<core::Instant> internal_date;  // whole seconds
  std::vector<std::string> attachment_names;   // cleaned names of the attachment parts
  std::vector<ListedAttachment> attachments;   // the same parts, from the body structure
  std::optional<std::uint32_t> size;           // RFC822.SIZE
  std::uint32_t uid = 0;
  bool is_seen = false;
  bool is_flagged = false;
  bool is_answered = false;
  bool has_attachment_names = false;
};

struct MessageHeader {
  std::uint32_t uid = 0;
  std::optional<std::string> message_id;  // "<local@domain>"
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::string subject;
  Contact from;
  std::vector<Contact> to;
  std::vector<Contact> cc;
  std::optional<Contact> reply_to;
  core::Instant date;
  bool is_seen = false;
  bool is_flagged = false;
  bool is_answered = false;
  bool has_attachments = false;
  std::vector<std::string> attachment_names;
  // The attachment parts the fetch's body structure listed (none without one); stored as the
  // message's attachments until its body, with the exact sizes, is downloaded.
  std::vector<ListedAttachment> attachments;
  std::optional<std::uint32_t> size;
  bool is_bulk = false;
  std::optional<std::string> list_id;
  std::optional<UnsubscribeInfo> unsubscribe;
  std::optional<AuthenticationResult> authentication;
  std::optional<std::string> checked_by;
  bool is_auto_reply = false;

  // These four fields set, everything else empty, absent or clear.
  static MessageHeader placeholder(std::uint32_t uid, std::string subject, Contact from, core::Instant date);
};

// `now` is the date of last resort (no valid Date, no internal date). The block is cut to
// `limits` before parsing (header fields beyond a limit are not read).
MessageHeader parse_message_header(std::string_view raw_header, const FetchFacts& facts, core::Instant now,
                                   const MimeLimits& limits = {});
// The same with the system clock's current time.
MessageHeader parse_message_header(std::string_view raw_header, const FetchFacts& facts);

// Sets flags, size, attachment names and parts and has_attachments from the facts; leaves uid and
// date.
void apply_fetch_facts(MessageHeader& header, const FetchFacts& facts);

// "<local@domain>" from an id with or without brackets; split at the last "@", both sides
// non-empty; nothing else changed.
std::optional<std::string> normalize_message_id(std::string_view text);

// The message ids written in a Message-ID, In-Reply-To or References value: the contents of
// every <...> when the value has angle brackets, else its white-space separated words.
std::vector<std::string> message_id_texts(std::string_view value);
// The valid normalised ids of a value, in order.
std::vector<std::string> message_id_list(std::string_view value);

// One contact from a parsed address: none without an address; the address trimmed and
// lower-cased; the name without surrounding quotes and spaces, or the address as written.
std::optional<Contact> contact_from_address(std::optional<std::string_view> name,
                                            std::optional<std::string_view> address);
// The contacts of an address field's raw value (groups flattened, unusable addresses
// skipped); nothing when the value is not an address list at all.
std::optional<std::vector<Contact>> contacts_from_address_list(std::string_view raw_value);

}  // namespace qm::mime
