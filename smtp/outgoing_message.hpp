#pragma once
// The outgoing message writer: a draft and its sending identity become the exact bytes of an
// Internet message (RFC 5322 with MIME), its Message-ID and the envelope recipients.
//
// Apart from three inputs taken while it runs (the time for Date, a random UUID for the
// Message-ID, one per multipart boundary) the writer is a pure function. It never fails: text
// from outside is cleaned or encoded so that nothing breaks a header line, and Bcc recipients
// go into the envelope only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/draft.hpp"
#include "core/time.hpp"
#include "store/records/identity.hpp"

namespace date {
class time_zone;
}

namespace qm::smtp {

struct OutgoingMessage {
  std::string text;                     // the message, CR LF line ends
  std::string message_id;               // with its angle brackets
  std::vector<std::string> recipients;  // the addresses of To, Cc and Bcc as stored, in that order
};

// What the writer takes from the machine; tests give fixed values.
struct WriterInputs {
  core::Instant now;
  const date::time_zone* zone = nullptr;     // null: offset +0000
  std::function<std::string()> uuid;         // a version 4 UUID, lower case with hyphens
  // The Message-ID (with its angle brackets) of a message written again as it was sent; a new
  // one from `uuid` when absent.
  std::optional<std::string> message_id;
};
// The system clock, the computer's time zone and the system's random source.
WriterInputs system_writer_inputs();

// `server_copy`: the copy of a draft kept in the account's Drafts folder (its Message-ID begins
// with the draft id, and it carries X-Quillmarch-Draft-ID).
OutgoingMessage compose_outgoing_message(const core::Draft& draft, const store::Identity& identity, bool server_copy);
OutgoingMessage compose_outgoing_message(const core::Draft& draft, const store::Identity& identity, bool server_copy,
                                         const WriterInputs& inputs);

// The text of an attachment that goes out as a 7-bit calendar part: a text/calendar type with a
// method, valid UTF-8 content that is printable ASCII once its line ends are CR LF, and no line
// of 999 characters or more. Nothing for any other attachment (it goes out in Base64).
std::optional<std::string> calendar_invitation_text(const core::DraftAttachment& attachment);

}  // namespace qm::smtp
