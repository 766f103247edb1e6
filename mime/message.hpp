#pragma once
// A whole raw message, parsed locally: its leaf parts and their decoded bytes, and the
// texts and attachments the sync engine stores.

#include <string_view>
#include <vector>

#include "mime/limits.hpp"
#include "mime/parts.hpp"

namespace qm::mime {

// Multipart levels the walk descends into (the root is level 0); the children of a deeper
// multipart are not listed.
inline constexpr unsigned max_walk_depth = 50;

struct WalkedMessage {
  bool parsed = false;  // false when the parser found no message at all
  std::vector<BodyPart> parts;
  PartContents contents;  // decoded bytes by section (texts already UTF-8)
  LimitReached limit = LimitReached::none;  // which bound cut the input, if any
};

// Parses `raw` (cut to `limits` first) and walks its parts: multiparts are descended up to
// max_walk_depth, nested messages are single leaves holding their own bytes.
WalkedMessage walk_raw_message(std::string_view raw, const MimeLimits& limits = {});

// The same leaf parts without their contents, as a server's body structure lists them:
// nothing is decoded, `contents` stays empty, the size of a part is the decoded size foreseen
// from its bytes as written in the message (decoded_size; a nested message's as
// walk_raw_message gives it) and a text part's charset is the declared one. Everything else is as
// walk_raw_message lists it. For the part list alone (attachment names) this spares
// decoding every part.
WalkedMessage walk_raw_structure(std::string_view raw, const MimeLimits& limits = {});

// The texts, calendar part and attachments of a walked message. A message that a bound cut
// short was expected to hold text beyond the cut: with no text kept, its body is incomplete
// (is_body_incomplete), never an ordinary empty message.
FetchedMessage assemble_walked_message(const WalkedMessage& walked);

// The same for a raw message; an empty record when the parser finds no message.
FetchedMessage parse_raw_message(std::string_view raw, const MimeLimits& limits = {});

}  // namespace qm::mime
